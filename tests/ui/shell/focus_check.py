#!/usr/bin/env python3
"""The program's page has the keyboard focus once its window shows, as a person who starts typing
expects: asked through the test build's page-script seam, the loaded page says so within SECONDS.

    focus_check.py SOCKET SECONDS
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import page_script  # noqa: E402

socket_path, seconds = sys.argv[1], float(sys.argv[2])
last = {}


def focused():
    state = page_script.run(socket_path, "[document.readyState, document.hasFocus()]")
    last["state"] = state
    return state == ["complete", True]


if page_script.poll(seconds, focused):
    print("ok   the page has the keyboard focus")
else:
    print(f"FAIL the page has no keyboard focus after {seconds:g} s (readyState and hasFocus: {last.get('state')})",
          file=sys.stderr)
    sys.exit(1)
