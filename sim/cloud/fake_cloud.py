#!/usr/bin/python3
"""A fake of the maker's cloud functions on loopback for tests: HTTPS with its own throw-away test
CA (a certificate is made on the fly for whatever name the client asks for), the callable functions
the desktop calls, per-call scripts and a call log on a plain-HTTP control port.

Prints one line "fake-cloud ready port=P control_port=C ca=FILE" when it is ready.
See README.md for the functions, the configuration, the scripts and the call log.
"""

import argparse
import base64
import binascii
import copy
import datetime
import hashlib
import hmac
import http.server
import ipaddress
import json
import os
import re
import signal
import socket
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from peer_http import ScriptQueue, drop_connection, read_body, send_answer, watch_parent  # noqa: E402
import sync_upload  # noqa: E402
import temp_folder  # noqa: E402
import revocation  # noqa: E402

AUTHORIZE = "authorizeQelBle"
CLAIM = "Lm9TxQ4c05032031"
DEVICE_STATUS = "HalvoraQelApi07052026/device-status"
SENSOR_AUTHORIZE = "PWZXMNBVCDSA04072031"
UPLOAD = sync_upload.UPLOAD
FUNCTIONS = (AUTHORIZE, CLAIM, DEVICE_STATUS, SENSOR_AUTHORIZE, UPLOAD)

# Status names of callable functions and the HTTP status each goes with.
STATUS_HTTP = {
    "OK": 200, "CANCELLED": 499, "UNKNOWN": 500, "INVALID_ARGUMENT": 400, "DEADLINE_EXCEEDED": 504,
    "NOT_FOUND": 404, "ALREADY_EXISTS": 409, "PERMISSION_DENIED": 403, "UNAUTHENTICATED": 401,
    "RESOURCE_EXHAUSTED": 429, "FAILED_PRECONDITION": 400, "ABORTED": 409, "OUT_OF_RANGE": 400,
    "UNIMPLEMENTED": 501, "INTERNAL": 500, "UNAVAILABLE": 503, "DATA_LOSS": 500,
}

PAIRING_BUTTON = "Press the Controller's pairing button, then try again."


def default_controller_key(serial):
    """The key sim/bluez's controller and this fake agree on when a test names none."""
    return hashlib.sha256(b"halvora-sim-controller-key:" + f"{serial:08X}".encode()).digest()


def claim_attestation(key, challenge, last_byte):
    """What a controller answers to a claim challenge (sim/bluez/controller.py has the same formula)."""
    mac = hmac.new(key, b"qel-claim" + challenge + bytes([last_byte]), hashlib.sha256).digest()[:16]
    return mac + bytes([last_byte])


def user_from_token(token):
    """The user of an unsigned test token: a JWT-shaped "header.payload[.signature]" whose payload
    (base64url JSON) carries "user_id" or "sub". Nothing is verified."""
    parts = token.strip().split(".")
    if len(parts) < 2:
        return None
    payload = parts[1]
    try:
        doc = json.loads(base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4)))
    except (ValueError, binascii.Error):
        return None
    if not isinstance(doc, dict):
        return None
    for name in ("user_id", "sub"):
        v = doc.get(name)
        if isinstance(v, str) and v.strip():
            return v.strip()
    return None


