#!/usr/bin/python3
"""Self-test of the fake Edge's bulk ingest: posts batches over plain HTTP (--plain) and HTTPS the way
the desktop's sensor sync does, with bodies written out by hand from the reading format, and checks
the checks, the upsert per (serial_number, time), the per-batch scripts, the call log and the rows."""

import http.client
import json
import os
import ssl
import subprocess
import sys
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import temp_folder  # noqa: E402
SCRIPT = os.path.join(HERE, "fake_edge.py")
NUMBER_KEYS = ("air_temp", "humidity", "vpd", "cal_vwc", "cal_ec", "soil_vwc", "bulk_ec", "pore_ec", "soil_temp",
               "battery_level", "raw_vwc", "raw_ec", "rssi", "snr", "co2")


class Edge:
    def __init__(self, *args):
        self.dir = temp_folder.make("ingest-selftest-")
        self.proc = subprocess.Popen(["/usr/bin/python3", SCRIPT, "--cert-dir", self.dir, *args],
                                     stdout=subprocess.PIPE, text=True)
        fields = dict(f.split("=", 1) for f in self.proc.stdout.readline().split()[2:])
        self.port, self.cert = int(fields["port"]), fields["cert"]
        self.plain = "--plain" in args

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        self.proc.stdout.close()

    def request(self, method, path, body=None, headers=None):
        if self.plain:
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=20)
        else:
            ctx = ssl.create_default_context(cafile=self.cert)
            conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=ctx, timeout=20)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            r = conn.getresponse()
            return r.status, r.read()
        finally:
            conn.close()

    def json(self, method, path, doc=None):
        status, raw = self.request(method, path, None if doc is None else json.dumps(doc).encode())
        assert status == 200, (status, raw)
        return json.loads(raw)


def reading(serial, time, values=None, order=None):
    """One reading object as text, keys in their fixed order (or `order`), floats with ".0"."""
    values = values or {}
    parts = {"serial_number": str(serial), "time": json.dumps(time), "source": '"ble-desktop"'}
    for k in NUMBER_KEYS:
        v = values.get(k)
        parts[k] = "null" if v is None else (v if isinstance(v, str) else repr(float(v)))
    keys = order or ["serial_number", "time", "source", *NUMBER_KEYS]
    return "{" + ",".join(f'"{k}":{parts[k]}' for k in keys) + "}"


def body(*readings):
    return ('{"readings":[' + ",".join(readings) + "]}").encode()


HEADERS = {"Authorization": "Bearer t", "Content-Type": "application/json"}


def post(edge, payload, query="serialNumbers=2701131777", headers=HEADERS):
    return edge.request("POST", "/api/v1/data/bulk" + (f"?{query}" if query is not None else ""), payload, headers)


S = 2701131777  # 0xA1000001
GOOD = reading(S, "2025-08-19T10:15:00Z", {"air_temp": 21, "vpd": 0.85, "cal_vwc": 300, "co2": 300})

edge = None


def setUpModule():
    global edge
    edge = Edge("--plain")


def tearDownModule():
    edge.stop()


