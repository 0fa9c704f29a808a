"""WebSocket endpoints of the fake Edge (RFC 6455, written from the RFC, independently of the
program's own client).

Paths (wss://HOST:PORT/ws/MODE?options):
  /ws/echo            echoes text and binary messages; answers a Close by echoing it
  /ws/bye             sends Close 1001 "bye"
  /ws/close-nostatus  sends a Close without status
  /ws/reset           resets the TCP connection (RST) without a closing handshake
  /ws/big-frame       sends one binary frame of `size` bytes (default 16 MiB + 1)
  /ws/big-message     sends one binary message of `size` bytes in frames of `frame` bytes
  /ws/masked          sends a masked text frame (servers must not mask)
  /ws/ping            sends a ping "are you there" first, then echoes
  /ws/hang            reads the opening request and never answers it
Options: after=N acts after N echoed messages (bye, close-nostatus, reset, big-*, masked);
pick=NAME answers that offered subprotocol; omit=1 answers none; force=NAME answers NAME even if it
was not offered. By default the first offered subprotocol is chosen. interim=1 sends 100 Continue
and 103 Early Hints before the 101.
GET /ws-stats answers what the endpoints saw: {"opened", "closes": [[code, reason]], "pongs",
"unmaskedFrames", "offered": [the last Sec-WebSocket-Protocol header]}.
"""

import base64
import hashlib
import json
import os
import socket
import struct
import threading
import time
import urllib.parse

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

_lock = threading.Lock()
_stats = {"opened": 0, "closes": [], "pongs": 0, "unmaskedFrames": 0, "offered": []}


def add_arguments(parser):
    parser.add_argument("--ws-verbose", action="store_true", help="log WebSocket frames to stderr")


def _bump(key, value=1):
    with _lock:
        if isinstance(_stats[key], list):
            _stats[key].append(value)
        else:
            _stats[key] += value


class _Closed(Exception):
    pass


def _read_exact(rfile, n):
    data = b""
    while len(data) < n:
        chunk = rfile.read(n - len(data))
        if not chunk:
            raise _Closed()
        data += chunk
    return data


def _read_frame(rfile):
    b0, b1 = _read_exact(rfile, 2)
    length = b1 & 0x7F
    if length == 126:
        length = struct.unpack("!H", _read_exact(rfile, 2))[0]
    elif length == 127:
        length = struct.unpack("!Q", _read_exact(rfile, 8))[0]
    masked = bool(b1 & 0x80)
    key = _read_exact(rfile, 4) if masked else None
    payload = _read_exact(rfile, length)
    if masked:
        payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload)) if length < 4096 else _unmask(payload, key)
    else:
        _bump("unmaskedFrames")
    return bool(b0 & 0x80), b0 & 0x0F, payload


