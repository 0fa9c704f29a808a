#!/usr/bin/python3
"""Self-test of the fake cloud: calls its functions over HTTPS the way the desktop does (a host name
of the cloud's form resolved to loopback, the test CA as the only trust), and checks the answers,
the scripts and the call log against the callable-function protocol as written down.
"""

import base64
import hashlib
import hmac
import http.client
import json
import os
import socket
import ssl
import time
import unittest

from fake_cloud_client import FakeCloud as Peer, test_token
import temp_folder  # noqa: E402 (fake_cloud_client puts sim/ on the path)

HOST = "us-central1-halvora-test.functions.halvora.test"
SERIAL = "F1000A2B"

cloud = None
U1, U2 = test_token(user_id="u1"), test_token(sub="u2")


def key_of(serial):
    return hashlib.sha256(b"halvora-sim-controller-key:" + serial.encode()).digest()


class FakeCloud(Peer):
    def __init__(self, config):
        # The CA goes where the test asks, here into a folder of its own.
        super().__init__(config, ca_file=os.path.join(temp_folder.make("cloud-selftest-"), "trust", "ca.pem"))
        assert os.path.exists(self.ca)

    def call(self, method, name, body=None, bearer=U1, host=HOST, **kw):
        return super().call(method, name, body, bearer=bearer, host=host, **kw)

    def callable(self, name, data, **kw):
        status, raw = self.call("POST", name, {"data": data}, **kw)
        return status, json.loads(raw)


def setUpModule():
    global cloud
    cloud = FakeCloud({"controllers": {SERIAL: {"members": ["u1"]}, "F1000B01": {"key": None, "members": ["u1"]}},
                       "sensors": {"1234": {"members": ["u1"]}, "17": {"members": []}}})


def tearDownModule():
    cloud.stop()


