#!/usr/bin/python3
"""simctl.py [SOCKET] OP [JSON]: sends one order to the serial controller simulator and prints its
answer. SOCKET defaults to $QEL_SIM_CONTROL; JSON holds the order's other keys, e.g.
  simctl.py set '{"controller": "F1001234", "faults": {"drop": 1}}'
  simctl.py state"""

import json
import os
import socket
import sys


def call(path, order):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(path)
        s.sendall((json.dumps(order) + "\n").encode())
        buf = b""
        while not buf.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            buf += chunk
    return json.loads(buf)


def main(argv):
    args = argv[1:]
    path = os.environ.get("QEL_SIM_CONTROL")
    if args and (args[0].startswith("/") or args[0].endswith(".sock")):
        path = args.pop(0)
    if not path or not args:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    order = {"op": args[0]}
    if len(args) > 1:
        order.update(json.loads(args[1]))
    answer = call(path, order)
    print(json.dumps(answer))
    return 1 if "error" in answer else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
