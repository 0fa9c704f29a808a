"""For Python tests: starts sim/cloud/fake_cloud.py, drives its control port, and makes the unsigned
test tokens it reads users from.

    from fake_cloud_client import FakeCloud, test_token
    cloud = FakeCloud({"controllers": {"F1000A2B": {"members": ["u1"]}}}, ca_file="/tmp/t/ca.pem")
    env["SSL_CERT_FILE"] = cloud.ca
    args = ["--connect-to", cloud.connect_to("us-central1-halvora-test.DOMAIN")]
    ...
    cloud.calls("authorizeQelBle"); cloud.stop()
"""

import base64
import http.client
import json
import os
import socket
import ssl
import subprocess
import sys
import urllib.request

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_cloud.py")
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import temp_folder  # noqa: E402


def test_token(user_id=None, sub=None, **claims):
    """A JWT-shaped unsigned token whose payload carries "user_id" and/or "sub" (and any claims)."""
    def b64(doc):
        return base64.urlsafe_b64encode(json.dumps(doc).encode()).decode().rstrip("=")
    if user_id is not None:
        claims["user_id"] = user_id
    if sub is not None:
        claims["sub"] = sub
    return f"{b64({'alg': 'none', 'typ': 'JWT'})}.{b64(claims)}.unsigned"


class FakeCloud:
    def __init__(self, config=None, ca_file=None, args=()):
        self.dir = temp_folder.make("fake-cloud-")
        self.ca = ca_file or os.path.join(self.dir, "ca.pem")
        os.makedirs(os.path.dirname(self.ca), exist_ok=True)
        self.proc = subprocess.Popen(["/usr/bin/python3", SCRIPT, "--ca-file", self.ca, "--cert-dir",
                                      os.path.join(self.dir, "certs"), "--config", json.dumps(config or {}), *args],
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().split()
        if line[:2] != ["fake-cloud", "ready"]:
            self.stop()
            raise RuntimeError("the fake cloud did not start")
        fields = dict(f.split("=", 1) for f in line[2:])
        self.port, self.control_port = int(fields["port"]), int(fields["control_port"])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait()
        self.proc.stdout.close()

    def connect_to(self, host):
        """The harness option's value that sends https://HOST/... here."""
        return f"{host}:443:127.0.0.1:{self.port}"

    def control(self, method, path, doc=None):
        req = urllib.request.Request(f"http://127.0.0.1:{self.control_port}{path}", method=method,
                                     data=None if doc is None else json.dumps(doc).encode())
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.load(r)

    def calls(self, function=None):
        return self.control("GET", "/calls" + (f"?function={function}" if function else ""))

    def clear_calls(self):
        self.control("DELETE", "/calls")

    def uploads(self, serial=None):
        """The accepted sync uploads (of one sensor, 8 upper-case hex digits)."""
        return self.control("GET", "/uploads" + (f"?serial={serial}" if serial else ""))

    def clear_uploads(self):
        self.control("DELETE", "/uploads")

    def script(self, scripts):
        self.control("POST", "/scripts", scripts)

    def clear_scripts(self):
        self.control("DELETE", "/scripts")

    def configure(self, config):
        return self.control("POST", "/config", config)

    def state(self):
        return self.control("GET", "/state")

    def issue_challenge(self):
        return self.control("POST", "/challenges")["challenge"]

    def call(self, method, name, body=None, bearer=None, content_type="application/json",
             host="us-central1-halvora-test.functions.test", timeout=10):
        """One request as the desktop sends it: TLS to loopback, `host` as the name it checks, the
        test CA as the only trust. Returns (status, body bytes)."""
        ctx = ssl.create_default_context(cafile=self.ca)
        conn = http.client.HTTPSConnection(host, 443, context=ctx, timeout=timeout)
        port = self.port
        conn._create_connection = lambda addr, t=None, src=None: socket.create_connection(("127.0.0.1", port), t)
        headers = {"Content-Type": content_type}
        if bearer:
            headers["Authorization"] = "Bearer " + bearer
        data = body if isinstance(body, (bytes, type(None))) else json.dumps(body).encode()
        try:
            conn.request(method, "/" + name, body=data, headers=headers)
            r = conn.getresponse()
            return r.status, r.read()
        finally:
            conn.close()