class Functions(unittest.TestCase):
    def setUp(self):
        cloud.control("DELETE", "/scripts")
        cloud.control("DELETE", "/calls")

    def test_authorize_answers_the_proof_for_a_member(self):
        nonce = os.urandom(16)
        status, doc = cloud.callable("authorizeQelBle", {"nonce": base64.b64encode(nonce).decode(), "serial": SERIAL})
        self.assertEqual(status, 200)
        self.assertEqual(base64.b64decode(doc["result"]["proof"]),
                         hmac.new(key_of(SERIAL), nonce, hashlib.sha256).digest()[:16])
        call = cloud.control("GET", "/calls?function=authorizeQelBle")[0]
        self.assertEqual((call["user"], call["host"], call["sni"], call["status"]), ("u1", HOST, HOST, 200))
        self.assertEqual(call["json"]["data"]["serial"], SERIAL)

    def test_authorize_refusals_carry_status_names(self):
        nonce = base64.b64encode(bytes(16)).decode()
        cases = [
            ({"nonce": nonce, "serial": SERIAL}, U2, 403, "PERMISSION_DENIED"),
            ({"nonce": nonce, "serial": "F1000B01"}, U1, 400, "FAILED_PRECONDITION"),
            ({"nonce": nonce, "serial": "f1000a2b"}, U1, 400, "INVALID_ARGUMENT"),
            ({"nonce": base64.b64encode(bytes(15)).decode(), "serial": SERIAL}, U1, 400, "INVALID_ARGUMENT"),
            ({"nonce": nonce, "serial": SERIAL}, None, 401, "UNAUTHENTICATED"),
            ({"nonce": nonce, "serial": SERIAL}, "no-dots", 401, "UNAUTHENTICATED"),
        ]
        for data, bearer, http_status, name in cases:
            with self.subTest(name=name, data=data):
                status, doc = cloud.callable("authorizeQelBle", data, bearer=bearer)
                self.assertEqual((status, doc["error"]["status"]), (http_status, name))
        status, doc = cloud.callable("authorizeQelBle", {"nonce": nonce, "serial": "F1000B01"})
        self.assertEqual(doc["error"]["message"], "Controller key not provisioned")

    def test_callable_envelope_is_checked(self):
        status, raw = cloud.call("POST", "authorizeQelBle", b"{}")
        self.assertEqual((status, json.loads(raw)["error"]["status"]), (400, "INVALID_ARGUMENT"))
        status, raw = cloud.call("POST", "authorizeQelBle", {"data": {}}, content_type="text/plain")
        self.assertEqual(status, 400)
        status, raw = cloud.call("POST", "noSuchFunction", {"data": {}})
        self.assertEqual(status, 404)

    def test_claim_with_attestation_adds_the_member_and_without_token_needs_membership(self):
        serial = "F1000C03"
        challenge = bytes.fromhex(cloud.control("POST", "/challenges")["challenge"])
        ident = {"deviceId": "HALVORA-QEL-0C03", "serial": serial}
        status, doc = cloud.callable("Lm9TxQ4c05032031", ident)
        self.assertEqual((status, doc["error"]), (403, {"message": "Press the Controller's pairing button, then try "
                                                                   "again.", "status": "PERMISSION_DENIED"}))
        mac = hmac.new(key_of(serial), b"qel-claim" + challenge + b"\x02", hashlib.sha256).digest()[:16]
        good = (mac + b"\x02").hex()
        bad = (bytes(16) + b"\x02").hex()
        status, doc = cloud.callable("Lm9TxQ4c05032031", dict(ident, claimToken=bad))
        self.assertEqual(doc["error"]["status"], "PERMISSION_DENIED")
        status, doc = cloud.callable("Lm9TxQ4c05032031", dict(ident, claimToken=good, timezone="Europe/Oslo"))
        self.assertEqual((status, doc["result"]["success"]), (200, True))
        self.assertIn("u1", cloud.control("GET", "/state")["controllers"][serial]["members"])
        status, doc = cloud.callable("Lm9TxQ4c05032031", ident)
        self.assertEqual(doc["result"], {"success": True, "deviceId": "HALVORA-QEL-0C03", "alreadyMember": True})
        status, doc = cloud.callable("Lm9TxQ4c05032031", dict(ident, deviceId="HALVORA-QEL-0c03"))
        self.assertEqual(doc["error"]["status"], "INVALID_ARGUMENT")

    def test_device_status_and_sensor_authorization(self):
        status, raw = cloud.call("GET", "HalvoraQelApi07052026/device-status?device_id=HALVORA-QEL-0A2B")
        self.assertEqual(status, 200)
        status, _ = cloud.call("GET", "HalvoraQelApi07052026/device-status?device_id=HALVORA-QEL-0A2B", bearer=U2)
        self.assertEqual(status, 403)
        status, _ = cloud.call("GET", "HalvoraQelApi07052026/device-status?device_id=HALVORA-QEL-0A2B", bearer=None)
        self.assertEqual(status, 401)
        status, doc = cloud.callable("PWZXMNBVCDSA04072031", {"halvoras": [{"serialNumber": 1234}]})
        self.assertEqual((status, doc), (200, {"result": {"authorized": [1234]}}))
        status, doc = cloud.callable("PWZXMNBVCDSA04072031", {"halvoras": [{"serialNumber": 17}]})
        self.assertEqual((status, doc["error"]["status"]), (403, "PERMISSION_DENIED"))

    def test_scripts_replace_answers_once_or_as_often_as_asked(self):
        nonce = base64.b64encode(bytes(16)).decode()
        data = {"nonce": nonce, "serial": SERIAL}
        cloud.control("POST", "/scripts", [
            {"function": "authorizeQelBle", "error": {"status": "permission_denied", "message": "m"}},
            {"function": "authorizeQelBle", "status": 500, "body": "<html>oops</html>"},
            {"function": "authorizeQelBle", "big": 70000},
            {"function": "authorizeQelBle", "status": 200, "json": {"result": {}}, "times": 2},
        ])
        status, raw = cloud.call("POST", "authorizeQelBle", {"data": data})
        self.assertEqual((status, json.loads(raw)), (200, {"error": {"status": "permission_denied", "message": "m"}}))
        self.assertEqual(cloud.call("POST", "authorizeQelBle", {"data": data}), (500, b"<html>oops</html>"))
        status, raw = cloud.call("POST", "authorizeQelBle", {"data": data})
        self.assertEqual((status, len(raw)), (200, 70000))
        self.assertIn("proof", json.loads(raw)["result"])
        for _ in range(2):
            self.assertEqual(cloud.callable("authorizeQelBle", data), (200, {"result": {}}))
        self.assertIn("proof", cloud.callable("authorizeQelBle", data)[1]["result"])
        calls = cloud.control("GET", "/calls")
        self.assertEqual([c["scripted"] for c in calls], [True] * 5 + [False])

    def test_delay_and_dropped_connection(self):
        data = {"nonce": base64.b64encode(bytes(16)).decode(), "serial": SERIAL}
        cloud.control("POST", "/scripts", [{"function": "authorizeQelBle", "drop": True},
                                           {"function": "authorizeQelBle", "delay_ms": 300}])
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError)):
            cloud.call("POST", "authorizeQelBle", {"data": data})
        started = time.monotonic()
        self.assertEqual(cloud.callable("authorizeQelBle", data)[0], 200)
        self.assertGreaterEqual(time.monotonic() - started, 0.3)
        self.assertEqual([c["status"] for c in cloud.control("GET", "/calls")], ["dropped", 200])

    def test_any_host_name_is_served_with_a_certificate_for_it(self):
        for host in ("europe-west1-other.example.test", "localhost"):
            status, _ = cloud.call("GET", "HalvoraQelApi07052026/device-status?device_id=HALVORA-QEL-0A2B", host=host)
            self.assertEqual(status, 200)
        with self.assertRaises(ssl.SSLCertVerificationError):
            ctx = ssl.create_default_context()  # the system's trust: the test CA is not in it
            with socket.create_connection(("127.0.0.1", cloud.port)) as s:
                ctx.wrap_socket(s, server_hostname=HOST)


