#!/usr/bin/python3
"""Self-test of the fake Edge's maintenance-check functions: calls them over HTTPS as the desktop
does and checks their answers, options, scripts and call log."""

import http.client
import json
import os
import ssl
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import temp_folder  # noqa: E402
SCRIPT = os.path.join(HERE, "fake_edge.py")
ANON = "fake-anon-key.abc_DEF-123~"


class Edge:
    def __init__(self, *args):
        self.dir = temp_folder.make("edge-functions-selftest-")
        self.proc = subprocess.Popen(["/usr/bin/python3", SCRIPT, "--cert-dir", self.dir, *args],
                                     stdout=subprocess.PIPE, text=True)
        fields = dict(f.split("=", 1) for f in self.proc.stdout.readline().split()[2:])
        self.port, self.cert = int(fields["port"]), fields["cert"]

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        self.proc.stdout.close()

    def request(self, method, path, body=None, headers=None):
        ctx = ssl.create_default_context(cafile=self.cert)  # the self-signed certificate is its own anchor
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=ctx, timeout=10)
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        raw = r.read()
        conn.close()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, raw

    def controller_check(self, headers=None, body=None):
        h = {"Authorization": "Bearer t", "apikey": ANON, "Content-Type": "application/json"}
        h.update(headers or {})
        return self.request("POST", "/functions/v1/qel-native-authorize",
                            body if body is not None else b'{"deviceId":"HALVORA-QEL-0A2B","serial":"F1000A2B"}', h)

    def sensor_check(self, serial=1234, headers=None):
        h = {"Authorization": "Bearer t", "apikey": ANON, "x-halvora-scope": "timescale:ingest",
             "x-original-method": "POST", "x-original-uri": f"/api/v1/data/bulk?serialNumbers={serial}"}
        h.update(headers or {})
        return self.request("POST", "/functions/v1/timescale-authorize", None, h)


edge = None


def setUpModule():
    global edge
    edge = Edge()


def tearDownModule():
    edge.stop()


class Functions(unittest.TestCase):
    def setUp(self):
        edge.request("DELETE", "/_sim/functions")
        edge.request("DELETE", "/_sim/functions/calls")

    def test_controller_check_allows_a_signed_in_request_and_logs_it(self):
        status, _, body = edge.controller_check()
        self.assertEqual((status, body), (204, b""))
        calls = json.loads(edge.request("GET", "/_sim/functions/calls")[2])
        self.assertEqual(len(calls), 1)
        self.assertEqual(calls[0]["function"], "qel-native-authorize")
        self.assertEqual(calls[0]["headers"]["apikey"], ANON)
        self.assertEqual(json.loads(calls[0]["body"]), {"deviceId": "HALVORA-QEL-0A2B", "serial": "F1000A2B"})

    def test_controller_check_refusals(self):
        cases = [({"apikey": "other"}, None, 401), ({"Authorization": "Basic x"}, None, 401),
                 ({}, b"not json", 400), ({}, b'{"deviceId":"x"}', 400)]
        for headers, body, status in cases:
            with self.subTest(headers=headers, body=body):
                self.assertEqual(edge.controller_check(headers, body)[0], status)

    def test_sensor_check_lists_the_asked_serials_by_default(self):
        status, headers, _ = edge.sensor_check(1234)
        self.assertEqual((status, headers["x-halvora-authorized-serials"]), (204, "1234"))
        status, _, _ = edge.sensor_check(1234, {"x-halvora-scope": "other"})
        self.assertEqual(status, 400)
        call = json.loads(edge.request("GET", "/_sim/functions/calls")[2])[0]
        self.assertEqual(call["headers"]["x-original-uri"], "/api/v1/data/bulk?serialNumbers=1234")

    def test_scripts_set_status_body_and_headers(self):
        scripts = [{"function": "qel-native-authorize", "status": 200, "body": "{}"},
                   {"function": "timescale-authorize", "headers": {"x-halvora-authorized-serials": "17, 42 , 1234"},
                    "times": 2},
                   {"function": "timescale-authorize", "status": 500, "body": "boom"}]
        self.assertEqual(edge.request("POST", "/_sim/functions", json.dumps(scripts).encode())[0], 200)
        self.assertEqual(edge.controller_check()[:3:2], (200, b"{}"))
        self.assertEqual(edge.controller_check()[0], 204)
        for serial in (17, 123):
            status, headers, _ = edge.sensor_check(serial)
            self.assertEqual((status, headers["x-halvora-authorized-serials"]), (204, "17, 42 , 1234"))
        self.assertEqual(edge.sensor_check()[::2], (500, b"boom"))
        bad = edge.request("POST", "/_sim/functions", b'{"function":"nope"}')
        self.assertEqual(bad[0], 400)


class Options(unittest.TestCase):
    def test_fixed_answers_from_the_command_line(self):
        e = Edge("--qel-authorize-status", "403", "--timescale-authorized-serials", "17, 42 , 1234")
        try:
            self.assertEqual(e.controller_check()[0], 403)
            status, headers, _ = e.sensor_check(99)
            self.assertEqual((status, headers["x-halvora-authorized-serials"]), (204, "17, 42 , 1234"))
        finally:
            e.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