def _unmask(payload, key):
    # XOR in one big-integer operation: fast enough for megabytes.
    n = len(payload)
    full = (key * (n // 4 + 1))[:n]
    return (int.from_bytes(payload, "big") ^ int.from_bytes(full, "big")).to_bytes(n, "big")


def _frame(opcode, payload, fin=True, mask=False):
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    mbit = 0x80 if mask else 0
    if n <= 125:
        head += bytes([mbit | n])
    elif n <= 0xFFFF:
        head += bytes([mbit | 126]) + struct.pack("!H", n)
    else:
        head += bytes([mbit | 127]) + struct.pack("!Q", n)
    if mask:
        key = os.urandom(4)
        payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
        head += key
    return head + payload


def _choose_protocol(offered, query):
    if "force" in query:
        return query["force"][0]
    if query.get("omit") == ["1"]:
        return None
    if "pick" in query:
        return query["pick"][0] if query["pick"][0] in offered else None
    return offered[0] if offered else None


def _read_message(handler, send):
    """The next (opcode, payload) of a data message or a Close; answers pings, counts pongs."""
    opcode, data = None, b""
    while True:
        fin, op, payload = _read_frame(handler.rfile)
        if op == 0x9:
            send(_frame(0xA, payload))
            continue
        if op == 0xA:
            _bump("pongs")
            continue
        if op == 0x8:
            return op, payload
        if op != 0:
            opcode = op
        data += payload
        if fin:
            return opcode, data


def _reset(handler):
    sock = handler.connection
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    # Close the descriptor under the TLS layer: no close_notify, the kernel answers with RST.
    os.close(sock.detach())


def handle(handler, path, query_text):
    """Serves /ws/* and /ws-stats; False for every other path."""
    if path == "/ws-stats":
        with _lock:
            body = json.dumps(_stats).encode()
        handler.send_body(200, body)
        return True
    if not path.startswith("/ws/"):
        return False
    mode = path[len("/ws/"):]
    query = urllib.parse.parse_qs(query_text)
    handler.close_connection = True
    if mode == "hang":
        try:
            while handler.rfile.read(1):
                pass
        except OSError:
            pass
        return True
    key = handler.headers.get("Sec-WebSocket-Key", "")
    if handler.headers.get("Upgrade", "").lower() != "websocket" or not key:
        handler.send_body(400, b"not a websocket request", "text/plain")
        return True
    offered_header = handler.headers.get("Sec-WebSocket-Protocol")
    offered = [p.strip() for p in offered_header.split(",")] if offered_header else []
    with _lock:
        _stats["offered"] = [offered_header] if offered_header is not None else []
    accept = base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()
    lines = ["HTTP/1.1 101 Switching Protocols", "Upgrade: websocket", "Connection: Upgrade",
             "Sec-WebSocket-Accept: " + accept]
    chosen = _choose_protocol(offered, query)
    if chosen is not None:
        lines.append("Sec-WebSocket-Protocol: " + chosen)
    send_lock = threading.Lock()

    def send(data):
        with send_lock:
            handler.connection.sendall(data)

    try:
        if query.get("interim", ["0"])[0] == "1":
            send(b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </app.js>; rel=preload\r\n\r\n")
        send(("\r\n".join(lines) + "\r\n\r\n").encode())
        _bump("opened")
        _serve(handler, mode, query, send)
    except (_Closed, OSError, ValueError):
        pass
    return True


def _serve(handler, mode, query, send):
    after = int(query.get("after", ["0"])[0])
    echoed = 0
    if mode == "ping":
        send(_frame(0x9, b"are you there"))
    while True:
        if echoed >= after:
            if mode == "bye":
                send(_frame(0x8, struct.pack("!H", 1001) + b"bye"))
                mode = "drain"
            elif mode == "close-nostatus":
                send(_frame(0x8, b""))
                mode = "drain"
            elif mode == "reset":
                time.sleep(0.05)
                _reset(handler)
                return
            elif mode == "big-frame":
                size = int(query.get("size", [str(16 * 1024 * 1024 + 1)])[0])
                send(_frame(0x2, b"\0" * size))
                mode = "drain"
            elif mode == "big-message":
                size = int(query.get("size", [str(64 * 1024 * 1024 + 1)])[0])
                step = int(query.get("frame", [str(8 * 1024 * 1024)])[0])
                sent = 0
                while sent < size:
                    n = min(step, size - sent)
                    send(_frame(0x2 if sent == 0 else 0x0, b"\0" * n, fin=sent + n >= size))
                    sent += n
                mode = "drain"
            elif mode == "masked":
                send(_frame(0x1, b"masked", mask=True))
                mode = "drain"
        opcode, data = _read_message(handler, send)
        if opcode == 0x8:
            code = struct.unpack("!H", data[:2])[0] if len(data) >= 2 else None
            _bump("closes", [code, data[2:].decode("utf-8", "replace")])
            if mode != "drain":
                send(_frame(0x8, data))
            return
        if mode == "drain":
            continue
        send(_frame(opcode, data))
        echoed += 1