class CallableError(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status
        self.message = message


# --- certificates ------------------------------------------------------------------------------------
class Authority:
    """A throw-away CA and the server certificates it signs, one per name asked for."""

    def __init__(self, folder, ca_file):
        from cryptography import x509
        from cryptography.hazmat.primitives import hashes, serialization
        from cryptography.hazmat.primitives.asymmetric import ec
        from cryptography.x509.oid import NameOID, ExtendedKeyUsageOID
        self.x509, self.hashes, self.serialization, self.ec = x509, hashes, serialization, ec
        self.NameOID, self.EKU = NameOID, ExtendedKeyUsageOID
        self.folder = folder
        self.lock = threading.Lock()
        self.contexts = {}
        self.key = ec.generate_private_key(ec.SECP256R1())
        name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Halvora fake cloud test CA")])
        now = datetime.datetime.now(datetime.timezone.utc)
        ski = x509.SubjectKeyIdentifier.from_public_key(self.key.public_key())
        self.cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
                     .public_key(self.key.public_key()).serial_number(x509.random_serial_number())
                     .not_valid_before(now - datetime.timedelta(days=1))
                     .not_valid_after(now + datetime.timedelta(days=30))
                     .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
                     .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                                  content_commitment=False, key_encipherment=False,
                                                  data_encipherment=False, key_agreement=False,
                                                  encipher_only=False, decipher_only=False), critical=True)
                     .add_extension(ski, critical=False)
                     .sign(self.key, hashes.SHA256()))
        with open(ca_file, "wb") as f:
            f.write(self.cert.public_bytes(serialization.Encoding.PEM))

    def context_for(self, name):
        """A server context whose certificate names `name` (None: localhost and 127.0.0.1)."""
        key_name = (name or "").lower()
        with self.lock:
            ctx = self.contexts.get(key_name)
            if ctx is not None:
                return ctx
            x509 = self.x509
            leaf_key = self.ec.generate_private_key(self.ec.SECP256R1())
            sans = [x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]
            if key_name:
                try:
                    sans.append(x509.IPAddress(ipaddress.ip_address(key_name)))
                except ValueError:
                    sans.insert(0, x509.DNSName(key_name))
            now = datetime.datetime.now(datetime.timezone.utc)
            cert = (x509.CertificateBuilder()
                    .subject_name(x509.Name([x509.NameAttribute(self.NameOID.COMMON_NAME, key_name or "localhost")]))
                    .issuer_name(self.cert.subject).public_key(leaf_key.public_key())
                    .serial_number(x509.random_serial_number())
                    .not_valid_before(now - datetime.timedelta(days=1))
                    .not_valid_after(now + datetime.timedelta(days=30))
                    .add_extension(x509.SubjectAlternativeName(sans), critical=False)
                    .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
                    .add_extension(x509.ExtendedKeyUsage([self.EKU.SERVER_AUTH]), critical=False)
                    .add_extension(x509.SubjectKeyIdentifier.from_public_key(leaf_key.public_key()), critical=False)
                    .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(self.key.public_key()),
                                   critical=False)
                    .sign(self.key, self.hashes.SHA256()))
            stem = re.sub(r"[^a-z0-9.-]", "_", key_name) or "default"
            cert_path = os.path.join(self.folder, stem + ".crt")
            key_path = os.path.join(self.folder, stem + ".key")
            with open(key_path, "wb") as f:
                f.write(leaf_key.private_bytes(self.serialization.Encoding.PEM,
                                               self.serialization.PrivateFormat.PKCS8,
                                               self.serialization.NoEncryption()))
            with open(cert_path, "wb") as f:
                f.write(cert.public_bytes(self.serialization.Encoding.PEM))
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.minimum_version = ssl.TLSVersion.TLSv1_2
            ctx.load_cert_chain(cert_path, key_path)
            self.contexts[key_name] = ctx
            return ctx


