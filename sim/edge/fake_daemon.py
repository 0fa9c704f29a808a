#!/usr/bin/python3
"""A fake Edge daemon device API on loopback for tests: the commission call that registers a device
and its OTAA keys in the Edge's network server, and the join-status call, behind a bearer token;
plain HTTP or HTTPS with a throw-away certificate. Every request is recorded; answers come from
per-call scripts or, without one, from a small device store that creates, keeps or rotates keys as
a daemon would.

Prints one line "fake-daemon ready port=P url=U token=T cert=C" when it is ready. With a command
after "--" it runs that command with HALVORA_DAEMON_API_URL and HALVORA_DAEMON_API_TOKEN set to it,
writes /stats to --stats-out and exits with the command's status. See README.md ("Fake Edge daemon").
"""

import argparse
import json
import os
import signal
import socket
import socketserver
import ssl
import subprocess
import sys
import threading
import time
import http.server

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, HERE)

import temp_folder  # noqa: E402
from peer_http import (ScriptQueue, drop_connection, finish_tls_or_plain, read_body, send_answer,  # noqa: E402
                       watch_parent)

COMMISSION = "/api/v1/devices/commission"
JOIN_STATUS = "/api/v1/devices/lora-join-status/"
DEFAULT_TOKEN = "fake-daemon-token-7f3a"
JOIN_EUI = "0a1b2c3d00000000"

SCRIPT_KEYS = {
    # any call
    "status", "body", "error", "json", "drop", "gone", "delay_ms", "headers",
    # commission: how the keys are reported and the DevEUI echoed ("upper", "other" or a text)
    "keys", "dev_eui", "omit", "duplicate",
    # join status
    "joined", "dev_addr",
}
FUNCTIONS = {"commission", "join_status"}

REASONS = {200: "OK", 202: "Accepted", 302: "Found", 401: "Unauthorized", 404: "Not Found", 409: "Conflict",
           500: "Internal Server Error", 503: "Service Unavailable"}


