"""Pieces the HTTP test peers share (sim/edge/fake_edge.py, sim/cloud/fake_cloud.py): reading a
request body, ending with the process that started the peer, and queues of per-call scripts."""

import os
import socket
import threading
import time

import temp_folder


def read_body(handler):
    """The body of the request `handler` (a BaseHTTPRequestHandler) is reading, plain or chunked."""
    length = handler.headers.get("Content-Length")
    if length is not None:
        return handler.rfile.read(int(length))
    if handler.headers.get("Transfer-Encoding", "").lower() == "chunked":
        data = b""
        while True:
            size = int(handler.rfile.readline().split(b";")[0], 16)
            if size == 0:
                handler.rfile.readline()
                return data
            data += handler.rfile.read(size)
            handler.rfile.readline()
    return b""


def send_answer(handler, status, body, content_type="application/json", extra=()):
    """Answers with `status`, the body and extra headers [(name, value)]; no body after HEAD."""
    handler.send_response(status)
    handler.send_header("Content-Type", content_type)
    handler.send_header("Content-Length", str(len(body)))
    for name, value in extra:
        handler.send_header(name, value)
    handler.end_headers()
    if handler.command != "HEAD":
        handler.wfile.write(body)


def drop_connection(handler):
    """Ends the connection without an answer."""
    handler.close_connection = True
    try:
        handler.connection.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass


def finish_tls_or_plain(ssl_ctx, request, finish):
    """Runs `finish(request)` on the connection, first wrapped in TLS when `ssl_ctx` is set (10 s for
    the handshake); a failed handshake or a connection that breaks ends quietly."""
    import ssl
    if ssl_ctx is not None:
        request.settimeout(10)
        try:
            request = ssl_ctx.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        request.settimeout(None)
    try:
        finish(request)
    except (ssl.SSLError, OSError):
        pass


def watch_parent():
    """Ends the process when the one that started it is gone (a crashed test leaves no orphan), removing
    the temporary folders it made."""
    parent = os.getppid()

    def loop():
        while os.getppid() == parent:
            time.sleep(0.5)
        temp_folder.exit_now(0)

    threading.Thread(target=loop, daemon=True).start()


class ScriptQueue:
    """Scripted answers, each for the next `times` calls (default 1, -1 for always) of one function,
    used in the order they were queued."""

    def __init__(self, keys, functions=None):
        self.keys = set(keys) | {"function", "times"}
        self.functions = functions
        self.lock = threading.Lock()
        self.scripts = []

    def add(self, doc):
        """Queues one script object or a list of them; raises ValueError for a malformed one."""
        scripts = doc if isinstance(doc, list) else [doc]
        for s in scripts:
            if not isinstance(s, dict) or not isinstance(s.get("function"), str):
                raise ValueError('a script is an object with a "function"')
            if self.functions is not None and s["function"] not in self.functions:
                raise ValueError(f"a script names one of the functions {sorted(self.functions)}")
            unknown = set(s) - self.keys
            if unknown:
                raise ValueError(f"unknown script keys: {sorted(unknown)}")
        with self.lock:
            for s in scripts:
                s = dict(s)
                s["times"] = int(s.get("times", 1))
                if s["times"] < 0:
                    s["times"] = 1 << 62
                self.scripts.append(s)

    def take(self, function):
        """The script that answers this call of `function`, or None."""
        with self.lock:
            for i, s in enumerate(self.scripts):
                if s["function"] == function:
                    s["times"] -= 1
                    if s["times"] <= 0:
                        del self.scripts[i]
                    return {k: v for k, v in s.items() if k != "times"}
        return None

    def listed(self):
        with self.lock:
            return [dict(s) for s in self.scripts]

    def clear(self):
        with self.lock:
            self.scripts = []
