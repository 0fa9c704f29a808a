#!/usr/bin/python3
"""Self-test of the fake Edge's password sign-in: the session it answers, its refusals in the
authentication service's forms, and (with --require-session) that the bulk ingest and the maintenance
functions take the tokens it issued and no other, nor one whose time ran out."""

import base64
import http.client
import json
import os
import ssl
import subprocess
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "fake_edge.py")
ANON = "fake-anon-key.abc_DEF-123~"
ADMIN = "admin@halvora-edge.local"
SIGN_IN = "/auth/v1/token?grant_type=password"


class Edge:
    def __init__(self, *args):
        self.dir = tempfile.mkdtemp(prefix="auth-selftest-")
        self.proc = subprocess.Popen(["/usr/bin/python3", SCRIPT, "--cert-dir", self.dir, *args],
                                     stdout=subprocess.PIPE, text=True)
        fields = dict(f.split("=", 1) for f in self.proc.stdout.readline().split()[2:])
        self.port, self.cert = int(fields["port"]), fields["cert"]

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        self.proc.stdout.close()
        for name in os.listdir(self.dir):
            os.remove(os.path.join(self.dir, name))
        os.rmdir(self.dir)

    def request(self, method, path, body=None, headers=None):
        ctx = ssl.create_default_context(cafile=self.cert)
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=ctx, timeout=20)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            r = conn.getresponse()
            raw = r.read()
            return r.status, (json.loads(raw) if raw[:1] in (b"{", b"[") else raw)
        finally:
            conn.close()

    def sign_in(self, email=ADMIN, password="edge-admin-password", apikey=ANON, path=SIGN_IN, method="POST"):
        headers = {"Content-Type": "application/json"}
        if apikey is not None:
            headers["apikey"] = apikey
        return self.request(method, path, json.dumps({"email": email, "password": password}).encode(), headers)

    def ingest(self, token):
        body = ('{"readings":[{"serial_number":2701131777,"time":"2025-08-19T10:15:00Z","source":"ble-desktop",'
                + ",".join('"%s":null' % k for k in ("air_temp", "humidity", "vpd", "cal_vwc", "cal_ec", "soil_vwc",
                                                     "bulk_ec", "pore_ec", "soil_temp", "battery_level", "raw_vwc",
                                                     "raw_ec", "rssi", "snr", "co2")) + "}]}").encode()
        return self.request("POST", "/api/v1/data/bulk?serialNumbers=2701131777", body,
                            {"Authorization": "Bearer " + token, "Content-Type": "application/json"})

    def authorize(self, token):
        return self.request("POST", "/functions/v1/qel-native-authorize",
                            json.dumps({"deviceId": "HALVORA-QEL-0001", "serial": "F1000001"}).encode(),
                            {"Authorization": "Bearer " + token, "apikey": ANON, "Content-Type": "application/json"})


def claims(token):
    payload = token.split(".")[1]
    return json.loads(base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4)))


