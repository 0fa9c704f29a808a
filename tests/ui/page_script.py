#!/usr/bin/env python3
"""Client of the test build's page-script seam (HALVORA_TEST_PAGE_SOCKET).

As a module: run(socket_path, script) -> the script's answer, or raises PageScriptError;
widgets(socket_path) -> the shown windows as the GTK side has them (while the page cannot answer);
poll(seconds, fn) -> fn's first true value within that time, or None.
As a program: page_script.py SOCKET SCRIPT prints the answer as JSON (exit 1 on an error).
"""
import json
import socket
import sys
import time


class PageScriptError(Exception):
    pass


def run(path, script, timeout=20.0):
    # The script is one expression; its value travels as one JSON text, which WebKit hands back
    # whatever the page holds.
    value = _request(path, f"JSON.stringify(({script}\n) ?? null)", timeout)
    return json.loads(value) if isinstance(value, str) else value


def widgets(path, timeout=20.0):
    """The shown windows as GTK has them, read without the page: [{"title", "texts": [label texts],
    "buttons": [{"label", "x", "y"}]}], x and y on the screen at the button's middle."""
    return _request(path, WIDGETS_REQUEST, timeout)


WIDGETS_REQUEST = "//halvora-shell:widgets"

# What a call to a page that is not there yet (or went away) raises: "not yet", not a failure.
NOT_YET = (OSError, ValueError)


def poll(seconds, fn, not_yet=()):
    """fn()'s first true value, tried until `seconds` have passed, or None. An error of NOT_YET, of
    PageScriptError or of `not_yet` counts as "not yet"."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            value = fn()
            if value:
                return value
        except (*NOT_YET, PageScriptError, *not_yet):
            pass
        if time.monotonic() >= deadline:
            return None
        time.sleep(0.2)


def _request(path, script, timeout):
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
    return answer.get("value")


if __name__ == "__main__":
    try:
        print(json.dumps(run(sys.argv[1], sys.argv[2])))
    except (OSError, ValueError, PageScriptError) as e:
        print(f"page_script: {e}", file=sys.stderr)
        sys.exit(1)
