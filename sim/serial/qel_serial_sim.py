#!/usr/bin/python3
"""qel_serial_sim.py --scenario FILE --control SOCKET

Simulated Qel controllers behind a USB-RS485 adapter: makes a pseudo-terminal pair, speaks the wired
frame protocol on its master side paced at 115200 baud both ways, and takes orders on a Unix socket of
JSON lines (see README.md). Prints one JSON line {"pty": PATH, "control": SOCKET} once it is ready."""

import argparse
import json
import os
import random
import select
import signal
import socket
import sys
import termios
import time
import tty

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import wire  # noqa: E402
from controller import Controller  # noqa: E402
import mutations  # noqa: E402,F401  (controller commands and configuration transfers)
import ota  # noqa: E402,F401  (registers the firmware update handlers)

BYTE_TIME = 10.0 / 115200  # start bit, eight data bits, stop bit
MAX_BUFFER = 4096


class Link:
    """The master side of the pty, with pacing and the faults that live on the wire itself."""

    def __init__(self, fd):
        self.fd = fd
        self.faults = {}
        self.bytes_in = 0
        self.bytes_out = 0
        self.rx = bytearray()
        self.rx_started = None
        self.busy_until = 0.0  # the line is in use until then (both directions share it)
        self.rng = None
        self.processing = 0.0  # seconds spent deciding and sealing replies

    def stats(self):
        return {"bytes_in": self.bytes_in, "bytes_out": self.bytes_out,
                "time_s": (self.bytes_in + self.bytes_out) * BYTE_TIME, "processing_s": self.processing}

    def received(self, data):
        """Complete frames (without delimiters) in what arrived, each with the moment its last byte
        would have arrived at 115200 baud."""
        now = time.monotonic()
        frames = []
        for b in data:
            self.bytes_in += 1
            if self.rx_started is None:
                self.rx_started = max(now, self.busy_until)
            if b == 0:
                if self.rx:
                    done = self.rx_started + (len(self.rx) + 1) * BYTE_TIME
                    frames.append((bytes(self.rx), done))
                self.rx = bytearray()
                self.rx_started = None
                continue
            if len(self.rx) < MAX_BUFFER:
                self.rx.append(b)
        return frames

    def _take(self, name):
        n = self.faults.get(name)
        if not n:
            return 0
        if isinstance(n, bool):
            return 1
        self.faults[name] = n - 1
        return 1

    def _chance(self, name):
        rate = self.faults.get(name)
        if not rate:
            return False
        if self.rng is None:
            self.rng = random.Random(self.faults.get("seed"))
        return self.rng.random() < rate

    def send(self, frame):
        # Random faults for long runs: a reply lost on the line, or noise in its place.
        if self._chance("drop_rate"):
            return
        if self._chance("garbage_rate"):
            frame = bytes((x % 255) + 1 for x in os.urandom(40)) + b"\x00"
        zeros = self.faults.get("leading_zeros", 0)
        if zeros:
            frame = bytes(zeros) + frame
        oversize = self.faults.pop("oversize", None)
        if oversize:
            frame = bytes([0x55]) * int(oversize) + b"\x00"
        if self._take("garbage"):
            frame = bytes((x % 255) + 1 for x in os.urandom(40)) + b"\x00"
        dribble = self.faults.get("dribble")
        start = max(time.monotonic(), self.busy_until)
        chunk = 1 if dribble else 16
        for i in range(0, len(frame), chunk):
            due = start + (i + chunk) * BYTE_TIME + (i * 0.001 if dribble else 0)
            wait = due - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            piece = frame[i:i + chunk]
            view = memoryview(piece)
            while view:
                try:
                    n = os.write(self.fd, view)
                except BlockingIOError:
                    select.select([], [self.fd], [], 1.0)
                    continue
                view = view[n:]
            self.bytes_out += len(piece)
        self.busy_until = time.monotonic()
        if not dribble:
            # Pieces that left later than the line would have carried them: the simulator's own time.
            self.processing += max(0.0, self.busy_until - (start + len(frame) * BYTE_TIME))


