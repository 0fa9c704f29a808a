"""The network server (port 8080): its web page (GET /, HTTP/1.1) and its gRPC API (h2c) on one
port, as the real one serves them. A connection that opens with the HTTP/2 preface is handed over
to the gRPC++ test server of sim/network_server (built from the product's own .proto), which checks
the login against the password hash of the rendered .env; anything else gets the web page.

Script entry "network_server" (the gRPC half reads it too):
  {"refuse": N,                       close the next N connections at once (a server not yet up)
   "login":  {"code": 16, "message": "...", "times": N},   scripted gRPC status of Login
   "create": {"code": 14, "message": "...", "times": N},   ... of CreateApiKey
   "empty_jwt": true, "empty_token": true,                  answer an empty jwt / token
   "admin_email": "admin", "env_file": PATH}
While the fake project is down every connection is closed at once.

The gRPC server's program: $HALVORA_SIM_NETWORK_SERVER, else the newest
build*/sim/halvora-sim-network-server of this checkout."""

import glob
import os
import select
import socket
import subprocess
import sys
import threading

import stack_state

PORT = 8080
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
HERE = os.path.dirname(os.path.abspath(__file__))
PAGE = b"<!doctype html><title>ChirpStack</title><p>ChirpStack LoRaWAN Network Server</p>"


def _program():
    named = os.environ.get("HALVORA_SIM_NETWORK_SERVER")
    if named:
        return named
    found = glob.glob(os.path.join(HERE, "..", "..", "build*", "sim", "halvora-sim-network-server"))
    return max(found, key=os.path.getmtime) if found else None


def _load(script_path):
    import json
    try:
        with open(script_path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def _pipe(a, b):
    """Copies both ways until either side closes."""
    socks = [a, b]
    try:
        while True:
            ready, _, _ = select.select(socks, [], [], 60)
            if not ready:
                continue
            for s in ready:
                data = s.recv(65536)
                if not data:
                    return
                (b if s is a else a).sendall(data)
    except OSError:
        pass
    finally:
        for s in socks:
            try:
                s.close()
            except OSError:
                pass


def _page(conn, head):
    while b"\r\n\r\n" not in head and len(head) < 65536:
        chunk = conn.recv(4096)
        if not chunk:
            break
        head += chunk
    line = head.split(b"\r\n", 1)[0].decode("latin-1")
    parts = line.split(" ")
    if len(parts) >= 2 and parts[0] in ("GET", "HEAD") and parts[1].split("?")[0] == "/":
        status, body = "200 OK", PAGE
    else:
        status, body = "404 Not Found", b"not found"
    stack_state.log_request({"service": "network_server", "method": parts[0] if parts else "", "path":
                             parts[1] if len(parts) > 1 else "", "status": int(status.split()[0])})
    conn.sendall(f"HTTP/1.1 {status}\r\nContent-Type: text/html\r\nContent-Length: {len(body)}\r\n"
                 f"Connection: close\r\n\r\n".encode() + (body if parts[0] != "HEAD" else b""))
    conn.close()


class Front:
    def __init__(self, host, script_path):
        self.script_path = script_path
        self.counters = stack_state.Counters()
        script = _load(script_path)
        self.backend, self.backend_port = None, None
        program = _program()
        if program is None:
            # The web page still answers; gRPC connections are closed.
            sys.stderr.write("network_server: halvora-sim-network-server is not built; gRPC is refused\n")
        else:
            args = [program, "--script", script_path, "--env-file", stack_state.env_path(script)]
            if stack_state.log_path():
                args += ["--log", stack_state.log_path()]
            # Its standard input is our pipe: it ends when this process is gone, however that happens.
            self.backend = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            ready = self.backend.stdout.readline().decode()
            if not ready.startswith("ready port="):
                raise RuntimeError(f"halvora-sim-network-server said {ready!r}")
            self.backend_port = int(ready.split("=", 1)[1])
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, PORT))
        self.sock.listen(64)
        self.stopped = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.stopped:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        stack_state.set_local_address(conn.getsockname()[0])
        script = _load(self.script_path)
        ns = script.get("network_server", {})
        refuse = int(ns.get("refuse", 0))
        if not stack_state.project_up(script) or (refuse > 0 and self.counters.take(script, "refuse", refuse)):
            stack_state.log_request({"service": "network_server", "connection": "refused"})
            # An immediate reset, as a port that nobody listens on gives.
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            conn.close()
            return
        try:
            conn.settimeout(10)
            head = b""
            while len(head) < len(PREFACE) and PREFACE.startswith(head):
                chunk = conn.recv(len(PREFACE) - len(head))
                if not chunk:
                    conn.close()
                    return
                head += chunk
            conn.settimeout(None)
            if head == PREFACE and self.backend_port is None:
                conn.close()
            elif head == PREFACE:
                stack_state.log_request({"service": "network_server", "connection": "grpc"})
                backend = socket.create_connection(("127.0.0.1", self.backend_port))
                backend.sendall(head)
                _pipe(conn, backend)
            else:
                _page(conn, head)
        except OSError:
            conn.close()

    def shutdown(self):
        self.stopped = True
        self.sock.close()
        if self.backend is None:
            return
        try:
            self.backend.stdin.close()
            self.backend.wait(timeout=5)
        except (OSError, subprocess.TimeoutExpired):
            self.backend.kill()


def start(host, script_path):
    return Front(host, script_path)
