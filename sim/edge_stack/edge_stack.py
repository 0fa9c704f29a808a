#!/usr/bin/python3
"""The local Edge stack as the desktop sees it on this computer, for tests: HTTP services on the
loopback ports of the real stack. Each service is a module of this folder with a ROUTES table; this
one process serves them all, each on its port.

Scripted behaviour comes from a JSON file (--script FILE), read again on every request, so a test
changes it between commands without restarting anything:

    {"health": {"status": 200, "delay": 0.0}}

Prints "ready" on standard output once every port listens. Runs until SIGTERM."""

import argparse
import importlib
import json
import os
import signal
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import stack_state  # noqa: E402

# Service modules, each with PORT and ROUTES {(method, path): handler(script, request) -> (status, body)},
# and optionally HANDLE(script, request) for the requests that no route names. A body of None is sent
# empty, a str as text; a status of None drops the connection without an answer. A module with
# start(host, script_path) instead serves its port itself (and answers the object it started, which
# has shutdown()).
SERVICES = ["ingest_health", "gateway", "network_server"]


def load_script(path):
    if not path:
        return {}
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def make_handler(routes, script_path, fallback=None):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *args):  # quiet: tests read their own logs
            pass

        def _serve(self):
            stack_state.set_local_address(self.connection.getsockname()[0], self.headers.get("Host"))
            path, _, query = self.path.partition("?")
            # The test-only routes (sim/edge_stack/README.md) answer whatever the project does.
            if not stack_state.project_up(load_script(script_path)) and not path.startswith("/_sim/"):
                # The containers are not running: the connection is dropped unanswered.
                self.close_connection = True
                return
            route = routes.get((self.command, path)) or fallback
            length = int(self.headers.get("Content-Length") or 0)
            body_in = self.rfile.read(length) if length else b""
            if route is None:
                status, body = 404, {"error": "not found"}
            else:
                status, body = route(load_script(script_path), {"body": body_in, "headers": self.headers,
                                                                "method": self.command, "path": path,
                                                                "query": query})
            if status is None:
                self.close_connection = True
                return
            content_type = "application/json"
            if body is None:
                data = b""
            elif isinstance(body, str):
                data, content_type = body.encode(), "text/plain"
            else:
                data = json.dumps(body).encode()
            try:
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
            except (BrokenPipeError, ConnectionResetError):
                pass

        do_GET = _serve
        do_POST = _serve
        do_PUT = _serve
        do_DELETE = _serve
        do_PATCH = _serve

    return Handler


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--script", default=os.environ.get("EDGE_STACK_SCRIPT", ""))
    ap.add_argument("--host", default="127.0.0.1")
    args = ap.parse_args()

    servers = []
    for name in SERVICES:
        module = importlib.import_module(name)
        if hasattr(module, "start"):
            servers.append(module.start(args.host, args.script))
            continue
        server = ThreadingHTTPServer((args.host, module.PORT),
                                     make_handler(module.ROUTES, args.script, getattr(module, "HANDLE", None)))
        server.daemon_threads = True
        servers.append(server)
        threading.Thread(target=server.serve_forever, daemon=True).start()

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    print("ready", flush=True)
    stop.wait()
    for s in servers:
        s.shutdown()


if __name__ == "__main__":
    main()
