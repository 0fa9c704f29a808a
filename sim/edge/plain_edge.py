"""The fake Edge of fake_edge.py as a child process over plain HTTP on loopback, for Python tests:
started on a free port, its control calls as JSON, stopped by the test."""
import json
import os
import subprocess
import urllib.request

FAKE_EDGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_edge.py")


class PlainFakeEdge:
    def __init__(self, *args):
        self.proc = subprocess.Popen(["/usr/bin/python3", FAKE_EDGE, "--plain", *args], stdout=subprocess.PIPE, text=True)
        fields = dict(f.split("=", 1) for f in self.proc.stdout.readline().split()[2:])
        self.port = int(fields["port"])
        self.base = f"http://127.0.0.1:{self.port}"

    def request(self, method, path, doc=None):
        data = None if doc is None else json.dumps(doc).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as r:
            body = r.read()
        return json.loads(body) if body else None

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        self.proc.stdout.close()