class Ingest(unittest.TestCase):
    def setUp(self):
        for path in ("/_sim/ingest", "/_sim/ingest/calls", "/ingest/rows"):
            edge.request("DELETE", path)

    def rows(self, serial=None):
        return edge.json("GET", "/ingest/rows" + (f"?serialNumber={serial}" if serial else ""))

    def test_batch_is_stored_once_per_serial_and_time_and_counts_as_an_upsert(self):
        batch = body(GOOD, reading(S, "2025-08-19T10:00:00Z"),
                     reading(17, "2025-08-19T10:15:00.250Z", {"humidity": 55}))
        status, raw = post(edge, batch, "serialNumbers=17%2C2701131777")
        self.assertEqual((status, json.loads(raw)), (200, {"success": True, "count": 3}))
        status, raw = post(edge, batch, "serialNumbers=17%2C2701131777")
        self.assertEqual(json.loads(raw)["count"], 3, "a batch sent again still counts whole")
        got = self.rows()
        self.assertEqual((got["count"], got["inserted"], got["updated"]), (3, 3, 3))
        self.assertEqual([r["time"] for r in got["rows"]],
                         ["2025-08-19T10:15:00.250Z", "2025-08-19T10:15:00Z", "2025-08-19T10:00:00Z"], "newest first")
        self.assertEqual(self.rows(S)["count"], 2)
        first = self.rows(S)["rows"][0]
        self.assertEqual((first["air_temp"], first["vpd"], first["soil_vwc"]), (21.0, 0.85, None))
        calls = edge.json("GET", "/_sim/ingest/calls")
        self.assertEqual([(c["batch"], c["readings"], c["serials"], c["status"]) for c in calls],
                         [(1, 3, [17, S], 200), (2, 3, [17, S], 200)])

    def test_requests_the_desktop_must_not_send_are_refused_and_not_stored(self):
        ordered = ["time", "serial_number", "source", *NUMBER_KEYS]
        cases = [
            ("no bearer", body(GOOD), "serialNumbers=2701131777", {"Content-Type": "application/json"}, 401),
            ("blank bearer", body(GOOD), "serialNumbers=2701131777",
             {"Authorization": "Bearer  ", "Content-Type": "application/json"}, 401),
            ("no query", body(GOOD), None, HEADERS, 400),
            ("literal comma", body(GOOD, reading(17, "2025-08-19T10:15:00Z")), "serialNumbers=17,2701131777",
             HEADERS, 400),
            ("not sorted as text", body(GOOD, reading(17, "2025-08-19T10:15:00Z")), "serialNumbers=2701131777%2C17",
             HEADERS, 400),
            ("key order", body(reading(S, "2025-08-19T10:15:00Z", order=ordered)), "serialNumbers=2701131777",
             HEADERS, 400),
            ("integral without .0", body(reading(S, "2025-08-19T10:15:00Z", {"air_temp": "21"})),
             "serialNumbers=2701131777", HEADERS, 400),
            ("trailing zero", body(reading(S, "2025-08-19T10:15:00Z", {"vpd": "0.850"})),
             "serialNumbers=2701131777", HEADERS, 400),
            ("offset time", body(reading(S, "2025-08-19T10:15:00+00:00")), "serialNumbers=2701131777", HEADERS, 400),
            ("six digits for milliseconds", body(reading(S, "2025-08-19T10:15:00.250000Z")),
             "serialNumbers=2701131777", HEADERS, 400),
            ("not readings", b'{"data":[]}', "serialNumbers=2701131777", HEADERS, 400),
            ("text/plain", body(GOOD), "serialNumbers=2701131777",
             {"Authorization": "Bearer t", "Content-Type": "text/plain"}, 400),
        ]
        for name, payload, query, headers, want in cases:
            with self.subTest(name):
                status, raw = post(edge, payload, query, headers)
                self.assertEqual(status, want, raw)
                self.assertIn("error", json.loads(raw))
        self.assertEqual(self.rows()["count"], 0)
        # Fractions of 6 and 9 digits and numbers in exponent form are fine where they are needed.
        ok = body(reading(S, "2025-08-19T10:15:00.000001500Z", {"vpd": "1e-05"}),
                  reading(S, "2025-08-19T10:15:00.123456Z"))
        self.assertEqual(post(edge, ok)[0], 200)

    def test_token_option_accepts_only_that_token(self):
        e = Edge("--ingest-token", "secret")
        try:
            self.assertEqual(post(e, body(GOOD))[0], 401)
            ok = post(e, body(GOOD), headers={"Authorization": "Bearer secret", "Content-Type": "application/json"})
            self.assertEqual(ok[0], 200, "and over HTTPS")
        finally:
            e.stop()

    def test_per_batch_scripts(self):
        scripts = [{"batch": 2, "status": 503, "body": "busy"}, {"batch": 3, "count": 999},
                   {"batch": 4, "success": "true"}, {"batch": 5, "count_float": True},
                   {"batch": 6, "drop": True}, {"batch": 7, "drop": True, "store": True}, {"batch": 8, "delay_ms": 50}]
        self.assertEqual(edge.request("POST", "/_sim/ingest", json.dumps(scripts).encode())[0], 200)
        answers = []
        for i in range(1, 9):
            try:
                answers.append(post(edge, body(reading(S, f"2025-08-19T10:{i:02d}:00Z"),
                                               reading(S, f"2025-08-19T11:{i:02d}:00Z"))))
            except (http.client.HTTPException, OSError) as e:
                answers.append(type(e).__name__)
        self.assertEqual(answers[0], (200, b'{"success": true, "count": 2}'))
        self.assertEqual(answers[1], (503, b"busy"))
        self.assertEqual(json.loads(answers[2][1])["count"], 999)
        self.assertEqual(json.loads(answers[3][1])["success"], "true")
        self.assertIn(b'"count": 2.0', answers[4][1])
        self.assertIsInstance(answers[5], str, "the connection was dropped")
        self.assertIsInstance(answers[6], str)
        self.assertEqual(answers[7][0], 200)
        stored = sorted(int(r["time"][14:16]) for r in self.rows()["rows"] if r["time"][11:13] == "10")
        self.assertEqual(stored, [1, 3, 4, 5, 7, 8], "503 and a plain drop store nothing; 'store' does")
        calls = edge.json("GET", "/_sim/ingest/calls")
        self.assertEqual([c["status"] for c in calls], [200, 503, 200, 200, 200, "dropped", "dropped", 200])

    def test_held_batch_waits_for_release(self):
        edge.request("POST", "/_sim/ingest", json.dumps({"batch": 1, "hold": True}).encode())
        result = []
        t = threading.Thread(target=lambda: result.append(post(edge, body(GOOD))))
        t.start()
        deadline = 600
        while [c["status"] for c in edge.json("GET", "/_sim/ingest/calls")] != ["held"]:
            deadline -= 1
            self.assertGreater(deadline, 0)
            threading.Event().wait(0.05)
        self.assertEqual(self.rows()["count"], 0)
        edge.request("POST", "/_sim/ingest/release")
        t.join(20)
        self.assertEqual(result[0][0], 200)
        self.assertEqual(self.rows()["count"], 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
