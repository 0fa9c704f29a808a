#!/usr/bin/python3
"""A loopback HTTPS file server for download tests: serves the files of a folder, with per-path
scripts for the faults a download must survive (status, short or long body, stall, drop, redirect,
rate), and a request log. Its certificate comes from the throw-away CA of sim/cloud; clients trust it
through SSL_CERT_FILE. See README.md."""

import argparse
import http.server
import json
import os
import socket
import socketserver
import ssl
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "cloud"))
from peer_http import ScriptQueue, drop_connection, watch_parent  # noqa: E402
from fake_cloud import Authority  # noqa: E402
import temp_folder  # noqa: E402

SCRIPT_KEYS = {"status", "short", "extra", "stallAfter", "dropAfter", "redirect", "rate", "body"}
CHUNK = 256 * 1024


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "halvora-file-server"

    def log_message(self, fmt, *args):
        pass

    def log_request_line(self, script):
        entry = {"method": self.command, "path": self.path, "script": script, "time": time.time()}
        with self.server.log_lock:
            self.server.requests.append(entry)
            if self.server.log_file:
                with open(self.server.log_file, "a", encoding="utf-8") as f:
                    f.write(json.dumps(entry) + "\n")

    def do_POST(self):
        if self.path != "/_scripts":
            self.send_error(404)
            return
        length = int(self.headers.get("Content-Length", "0"))
        try:
            self.server.scripts.add(json.loads(self.rfile.read(length)))
        except ValueError as e:
            body = json.dumps({"error": str(e)}).encode()
            self.send_response(400)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        self.send_response(204)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        if self.path == "/_requests":
            with self.server.log_lock:
                body = json.dumps(self.server.requests).encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        path = self.path.split("?", 1)[0]
        script = self.server.scripts.take(path) or {}
        self.log_request_line(script)
        if "redirect" in script:
            self.send_response(int(script.get("status", 302)))
            self.send_header("Location", script["redirect"])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        status = int(script.get("status", 200))
        if status != 200:
            body = script.get("body", "no such file").encode()
            self.send_response(status)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        file = os.path.realpath(os.path.join(self.server.root, path.lstrip("/")))
        if not file.startswith(self.server.root + os.sep) or not os.path.isfile(file):
            body = b"no such file"
            self.send_response(404)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        size = os.path.getsize(file)
        send = size - int(script.get("short", 0))
        extra = int(script.get("extra", 0))
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(send + extra))
        self.end_headers()
        stall = script.get("stallAfter")
        drop = script.get("dropAfter")
        rate = script.get("rate")
        limit = send
        if stall is not None:
            limit = min(limit, int(stall))
        if drop is not None:
            limit = min(limit, int(drop))
        started = time.monotonic()
        sent = 0
        with open(file, "rb") as f:
            while sent < limit:
                piece = f.read(min(CHUNK, limit - sent))
                if not piece:
                    break
                try:
                    self.wfile.write(piece)
                except OSError:
                    return
                sent += len(piece)
                if rate:
                    ahead = sent / float(rate) - (time.monotonic() - started)
                    if ahead > 0:
                        time.sleep(ahead)
        if stall is not None:
            self.wfile.flush()
            # Nothing more is sent; the connection stays open until the client gives up.
            self.connection.settimeout(600)
            try:
                while self.connection.recv(4096):
                    pass
            except OSError:
                pass
            self.close_connection = True
            return
        if drop is not None:
            self.wfile.flush()
            drop_connection(self)
            return
        if extra:
            self.wfile.write(b"\0" * extra)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, opts, authority):
        super().__init__((opts.host, opts.port), Handler)
        self.root = os.path.realpath(opts.root)
        self.scripts = ScriptQueue(SCRIPT_KEYS)
        self.log_lock = threading.Lock()
        self.requests = []
        self.log_file = opts.log
        self.ssl_ctx = authority.context_for(None)

    def finish_request(self, request, client_address):
        try:
            request = self.ssl_ctx.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            super().finish_request(request, client_address)
        except (ssl.SSLError, OSError):
            pass

    def handle_error(self, request, client_address):
        pass


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--root", required=True, help="folder whose files are served")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--cert-dir", help="where the CA and certificates go (default: a new temporary folder)")
    p.add_argument("--ca-file", help="where the CA certificate goes (default: CERT_DIR/ca.pem)")
    p.add_argument("--scripts", default="[]", help="scripts as JSON, or @FILE (see README.md)")
    p.add_argument("--log", help="append one JSON line per request to this file")
    opts = p.parse_args()
    folder = opts.cert_dir or temp_folder.make("file-server-")
    os.makedirs(folder, exist_ok=True)
    ca_file = opts.ca_file or os.path.join(folder, "ca.pem")
    text = opts.scripts
    if text.startswith("@"):
        with open(text[1:], encoding="utf-8") as f:
            text = f.read()
    authority = Authority(folder, ca_file)
    server = Server(opts, authority)
    try:
        server.scripts.add(json.loads(text))
    except ValueError as e:
        print(f"file-server: invalid scripts: {e}", file=sys.stderr)
        return 2
    temp_folder.remove_on_signals()
    watch_parent()
    print("file-server ready port=%d ca=%s" % (server.server_address[1], ca_file), flush=True)
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