# --- the cloud's state --------------------------------------------------------------------------------
class Cloud:
    def __init__(self, config):
        self.lock = threading.Lock()
        self.controllers = {}   # serial text -> {"key": bytes or None, "members": [...], "claims": [...]}
        self.sensors = {}       # decimal serial text -> {"members": [...]}
        self.challenges = []    # known claim challenges (bytes)
        self.auto_controllers = True
        self.challenge_single_use = False
        self.scripts = ScriptQueue({"status", "error", "json", "body", "content_type", "big", "delay_ms", "drop",
                                    "headers"})
        self.calls = []
        self.uploads = []       # accepted uploads of synced readings
        self.edge_credentials = {}  # installation credential token -> {"credential_id", "revoked"}
        self.configure(config)

    def configure(self, config):
        with self.lock:
            for serial, c in (config.get("controllers") or {}).items():
                serial = serial.upper()
                if not re.fullmatch(r"[0-9A-F]{8}", serial):
                    raise ValueError(f"controller serial {serial!r} is not 8 hex digits")
                entry = self.controllers.get(serial) or self._new_controller(serial)
                if "key" in c:
                    entry["key"] = None if c["key"] is None else bytes.fromhex(c["key"])
                if "members" in c:
                    entry["members"] = list(c["members"])
                self.controllers[serial] = entry
            for serial, s in (config.get("sensors") or {}).items():
                self.sensors[str(int(serial))] = {"members": list(s.get("members", []))}
            if "challenges" in config:
                self.challenges = [bytes.fromhex(c) for c in config["challenges"]]
            if "auto_controllers" in config:
                self.auto_controllers = bool(config["auto_controllers"])
            if "challenge_single_use" in config:
                self.challenge_single_use = bool(config["challenge_single_use"])
            revocation.configure(self.edge_credentials, config)
            unknown = set(config) - {"controllers", "sensors", "challenges", "auto_controllers",
                                     "challenge_single_use", "edge_credentials"}
            if unknown:
                raise ValueError(f"unknown configuration keys: {sorted(unknown)}")

    @staticmethod
    def _new_controller(serial):
        return {"key": default_controller_key(int(serial, 16)), "members": [], "claims": []}

    def controller(self, serial):
        entry = self.controllers.get(serial)
        if entry is None and self.auto_controllers:
            entry = self.controllers[serial] = self._new_controller(serial)
        if entry is None:
            raise CallableError("NOT_FOUND", "unknown Controller")
        return entry

    def state(self):
        with self.lock:
            return {
                "controllers": {s: {"key": None if c["key"] is None else c["key"].hex(), "members": c["members"],
                                    "claims": c["claims"]} for s, c in self.controllers.items()},
                "sensors": copy.deepcopy(self.sensors),
                "challenges": [c.hex() for c in self.challenges],
                "edge_credentials": copy.deepcopy(self.edge_credentials),
            }

    def issue_challenge(self):
        challenge = os.urandom(16)
        with self.lock:
            self.challenges.append(challenge)
        return challenge.hex()

    def log(self, call):
        with self.lock:
            call["seq"] = len(self.calls) + 1
            self.calls.append(call)

    # --- the functions ----------------------------------------------------------------------------
    def authorize(self, user, data):
        serial, nonce = data.get("serial"), data.get("nonce")
        if not isinstance(serial, str) or not re.fullmatch(r"[0-9A-F]{8}", serial):
            raise CallableError("INVALID_ARGUMENT", "serial must be 8 upper-case hexadecimal digits")
        try:
            raw = base64.b64decode(nonce, validate=True) if isinstance(nonce, str) else None
        except (ValueError, binascii.Error):
            raw = None
        if raw is None or len(raw) != 16:
            raise CallableError("INVALID_ARGUMENT", "nonce must be 16 bytes in base64")
        with self.lock:
            c = self.controller(serial)
            if c["key"] is None:
                raise CallableError("FAILED_PRECONDITION", "Controller key not provisioned")
            if user not in c["members"]:
                raise CallableError("PERMISSION_DENIED", "no access to this Controller")
            proof = hmac.new(c["key"], raw, hashlib.sha256).digest()[:16]
        return {"proof": base64.b64encode(proof).decode()}

    def claim(self, user, data):
        serial, device_id = data.get("serial"), data.get("deviceId")
        if not isinstance(serial, str) or not re.fullmatch(r"[0-9A-F]{8}", serial):
            raise CallableError("INVALID_ARGUMENT", "serial must be 8 upper-case hexadecimal digits")
        if device_id != f"HALVORA-QEL-{serial[4:]}":
            raise CallableError("INVALID_ARGUMENT", "deviceId does not belong to this serial")
        token = data.get("claimToken")
        with self.lock:
            c = self.controller(serial)
            already = user in c["members"]
            if token is None:
                if not already:
                    raise CallableError("PERMISSION_DENIED", PAIRING_BUTTON)
            else:
                if not isinstance(token, str) or not re.fullmatch(r"[0-9a-f]{34}", token):
                    raise CallableError("INVALID_ARGUMENT", "claimToken must be 34 lower-case hexadecimal digits")
                if c["key"] is None:
                    raise CallableError("FAILED_PRECONDITION", "Controller key not provisioned")
                raw = bytes.fromhex(token)
                match = None
                if raw[16] <= 3:
                    match = next((ch for ch in self.challenges if claim_attestation(c["key"], ch, raw[16]) == raw), None)
                if match is None:
                    raise CallableError("PERMISSION_DENIED", "claim token rejected")
                if self.challenge_single_use:
                    self.challenges.remove(match)
                if not already:
                    c["members"].append(user)
            c["claims"].append({"user": user, "claimToken": token, "devEui": data.get("devEui"),
                                "timezone": data.get("timezone")})
        return {"success": True, "deviceId": device_id, "alreadyMember": already}

    def sensor_authorize(self, user, data):
        sensors = data.get("halvoras")
        if not isinstance(sensors, list) or not sensors:
            raise CallableError("INVALID_ARGUMENT", "halvoras must be a non-empty array")
        serials = []
        for s in sensors:
            n = s.get("serialNumber") if isinstance(s, dict) else None
            if not isinstance(n, int) or isinstance(n, bool):
                raise CallableError("INVALID_ARGUMENT", "serialNumber must be an integer")
            serials.append(n)
        with self.lock:
            for n in serials:
                entry = self.sensors.get(str(n))
                if entry is None:
                    raise CallableError("NOT_FOUND", f"unknown sensor {n}")
                if user not in entry["members"]:
                    raise CallableError("PERMISSION_DENIED", f"no access to sensor {n}")
        return {"authorized": serials}

    def upload(self, user, body):
        try:
            serial, points = sync_upload.check(body)
        except sync_upload.Refused as e:
            raise CallableError("INVALID_ARGUMENT", str(e))
        with self.lock:
            entry = self.sensors.get(str(int(serial, 16)))
            if entry is not None and user not in entry["members"]:
                raise CallableError("PERMISSION_DENIED", f"no access to sensor {int(serial, 16)}")
            self.uploads.append({"user": user, "serialNumber": serial, "received_at": time.time(),
                                 "points": points})
        return {"success": True, "stored": len(points)}

    def device_status(self, user, query):
        device_id = (query.get("device_id") or [""])[0]
        with self.lock:
            for serial, c in self.controllers.items():
                if f"HALVORA-QEL-{serial[4:]}" == device_id:
                    if user not in c["members"]:
                        return 403, {"error": "no access to this Controller"}
                    return 200, {"deviceId": device_id, "serial": serial, "online": True}
        return 404, {"error": "unknown Controller"}


