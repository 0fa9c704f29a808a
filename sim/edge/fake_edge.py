#!/usr/bin/python3
"""A fake Edge server on loopback for tests: HTTPS with a throw-away self-signed certificate,
the discovery and identity endpoints, the password sign-in, an echo endpoint, scripted status codes and body sizes,
and a listener that accepts TCP connections but never answers the TLS handshake.

Prints one line "fake-edge ready port=P stall_port=S fingerprint=F" when it is ready.
SIGHUP reloads the certificate and key files and drops open connections (a swapped certificate);
POST /_sim/certificate makes a new key and certificate and serves them on the same port (a reinstalled Edge).
See README.md for the command line.
"""

import argparse
import base64
import datetime
import hashlib
import http.server
import ipaddress
import json
import os
import signal
import socket
import socketserver
import ssl
import sys
import threading
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import edge_auth  # noqa: E402
import edge_functions  # noqa: E402
import ingest  # noqa: E402
import update_site  # noqa: E402
import temp_folder  # noqa: E402
import ws_endpoint  # noqa: E402
from peer_http import read_body, send_answer, watch_parent  # noqa: E402


def make_self_signed(cert_path, key_path, common_name="halvora-edge.local"):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=30))
        .add_extension(
            x509.SubjectAlternativeName(
                [x509.DNSName(common_name), x509.DNSName("localhost"),
                 x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
            critical=False)
        .sign(key, hashes.SHA256())
    )
    with open(key_path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))


def fingerprint_of(cert_path):
    with open(cert_path, "r", encoding="ascii") as f:
        der = ssl.PEM_cert_to_DER_cert(f.read())
    return hashlib.sha256(der).hexdigest()


class Stats:
    def __init__(self):
        self.lock = threading.Lock()
        self.handshakes = 0
        self.connections = 0
        self.requests = 0

    def bump(self, field):
        with self.lock:
            setattr(self, field, getattr(self, field) + 1)

    def as_dict(self):
        with self.lock:
            return {"handshakes": self.handshakes, "connections": self.connections, "requests": self.requests}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fake-edge"

    def log_message(self, fmt, *args):
        if self.server.opts.verbose:
            sys.stderr.write("fake-edge: " + (fmt % args) + "\n")

    def send_body(self, status, body, content_type="application/json", extra=()):
        send_answer(self, status, body, content_type, extra)

    def read_body(self):
        return read_body(self)

    def handle_any(self):
        self.server.stats.bump("requests")
        opts = self.server.opts
        path, _, query = self.path.partition("?")
        if (ws_endpoint.handle(self, path, query) or update_site.handle(self, path, query)
                or edge_auth.handle(self, path, query) or edge_functions.handle(self, path, query)
                or ingest.handle(self, path, query)):
            return
        body = self.read_body()
        if path == "/edge-info.json":
            if opts.edge_info_body is not None:
                payload = opts.edge_info_body.encode()
            else:
                payload = json.dumps({"anonKey": opts.anon_key, "name": "fake edge"}).encode()
            self.send_body(opts.edge_info_status, payload)
        elif path == "/cloud-link/v1/edge-identity":
            fp = opts.identity_fingerprint or self.server.fingerprint
            self.send_body(200, json.dumps({"fingerprint": fp, "origin": "fake"}).encode())
        elif path.startswith("/echo"):
            payload = {
                "method": self.command,
                "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "bodyBase64": base64.b64encode(body).decode(),
            }
            self.send_body(200, json.dumps(payload).encode())
        elif path.startswith("/status/"):
            code = int(path[len("/status/"):])
            self.send_body(code, ("status %d" % code).encode(), "text/plain")
        elif path.startswith("/bytes/"):
            size = int(path[len("/bytes/"):])
            if "chunked=1" in query:
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                chunk = b"x" * 65536
                left = size
                while left > 0:
                    part = chunk[:min(left, len(chunk))]
                    self.wfile.write(b"%x\r\n" % len(part) + part + b"\r\n")
                    left -= len(part)
                self.wfile.write(b"0\r\n\r\n")
            else:
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(size))
                self.end_headers()
                chunk = b"x" * 65536
                left = size
                while left > 0:
                    part = chunk[:min(left, len(chunk))]
                    self.wfile.write(part)
                    left -= len(part)
        elif path == "/headers":
            self.send_response(200)
            self.send_header("Content-Length", "2")
            self.send_header("Set-Cookie", "a=1")
            self.send_header("X-Thing", "one")
            self.send_header("Set-Cookie", "b=2")
            self._headers_buffer.append(b"X-Latin: caf\xe9\r\n")
            self.send_header("X-Thing", "two")
            self.send_header("X-Tab", "a\tb")
            self.end_headers()
            self.wfile.write(b"ok")
        elif path == "/interim":
            # Interim answers before the final one: 100 Continue and 103 Early Hints (n of each).
            n = int(urllib.parse.parse_qs(query).get("n", ["1"])[0])
            for _ in range(n):
                self.wfile.write(b"HTTP/1.1 100 Continue\r\n\r\n")
                self.wfile.write(b"HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n")
            self.wfile.flush()
            self.send_body(200, json.dumps({"final": True}).encode(), extra=[("X-Final", "yes")])
        elif path == "/switch":
            # Switches protocols although nobody asked for an upgrade.
            self.close_connection = True
            self.wfile.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: other\r\nConnection: Upgrade\r\n\r\n")
        elif path.startswith("/redirect"):
            self.send_body(302, b"", "text/plain", [("Location", "/echo")])
        elif path.startswith("/slow/"):
            import time
            time.sleep(float(path[len("/slow/"):]))
            self.send_body(200, b"slow")
        elif path == "/close-once":
            # The first request here loses its connection without an answer (as when a server drops
            # an idle kept-alive connection just as a request arrives); later ones are answered.
            with self.server.stats.lock:
                first = not getattr(self.server, "closed_once", False)
                self.server.closed_once = True
            if first:
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
                return
            self.send_body(200, b"second")
        elif path == "/stats":
            self.send_body(200, json.dumps(self.server.stats.as_dict()).encode())
        elif path == "/_sim/certificate" and self.command == "POST" and self.server.ssl_ctx is not None:
            # A reinstalled Edge: a new key and certificate on the same port. Connections that are open
            # now end after this answer; the next one meets the new certificate.
            previous = self.server.fingerprint
            self.server.new_certificate()
            self.close_connection = True
            self.send_body(200, json.dumps({"fingerprint": self.server.fingerprint, "previous": previous}).encode())
            self.server.drop_connections(keep=self.connection)
        else:
            self.send_body(404, b"not found", "text/plain")

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = handle_any

    def __getattr__(self, name):
        # Extension methods (for example M-SEARCH) reach the same handler.
        if name.startswith("do_"):
            return self.handle_any
        raise AttributeError(name)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, opts):
        self.opts = opts
        self.stats = Stats()
        self.open_sockets = set()
        self.sockets_lock = threading.Lock()
        self.load_certificate()
        super().__init__((opts.host, opts.port), Handler)

    def load_certificate(self):
        if self.opts.plain:
            self.ssl_ctx = None
            self.fingerprint = ""
            return
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        if self.opts.tls_max == "1.2":
            ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        ctx.load_cert_chain(self.opts.cert, self.opts.key)
        self.ssl_ctx = ctx
        self.fingerprint = fingerprint_of(self.opts.cert)

    def reload(self):
        self.load_certificate()
        self.drop_connections()

    def new_certificate(self):
        # Written over the served files, so that SIGHUP and a test that trusts the file both see it.
        with self.sockets_lock:
            make_self_signed(self.opts.cert, self.opts.key)
            self.load_certificate()

    def drop_connections(self, keep=None):
        with self.sockets_lock:
            for s in list(self.open_sockets):
                if s is keep:
                    continue
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def finish_request(self, request, client_address):
        self.stats.bump("connections")
        # Headers and body go out in separate writes: without this, delayed ACKs stall every answer.
        request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if self.ssl_ctx is not None:
            request.settimeout(10)
            try:
                request = self.ssl_ctx.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
            request.settimeout(None)
            self.stats.bump("handshakes")
        with self.sockets_lock:
            self.open_sockets.add(request)
        try:
            super().finish_request(request, client_address)
        except (ssl.SSLError, OSError):
            pass
        finally:
            with self.sockets_lock:
                self.open_sockets.discard(request)

    def handle_error(self, request, client_address):
        if self.opts.verbose:
            super().handle_error(request, client_address)


