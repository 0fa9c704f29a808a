#!/usr/bin/env python3
"""Client of the test build's page-script seam (HALVORA_TEST_PAGE_SOCKET).

As a module: run(socket_path, script) -> the script's answer, or raises PageScriptError.
As a program: page_script.py SOCKET SCRIPT prints the answer as JSON (exit 1 on an error).
"""
import json
import socket
import sys


class PageScriptError(Exception):
    pass


def run(path, script, timeout=20.0):
    # The script is one expression; its value travels as one JSON text, which WebKit hands back
    # whatever the page holds.
    script = f"JSON.stringify(({script}\n) ?? null)"
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(path)
        s.sendall(script.encode())
        s.shutdown(socket.SHUT_WR)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    if not data:
        raise PageScriptError("the seam closed without an answer")
    answer = json.loads(data)
    if not answer.get("ok"):
        raise PageScriptError(answer.get("error", "the script failed"))
    value = answer.get("value")
    return json.loads(value) if isinstance(value, str) else value


if __name__ == "__main__":
    try:
        print(json.dumps(run(sys.argv[1], sys.argv[2])))
    except (OSError, ValueError, PageScriptError) as e:
        print(f"page_script: {e}", file=sys.stderr)
        sys.exit(1)