# --- HTTPS face ---------------------------------------------------------------------------------------
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fake-cloud"

    def log_message(self, fmt, *args):
        if self.server.opts.verbose:
            sys.stderr.write("fake-cloud: " + (fmt % args) + "\n")

    def handle_any(self):
        cloud = self.server.cloud
        path, _, query = self.path.partition("?")
        function = urllib.parse.unquote(path.lstrip("/"))
        body = read_body(self)
        auth = self.headers.get("Authorization", "")
        user = user_from_token(auth[7:]) if auth.startswith("Bearer ") else None
        try:
            parsed = json.loads(body) if body else None
        except ValueError:
            parsed = None
        call = {"function": function, "method": self.command, "path": self.path, "query": query,
                "host": self.headers.get("Host"), "sni": getattr(self.connection, "sni_name", None),
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": body.decode("utf-8", "replace"), "json": parsed, "user": user, "scripted": False}
        script = cloud.scripts.take(function)
        if script is not None:
            call["scripted"] = True
            call["script"] = script
        status, answer, content_type = self.answer(function, body, parsed, user, query)
        extra_headers = []
        if script is not None:
            if script.get("delay_ms"):
                time.sleep(script["delay_ms"] / 1000.0)
            if script.get("drop"):
                call["status"] = "dropped"
                cloud.log(call)
                drop_connection(self)
                return
            if "body" in script:
                answer, content_type = script["body"].encode(), script.get("content_type", "text/plain")
            elif "json" in script:
                answer, content_type = json.dumps(script["json"]).encode(), "application/json"
            elif "error" in script:
                answer, content_type = json.dumps({"error": script["error"]}).encode(), "application/json"
                status = 200
            if "status" in script:
                status = int(script["status"])
            if script.get("big"):
                answer = answer + b" " * max(0, int(script["big"]) - len(answer))
            extra_headers = list((script.get("headers") or {}).items())
        call["status"] = status
        call["answer"] = answer[:4096].decode("utf-8", "replace")
        cloud.log(call)
        send_answer(self, status, answer, content_type, extra_headers)

    def answer(self, function, body, parsed, user, query):
        """The function's own answer: (HTTP status, body bytes, content type)."""
        cloud = self.server.cloud
        if function == revocation.FUNCTION:
            return revocation.answer(cloud.edge_credentials, cloud.lock, self.command,
                                     self.headers.get("Authorization", ""), parsed)
        if function == DEVICE_STATUS:
            if self.command != "GET":
                return 405, b'{"error":"method not allowed"}', "application/json"
            if user is None:
                return 401, b'{"error":"unauthenticated"}', "application/json"
            status, doc = cloud.device_status(user, urllib.parse.parse_qs(query))
            return status, json.dumps(doc).encode(), "application/json"
        handlers = {AUTHORIZE: cloud.authorize, CLAIM: cloud.claim, SENSOR_AUTHORIZE: cloud.sensor_authorize,
                    UPLOAD: None}
        if function not in handlers:
            return 404, b"<html><body>Page not found</body></html>", "text/html"
        try:
            if self.command != "POST":
                raise CallableError("INVALID_ARGUMENT", "Bad Request")
            if not self.headers.get("Content-Type", "").lower().startswith("application/json"):
                raise CallableError("INVALID_ARGUMENT", "Bad Request")
            if not isinstance(parsed, dict) or "data" not in parsed:
                raise CallableError("INVALID_ARGUMENT", "Bad Request")
            if user is None:
                raise CallableError("UNAUTHENTICATED", "Unauthenticated")
            data = parsed["data"] if isinstance(parsed["data"], dict) else {}
            result = cloud.upload(user, body) if function == UPLOAD else handlers[function](user, data)
            return 200, json.dumps({"result": result}).encode(), "application/json"
        except CallableError as e:
            doc = {"error": {"message": e.message, "status": e.status}}
            return STATUS_HTTP[e.status], json.dumps(doc).encode(), "application/json"

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, opts, cloud, authority):
        self.opts = opts
        self.cloud = cloud
        self.authority = authority
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        default = authority.context_for(None)
        # Any name is served: the certificate is made for the name the client sends.
        ctx.load_cert_chain(os.path.join(authority.folder, "default.crt"), os.path.join(authority.folder, "default.key"))

        def sni(sock, name, _ctx):
            sock.sni_name = name
            sock.context = authority.context_for(name) if name else default
        ctx.sni_callback = sni
        self.ssl_ctx = ctx
        super().__init__((opts.host, opts.port), Handler)

    def finish_request(self, request, client_address):
        request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        request.settimeout(10)
        try:
            request = self.ssl_ctx.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        request.settimeout(None)
        try:
            super().finish_request(request, client_address)
        except (ssl.SSLError, OSError):
            pass

    def handle_error(self, request, client_address):
        if self.opts.verbose:
            super().handle_error(request, client_address)