def run_stall_listener(host):
    """Accepts TCP connections and never says a word: a TLS handshake there never finishes."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((host, 0))
    listener.listen(16)
    held = []

    def loop():
        while True:
            conn, _ = listener.accept()
            held.append(conn)

    threading.Thread(target=loop, daemon=True).start()
    return listener.getsockname()[1]


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0, help="0 picks a free port")
    p.add_argument("--cert", help="PEM certificate; made up (self-signed) when absent")
    p.add_argument("--key", help="PEM private key of --cert")
    p.add_argument("--cert-dir", help="where a made-up certificate and key are written (default: a temp dir)")
    p.add_argument("--anon-key", default="fake-anon-key.abc_DEF-123~")
    p.add_argument("--edge-info-body", help="raw body of /edge-info.json instead of the usual JSON")
    p.add_argument("--edge-info-status", type=int, default=200)
    p.add_argument("--identity-fingerprint", help="what /cloud-link/v1/edge-identity reports (default: own)")
    p.add_argument("--plain", action="store_true", help="serve plain HTTP instead of HTTPS")
    p.add_argument("--tls-max", choices=["1.2", "1.3"], default="1.3")
    p.add_argument("--verbose", action="store_true")
    ws_endpoint.add_arguments(p)
    update_site.add_arguments(p)
    edge_auth.add_arguments(p)
    edge_functions.add_arguments(p)
    ingest.add_arguments(p)
    opts = p.parse_args()

    if not opts.plain and not opts.cert:
        folder = opts.cert_dir or temp_folder.make("fake-edge-")
        os.makedirs(folder, exist_ok=True)
        opts.cert = os.path.join(folder, "edge.crt")
        opts.key = os.path.join(folder, "edge.key")
        make_self_signed(opts.cert, opts.key)

    edge_auth.start(opts)
    server = Server(opts)
    signal.signal(signal.SIGHUP, lambda *_: threading.Thread(target=server.reload, daemon=True).start())
    signal.signal(signal.SIGTERM, lambda *_: temp_folder.exit_now(0))
    stall_port = run_stall_listener(opts.host)
    watch_parent()
    print("fake-edge ready port=%d stall_port=%d fingerprint=%s cert=%s" %
          (server.server_address[1], stall_port, server.fingerprint or "-", opts.cert or "-"), flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