UPLOAD = "HalvoraV1UploadSyncData08192025"
POINT_KEYS = ("air_temp", "battery_level", "bulk_ec", "cal_ec", "cal_vwc", "co2", "device_vwc", "humidity", "pore_ec",
              "raw_ec", "raw_vwc", "seconds_in_past", "soil_temp", "vpd")


def cloud_point(age, order=POINT_KEYS, **values):
    """One point as text, keys in ascending order (or `order`), absent values null."""
    values["seconds_in_past"] = age
    return "{" + ",".join(f'"{k}":{json.dumps(values.get(k))}' for k in order) + "}"


def upload_body(points, serial='"A1000001"', location='"desktop-ble-sync"', up_time="0", order=None):
    parts = {"location": location, "points": "[" + ",".join(points) + "]", "serialNumber": serial, "upTime": up_time}
    keys = order or sorted(parts)
    return ('{"data":{' + ",".join(f'"{k}":{parts[k]}' for k in keys) + "}}").encode()


class Upload(unittest.TestCase):
    def setUp(self):
        cloud.control("DELETE", "/scripts")
        cloud.control("DELETE", "/calls")
        cloud.control("DELETE", "/uploads")

    def test_upload_with_sorted_keys_is_stored(self):
        body = upload_body([cloud_point(0, air_temp=21.0, cal_vwc=300.0, co2=300.0), cloud_point(900, vpd=0.85)])
        status, raw = cloud.call("POST", UPLOAD, body)
        self.assertEqual((status, json.loads(raw)), (200, {"result": {"success": True, "stored": 2}}))
        uploads = cloud.control("GET", "/uploads?serial=A1000001")
        self.assertEqual([(u["user"], u["serialNumber"], [p["seconds_in_past"] for p in u["points"]])
                          for u in uploads], [("u1", "A1000001", [0, 900])])
        self.assertEqual(uploads[0]["points"][0]["cal_vwc"], 300.0)

    def test_bodies_the_desktop_must_not_send_are_refused(self):
        reordered = ("seconds_in_past",) + tuple(k for k in POINT_KEYS if k != "seconds_in_past")
        cases = [
            ("data keys unsorted", upload_body([cloud_point(0)], order=["serialNumber", "location", "points", "upTime"])),
            ("point keys unsorted", upload_body([cloud_point(0, order=reordered)])),
            ("location", upload_body([cloud_point(0)], location='"desktop"')),
            ("serial as a number", upload_body([cloud_point(0)], serial="2701131777")),
            ("serial in small letters", upload_body([cloud_point(0)], serial='"a1000001"')),
            ("up-time not 0", upload_body([cloud_point(0)], up_time="5400")),
            ("up-time 0.0", upload_body([cloud_point(0)], up_time="0.0")),
            ("two points in one second", upload_body([cloud_point(5), cloud_point(5)])),
            ("fractional age", upload_body([cloud_point(1.5)])),
            ("a point without co2", upload_body([cloud_point(0, order=tuple(k for k in POINT_KEYS if k != "co2"))])),
        ]
        for name, body in cases:
            with self.subTest(name):
                status, raw = cloud.call("POST", UPLOAD, body)
                self.assertEqual((status, json.loads(raw)["error"]["status"]), (400, "INVALID_ARGUMENT"), raw)
        self.assertEqual(cloud.call("POST", UPLOAD, upload_body([cloud_point(0)]), bearer=None)[0], 401)
        status, raw = cloud.call("POST", UPLOAD, upload_body([cloud_point(0)], serial='"00000011"'))
        self.assertEqual((status, json.loads(raw)["error"]["status"]), (403, "PERMISSION_DENIED"),
                         "sensor 17 is configured without this user")
        self.assertEqual(cloud.control("GET", "/uploads"), [])

    def test_scripted_answers(self):
        cloud.control("POST", "/scripts", [
            {"function": UPLOAD, "error": {"message": "denied"}},
            {"function": UPLOAD, "error": "plain text"},
            {"function": UPLOAD, "status": 500, "json": {}},
            {"function": UPLOAD, "body": "<html>upstream error</html>", "status": 502},
        ])
        body = upload_body([cloud_point(0)])
        self.assertEqual(cloud.call("POST", UPLOAD, body), (200, b'{"error": {"message": "denied"}}'))
        self.assertEqual(cloud.call("POST", UPLOAD, body), (200, b'{"error": "plain text"}'))
        self.assertEqual(cloud.call("POST", UPLOAD, body), (500, b"{}"))
        self.assertEqual(cloud.call("POST", UPLOAD, body), (502, b"<html>upstream error</html>"))
        self.assertEqual([c["status"] for c in cloud.control("GET", "/calls?function=" + UPLOAD)], [200, 200, 500, 502])


if __name__ == "__main__":
    unittest.main(verbosity=2)