# --- control face (plain HTTP on loopback) ------------------------------------------------------------
class ControlHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def reply(self, status, doc):
        body = json.dumps(doc).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        cloud = self.server.cloud
        path, _, query = self.path.partition("?")
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        try:
            doc = json.loads(raw) if raw else None
            if path == "/calls" and self.command == "GET":
                wanted = urllib.parse.parse_qs(query).get("function")
                with cloud.lock:
                    calls = [c for c in cloud.calls if not wanted or c["function"] in wanted]
                return self.reply(200, calls)
            if path == "/calls" and self.command == "DELETE":
                with cloud.lock:
                    cloud.calls = []
                return self.reply(200, {})
            if path == "/scripts" and self.command == "POST":
                cloud.scripts.add(doc)
                return self.reply(200, {})
            if path == "/scripts" and self.command == "DELETE":
                cloud.scripts.clear()
                return self.reply(200, {})
            if path == "/scripts" and self.command == "GET":
                return self.reply(200, cloud.scripts.listed())
            if path == "/config" and self.command == "POST":
                cloud.configure(doc or {})
                return self.reply(200, cloud.state())
            if path == "/uploads" and self.command == "GET":
                wanted = urllib.parse.parse_qs(query).get("serial")
                with cloud.lock:
                    uploads = [u for u in cloud.uploads if not wanted or u["serialNumber"] in wanted]
                return self.reply(200, uploads)
            if path == "/uploads" and self.command == "DELETE":
                with cloud.lock:
                    cloud.uploads = []
                return self.reply(200, {})
            if path == "/state" and self.command == "GET":
                return self.reply(200, cloud.state())
            if path == "/challenges" and self.command == "POST":
                return self.reply(200, {"challenge": cloud.issue_challenge()})
            return self.reply(404, {"error": f"no control endpoint {self.command} {path}"})
        except (ValueError, TypeError, AttributeError) as e:
            return self.reply(400, {"error": str(e)})

    do_GET = do_POST = do_DELETE = handle_any


class ControlServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def __init__(self, host, cloud):
        self.cloud = cloud
        super().__init__((host, 0), ControlHandler)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0, help="0 picks a free port")
    p.add_argument("--ca-file", help="where the test CA's certificate (PEM) is written (default: in --cert-dir)")
    p.add_argument("--cert-dir", help="where certificates and keys are written (default: a new temp dir)")
    p.add_argument("--config", default="{}", help="configuration JSON, or @FILE (see README.md)")
    p.add_argument("--verbose", action="store_true")
    opts = p.parse_args()

    folder = opts.cert_dir or temp_folder.make("fake-cloud-")
    os.makedirs(folder, exist_ok=True)
    ca_file = opts.ca_file or os.path.join(folder, "ca.pem")
    text = opts.config
    if text.startswith("@"):
        with open(text[1:], encoding="utf-8") as f:
            text = f.read()
    try:
        cloud = Cloud(json.loads(text))
    except ValueError as e:
        print(f"fake-cloud: invalid configuration: {e}", file=sys.stderr)
        return 2
    authority = Authority(folder, ca_file)
    server = Server(opts, cloud, authority)
    control = ControlServer(opts.host, cloud)
    threading.Thread(target=control.serve_forever, daemon=True).start()
    signal.signal(signal.SIGTERM, lambda *_: temp_folder.exit_now(0))
    watch_parent()
    print("fake-cloud ready port=%d control_port=%d ca=%s" %
          (server.server_address[1], control.server_address[1], ca_file), flush=True)
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