class SignIn(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.edge = Edge("--require-session", "--account", ADMIN + ":edge-admin-password",
                        "--account", "grower@example.org:pa:ss word")

    @classmethod
    def tearDownClass(cls):
        cls.edge.stop()

    def test_a_session_for_the_account_that_the_ingest_and_functions_accept(self):
        before = int(time.time())
        status, answer = self.edge.sign_in(email="Admin@Halvora-Edge.Local")
        self.assertEqual(status, 200, answer)
        self.assertEqual(list(answer), ["access_token", "token_type", "expires_in", "expires_at", "refresh_token", "user"])
        self.assertEqual((answer["token_type"], answer["expires_in"]), ("bearer", 3600))
        self.assertGreaterEqual(answer["expires_at"], before + 3600)
        self.assertEqual(answer["user"]["email"], ADMIN)
        c = claims(answer["access_token"])
        self.assertEqual((c["email"], c["exp"], c["sub"]), (ADMIN, answer["expires_at"], answer["user"]["id"]))

        self.assertEqual(self.edge.ingest(answer["access_token"]), (200, {"success": True, "count": 1}))
        self.assertEqual(self.edge.authorize(answer["access_token"])[0], 204)
        # Every sign-in is a session of its own, also within one second.
        self.assertNotEqual(self.edge.sign_in()[1]["access_token"], self.edge.sign_in()[1]["access_token"])
        # A password with a colon and a space is the account's as given.
        self.assertEqual(self.edge.sign_in(email="grower@example.org", password="pa:ss word")[0], 200)

    def test_refusals(self):
        cases = [
            ("wrong password", {"password": "nope"}, 400, {"error": "invalid_grant", "error_description": "Invalid login credentials"}),
            ("unknown account", {"email": "who@example.org"}, 400, {"error": "invalid_grant", "error_description": "Invalid login credentials"}),
            ("no public key", {"apikey": None}, 401, {"message": "No API key found in request"}),
            ("another key", {"apikey": "other"}, 401, {"message": "Invalid authentication credentials"}),
            ("refresh grant", {"path": "/auth/v1/token?grant_type=refresh_token"}, 400, None),
            ("GET", {"method": "GET"}, 405, None),
        ]
        for name, change, status, body in cases:
            with self.subTest(name):
                got_status, got = self.edge.sign_in(**change)
                self.assertEqual(got_status, status, got)
                if body is not None:
                    self.assertEqual(got, body)
        status, got = self.edge.request("POST", SIGN_IN, b"not json", {"apikey": ANON})
        self.assertEqual((status, got["error"]), (400, "invalid_request"))
        # The call log names who tried; no password is kept.
        status, calls = self.edge.request("GET", "/_sim/auth/calls")
        self.assertIn({"path": "/auth/v1/token", "grant_type": "password", "apikey": ANON, "authorization": None,
                       "email": ADMIN, "status": 400}, calls)
        self.assertNotIn("nope", json.dumps(calls))

    def test_the_user_of_a_token_issued_here(self):
        status, answer = self.edge.sign_in()
        token = answer["access_token"]
        user = lambda t, **h: self.edge.request("GET", "/auth/v1/user", None,
                                                dict({"apikey": ANON, "Authorization": "Bearer " + t}, **h))
        self.assertEqual(user(token), (200, {"id": answer["user"]["id"], "aud": "authenticated",
                                             "role": "authenticated", "email": ADMIN}))
        self.assertEqual(self.edge.request("GET", "/auth/v1/user", None, {"apikey": ANON, "Authorization": "bEARER " + token})[0],
                         200)
        for name, got in [("another token", user("t")), ("no bearer", self.edge.request("GET", "/auth/v1/user", None, {"apikey": ANON}))]:
            with self.subTest(name):
                self.assertEqual(got, (401, {"msg": "invalid JWT: not issued by this Edge"}))
        self.assertEqual(user(token, apikey="other")[0], 401)
        self.assertEqual(self.edge.request("POST", "/auth/v1/user", b"", {"apikey": ANON})[0], 405)
        status, calls = self.edge.request("GET", "/_sim/auth/calls")
        self.assertIn({"path": "/auth/v1/user", "grant_type": None, "apikey": ANON, "authorization": "Bearer t",
                       "email": None, "status": 401}, calls)

    def test_forgotten_sessions_are_refused(self):
        edge = Edge("--require-session")
        try:
            token = edge.sign_in()[1]["access_token"]
            self.assertEqual(edge.ingest(token)[0], 200)
            self.assertEqual(edge.request("DELETE", "/_sim/auth/sessions")[0], 200)
            self.assertEqual(edge.ingest(token), (401, {"error": "invalid JWT: not issued by this Edge"}))
            self.assertEqual(edge.ingest(edge.sign_in()[1]["access_token"])[0], 200)
        finally:
            edge.stop()

    def test_tokens_not_issued_here_are_refused(self):
        self.assertEqual(self.edge.ingest("t"), (401, {"error": "invalid JWT: not issued by this Edge"}))
        self.assertEqual(self.edge.authorize("t")[0], 401)


class Expired(unittest.TestCase):
    def test_a_token_whose_time_ran_out_is_refused(self):
        edge = Edge("--require-session", "--token-lifetime", "0")
        try:
            status, answer = edge.sign_in()
            self.assertEqual((status, answer["expires_in"]), (200, 0))
            self.assertEqual(edge.ingest(answer["access_token"]), (401, {"error": "invalid JWT: token is expired"}))
        finally:
            edge.stop()

    def test_without_require_session_any_token_still_passes(self):
        edge = Edge()
        try:
            self.assertEqual(edge.ingest("t")[0], 200)
        finally:
            edge.stop()


if __name__ == "__main__":
    unittest.main()