class Sim:
    def __init__(self, scenario, control_path):
        self.controllers = [Controller(c) for c in scenario.get("controllers", [])]
        master, slave = os.openpty()
        # The slave stays open here so that the master never reads end-of-file between clients; the
        # product sets its own modes when it opens the port.
        tty.setraw(slave)
        attrs = termios.tcgetattr(slave)
        attrs[4] = attrs[5] = termios.B115200
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
        self.slave = slave
        self.pty = os.ttyname(slave)
        os.set_blocking(master, False)
        self.link = Link(master)
        self.link.faults = dict(scenario.get("link_faults", {}))
        self.control_path = control_path
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        if os.path.exists(control_path):
            os.unlink(control_path)
        self.server.bind(control_path)
        self.server.listen(8)
        self.clients = {}
        self.started = time.monotonic()

    def find(self, name):
        if name is None:
            return self.controllers
        serial = int(str(name), 16) if not isinstance(name, int) else name
        return [c for c in self.controllers if c.serial == serial]

    def control(self, req):
        op = req.get("op")
        if op == "state":
            return {"controllers": [c.state() for c in self.controllers], "link": self.link.stats(),
                    "link_faults": self.link.faults}
        if op == "set":
            for c in self.find(req.get("controller")):
                for k, v in req.get("faults", {}).items():
                    if v is None or v is False:
                        c.faults.pop(k, None)
                    else:
                        c.faults[k] = v
                c.spec.update(req.get("spec", {}))
            for k, v in req.get("link_faults", {}).items():
                if v is None or v is False:
                    self.link.faults.pop(k, None)
                else:
                    self.link.faults[k] = v
            return {"ok": True}
        if op == "reboot":
            for c in self.find(req.get("controller")):
                c.reboot()
            return {"ok": True}
        if op == "clear_log":
            for c in self.controllers:
                c.requests = []
                c.hellos = 0
            self.link.bytes_in = self.link.bytes_out = 0
            self.link.processing = 0.0
            return {"ok": True}
        if op == "quit":
            return {"ok": True, "quit": True}
        return {"error": "unknown op %r" % op}

    def handle_frame(self, data, done):
        wait = done - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        # The frame was complete at `done`: a late wake-up from the sleep is this simulator's own time.
        began = min(done, time.monotonic())
        try:
            frame = wire.parse_header(data)
        except ValueError:
            return
        for c in self.controllers:
            reply = c.answer(frame)
            if reply is not None:
                self.link.processing += time.monotonic() - began
                self.link.send(reply)
                return
        self.link.processing += time.monotonic() - began

    def run(self):
        print(json.dumps({"pty": self.pty, "control": self.control_path}), flush=True)
        while True:
            fds = [self.link.fd, self.server] + list(self.clients)
            ready, _, _ = select.select(fds, [], [])
            for r in ready:
                if r is self.link.fd:
                    try:
                        data = os.read(self.link.fd, 4096)
                    except (BlockingIOError, OSError):
                        continue
                    for frame, done in self.link.received(data):
                        self.handle_frame(frame, done)
                elif r is self.server:
                    conn, _ = self.server.accept()
                    self.clients[conn] = b""
                else:
                    chunk = r.recv(65536)
                    if not chunk:
                        del self.clients[r]
                        r.close()
                        continue
                    buf = self.clients[r] + chunk
                    while b"\n" in buf:
                        line, buf = buf.split(b"\n", 1)
                        try:
                            answer = self.control(json.loads(line))
                        except Exception as e:  # a bad order is answered, never fatal
                            answer = {"error": str(e)}
                        r.sendall((json.dumps(answer) + "\n").encode())
                        if answer.get("quit"):
                            sys.exit(0)
                    self.clients[r] = buf


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scenario", required=True)
    parser.add_argument("--control", required=True)
    parser.add_argument("--time-scale", type=float,
                        help="multiplies the line's byte time and the controller's own delays (default: the "
                             "scenario's \"time_scale\", else 1)")
    args = parser.parse_args()
    with open(args.scenario) as f:
        scenario = json.load(f)
    scale = args.time_scale or float(scenario.get("time_scale", 1.0))
    global BYTE_TIME
    BYTE_TIME = 10.0 / 115200 * scale
    ota.set_time_scale(scale)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    Sim(scenario, args.control).run()


if __name__ == "__main__":
    main()