class State:
    def __init__(self, token):
        self.token = token
        self.lock = threading.Lock()
        self.requests = []   # every request: {n, method, path, authorized, body (parsed or text), status}
        self.devices = {}    # dev_eui (lower case) -> {serial_number, app_key, name, rotations, profile, ...}
        self.scripts = ScriptQueue(SCRIPT_KEYS, FUNCTIONS)
        self.connections = 0  # connections accepted so far; each request names the one it came on

    def new_connection(self):
        with self.lock:
            self.connections += 1
            return self.connections

    def record(self, entry):
        with self.lock:
            entry["n"] = len(self.requests) + 1
            self.requests.append(entry)
            return entry

    def stats(self):
        with self.lock:
            return {
                "requests": [dict(r) for r in self.requests],
                "connections": self.connections,
                "commission_calls": sum(1 for r in self.requests if r["path"] == COMMISSION),
                "join_status_calls": sum(1 for r in self.requests if r["path"].startswith(JOIN_STATUS)),
                "devices": json.loads(json.dumps(self.devices)),
                "scripts": self.scripts.listed(),
            }


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fake-daemon/1"

    def setup(self):
        super().setup()
        self.connection_number = self.server.state.new_connection()

    def log_message(self, fmt, *args):
        if self.server.opts.verbose:
            sys.stderr.write("fake-daemon: " + (fmt % args) + "\n")

    # --- plumbing ----------------------------------------------------------------------------------
    def answer(self, status, body, content_type="application/json", extra=()):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        elif isinstance(body, str):
            body = body.encode()
        send_answer(self, status, body, content_type, extra)

    def scripted(self, script, default_status, default_body, entry):
        """Answers with the script's overrides of (default_status, default_body)."""
        if script and script.get("delay_ms"):
            time.sleep(script["delay_ms"] / 1000.0)
        if script and script.get("gone"):
            entry["status"] = "gone"
            self.server.go_away()
            drop_connection(self)
            return
        if script and script.get("drop"):
            entry["status"] = "dropped"
            drop_connection(self)
            return
        status = default_status
        body = default_body
        if script:
            status = int(script.get("status", status))
            if not 200 <= status <= 299:
                body = ""  # a failure says nothing unless the script gives a body
            if "error" in script:
                body = {"error": script["error"]}
            if "json" in script:
                body = script["json"]
            if "body" in script:
                body = script["body"]
        extra = [tuple(h) for h in (script or {}).get("headers", [])]
        if status in (301, 302, 303, 307, 308) and not any(n.lower() == "location" for n, _ in extra):
            extra.append(("Location", "/api/v1/devices/elsewhere"))
        entry["status"] = status
        self.answer(status, body, extra=extra)

    def authorized(self):
        return self.headers.get("Authorization", "") == "Bearer " + self.server.state.token

    def refuse(self, entry):
        entry["status"] = 401
        self.answer(401, {"error": "invalid API token"})

    # --- methods -----------------------------------------------------------------------------------
    def do_GET(self):
        if self.path == "/stats":
            return self.answer(200, self.server.state.stats())
        if self.path.startswith(JOIN_STATUS):
            return self.join_status()
        self.answer(404, {"error": "not found"})

    def do_POST(self):
        raw = read_body(self)
        if self.path == "/script":
            try:
                self.server.state.scripts.add(json.loads(raw or b"null"))
            except ValueError as e:
                return self.answer(400, {"error": str(e)})
            return self.answer(200, {"queued": len(self.server.state.scripts.listed())})
        if self.path == "/reset":
            state = self.server.state
            with state.lock:
                state.requests.clear()
                state.devices.clear()
            state.scripts.clear()
            return self.answer(200, {})
        if self.path == COMMISSION:
            return self.commission(raw)
        self.answer(404, {"error": "not found"})

    # --- the device API ----------------------------------------------------------------------------
    def commission(self, raw):
        state = self.server.state
        try:
            body = json.loads(raw)
        except ValueError:
            body = raw.decode("utf-8", "replace")
        entry = state.record({"method": "POST", "path": self.path, "connection": self.connection_number,
                              "authorized": self.authorized(),
                              "content_type": self.headers.get("Content-Type"), "body": body})
        if not entry["authorized"]:
            return self.refuse(entry)
        if not isinstance(body, dict) or not isinstance(body.get("dev_eui"), str):
            entry["status"] = 400
            return self.answer(400, {"error": "invalid commission request"})
        script = state.scripts.take("commission")
        dev_eui = body["dev_eui"].lower()
        scripted_status = int(script.get("status", 202)) if script else 202
        keys = (script or {}).get("keys")
        with state.lock:
            known = state.devices.get(dev_eui)
            if keys is None:
                keys = "present" if known and not body.get("force_rotate") else ("rotated" if known else "created")
            if scripted_status == 202 and keys in ("created", "rotated"):
                # The network server now holds this key, whatever the desktop does next.
                state.devices[dev_eui] = {
                    "serial_number": body.get("serial_number"), "name": body.get("name"),
                    "app_key": body.get("app_key"), "device_profile_name": body.get("device_profile_name"),
                    "link_access_token": body.get("link_access_token"),
                    "rotations": (known or {}).get("rotations", -1) + 1,
                }
        echoed = (script or {}).get("dev_eui")
        if echoed == "upper":
            echoed = dev_eui.upper()
        elif echoed == "other":
            echoed = "0a1b2c3d4ffffffe" if dev_eui != "0a1b2c3d4ffffffe" else "0a1b2c3d4ffffffd"
        elif echoed is None:
            echoed = dev_eui
        answer = {
            "serial_number": body.get("serial_number"), "dev_eui": echoed,
            "application_id": "app-edge-1",
            "device_profile_id": "profile-class-c" if body.get("device_profile_name") else "profile-sensor",
            "join_eui": JOIN_EUI, "chirpstack_provisioned": True,
            "keys_already_present": keys == "present", "keys_created": keys == "created",
            "keys_rotated": keys == "rotated", "linked_user_id": None,
        }
        for key in (script or {}).get("omit", []):
            answer.pop(key, None)
        text = json.dumps(answer)
        dup = (script or {}).get("duplicate")
        if dup:
            # The key once more at the end, with a value of the same type.
            text = text[:-1] + ", " + json.dumps(dup) + ": " + json.dumps(answer.get(dup, "again")) + "}"
        entry["keys"] = keys if scripted_status == 202 else None
        self.scripted(script, 202, text, entry)

    def join_status(self):
        state = self.server.state
        dev_eui = self.path[len(JOIN_STATUS):]
        entry = state.record({"method": "GET", "path": self.path, "connection": self.connection_number,
                              "authorized": self.authorized(),
                              "dev_eui": dev_eui})
        if not entry["authorized"]:
            return self.refuse(entry)
        script = state.scripts.take("join_status")
        with state.lock:
            known = dev_eui.lower() in state.devices
        if script is None:
            if not known:
                entry["status"] = 404
                return self.answer(404, {"error": "device not found"})
            return self.scripted(None, 200, {"joined": True, "dev_addr": "01" + dev_eui[-6:].upper()}, entry)
        answer = {}
        if "joined" in script:
            answer["joined"] = script["joined"]
        if "dev_addr" in script:
            answer["dev_addr"] = script["dev_addr"]
        self.scripted(script, 200, answer, entry)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, opts, state):
        self.opts = opts
        self.state = state
        self.ssl_ctx = None
        if opts.tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.minimum_version = ssl.TLSVersion.TLSv1_2
            ctx.load_cert_chain(opts.cert, opts.key)
            self.ssl_ctx = ctx
        super().__init__((opts.host, opts.port), Handler)

    def go_away(self):
        """The daemon is gone: the listener closes, so later connections are refused."""
        def stop():
            self.shutdown()
            self.socket.close()
        threading.Thread(target=stop, daemon=True).start()

    def finish_request(self, request, client_address):
        request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        finish_tls_or_plain(self.ssl_ctx, request, lambda r: super(Server, self).finish_request(r, client_address))

    def handle_error(self, request, client_address):
        if self.opts.verbose:
            super().handle_error(request, client_address)


def main():
    argv = sys.argv[1:]
    command = []
    if "--" in argv:
        i = argv.index("--")
        argv, command = argv[:i], argv[i + 1:]
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0, help="0 picks a free port")
    p.add_argument("--token", default=DEFAULT_TOKEN, help="the bearer token the device API accepts")
    p.add_argument("--tls", action="store_true", help="serve HTTPS with a made-up certificate (or --cert/--key)")
    p.add_argument("--cert", help="PEM certificate for --tls")
    p.add_argument("--key", help="PEM private key of --cert")
    p.add_argument("--cert-dir", help="where a made-up certificate and key are written (default: a temp dir)")
    p.add_argument("--script", help="JSON file: a script object or a list of them, queued at start")
    p.add_argument("--stats-out", help="with a command: where /stats is written when it ends")
    p.add_argument("--verbose", action="store_true")
    opts = p.parse_args(argv)

    if opts.tls and not opts.cert:
        from fake_edge import make_self_signed
        folder = opts.cert_dir or temp_folder.make("fake-daemon-")
        os.makedirs(folder, exist_ok=True)
        opts.cert = os.path.join(folder, "daemon.crt")
        opts.key = os.path.join(folder, "daemon.key")
        make_self_signed(opts.cert, opts.key, "localhost")

    state = State(opts.token)
    if opts.script:
        with open(opts.script) as f:
            state.scripts.add(json.load(f))
    server = Server(opts, state)
    port = server.server_address[1]
    url = ("https" if opts.tls else "http") + f"://127.0.0.1:{port}"
    threading.Thread(target=server.serve_forever, daemon=True).start()
    signal.signal(signal.SIGTERM, lambda *_: temp_folder.exit_now(0))

    if not command:
        watch_parent()
        print(f"fake-daemon ready port={port} url={url} token={opts.token} cert={opts.cert or '-'}", flush=True)
        while True:
            signal.pause()
    env = dict(os.environ, HALVORA_DAEMON_API_URL=url, HALVORA_DAEMON_API_TOKEN=opts.token)
    if opts.tls:
        env["SSL_CERT_FILE"] = opts.cert
    child = subprocess.Popen(command, env=env)
    signal.signal(signal.SIGTERM, lambda *_: (child.terminate(), temp_folder.exit_now(143)))
    rc = child.wait()
    if opts.stats_out:
        with open(opts.stats_out, "w") as f:
            json.dump(state.stats(), f)
    sys.exit(rc)


if __name__ == "__main__":
    main()
