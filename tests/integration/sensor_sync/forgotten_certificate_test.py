#!/usr/bin/python3
"""A sync to an Edge whose certificate was forgotten after it was chosen, through halvora-invoke as the
web interface drives it: the fake Edge (sim/edge, --require-session) is trusted, signed in to, saved as
"Greenhouse A" and chosen for sensor data; then its certificate is forgotten.
- Forgotten by another process that writes the pin store (the session is not known there): the sync
  downloads the sensor's log and says in words that the Edge's certificate is no longer trusted and that
  the readings wait on this computer; the Edge receives nothing, the readings stay in their manifest and
  the sensor keeps its log. Once the certificate is confirmed again, the next sync saves every reading
  and clears the log.
- Forgotten in the program ("Forget certificate"): the session issued under that certificate is over.
  The sync says so before anything is downloaded, also after the certificate is confirmed again, and
  sends nothing; after a new sign-in it saves every reading and clears the log.

usage: forgotten_certificate_test.py HALVORA_INVOKE
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import sign_in_sync_test as flow  # noqa: E402

SERIAL = flow.SERIAL
POINTS = 30
WORDS = ("sensor data downloaded but storage write failed: the certificate of Edge Greenhouse A is no longer "
         "trusted on this computer. The readings wait, kept on this computer, until its certificate is confirmed again")


class ForgottenCertificate(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="forgotten-certificate-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.edge = flow.FakeEdge(os.path.join(self.dir, "edge"))
        self.addCleanup(self.edge.stop)
        sensor = {"kind": "sensor", "address": flow.ADDRESS, "name": "Halvora sensor",
                  "advert": {"serial": hex(SERIAL), "firmware_major": 4, "firmware_minor": 1, "firmware_patch": 2},
                  "history": {"points": POINTS, "interval_s": 900}}
        self.session = flow.Session(self.dir, [sensor])
        self.addCleanup(self.session.close)

    def manifests(self):
        folder = os.path.join(self.dir, "data", "app.halvora.desktop", "pending-ble-sync")
        found = []
        for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
            with open(os.path.join(folder, name)) as f:
                found.append(json.load(f))
        return found

    def trust(self):
        ok, answer = self.session.run("trust_edge_certificate", {"endpoint": self.edge.origin,
                                                                 "fingerprint": self.edge.fingerprint})
        self.assertTrue(ok, answer)

    def signed_in_and_chosen(self):
        """Trusted, connected, signed in, saved and chosen for sensor data: the connection and the token."""
        s, edge = self.session, self.edge
        self.trust()
        ok, connection = s.run("connect_to_edge", {"endpoint": edge.origin})
        self.assertTrue(ok, connection)
        status, signed_in = flow.sign_in(s, connection, flow.ADMIN, flow.PASSWORD)
        self.assertEqual(status, 200, signed_in)
        token = signed_in["access_token"]
        ok, answer = s.run("edge_servers_write", {"doc": {"version": 1, "activeId": "a", "servers": [
            {"id": "a", "name": "Greenhouse A", "origin": edge.origin}]}})
        self.assertTrue(ok, answer)
        ok, answer = s.run("set_storage_target", {"timescaleApiUrl": connection["timescaleApiUrl"],
                                                  "supabaseUrl": connection["supabaseUrl"],
                                                  "supabaseAnonKey": connection["anonKey"]})
        self.assertTrue(ok, answer)
        return connection, token

    def saved(self, token):
        s, edge = self.session, self.edge
        ok, answer = s.run("ble_sync_device", {"serialNumber": SERIAL, "accessToken": token})
        self.assertTrue(ok, f"{answer}\n{s.log()}")
        self.assertEqual((answer["pointsPersisted"], answer["logsCleared"]), (POINTS, True))
        self.assertEqual(edge.get(f"/ingest/rows?serialNumber={SERIAL}")["count"], POINTS)
        self.assertEqual(self.manifests(), [])
        self.assertNotIn(token, s.log())

    def test_readings_wait_on_this_computer_until_the_certificate_is_confirmed_again(self):
        s, edge = self.session, self.edge
        connection, token = self.signed_in_and_chosen()
        # Another process forgets it: the pin store is the file both read.
        data = os.path.join(self.dir, "data")
        env = dict(os.environ, XDG_DATA_HOME=data, HOME=os.path.join(self.dir, "home"))
        env.pop("HALVORA_SENTRY_DSN", None)
        forgot = subprocess.run([flow.INVOKE, "edge_forget_certificate", json.dumps({"origin": edge.origin})],
                                env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual((forgot.returncode, forgot.stdout.strip()), (0, "null"), forgot.stderr)
        ok, where = s.run("get_storage_target", {})
        self.assertEqual((where["origin"], where["certificateTrusted"]), (edge.origin, False))

        # The sync says so in words, and nothing reaches the Edge.
        ok, answer = s.run("ble_sync_device", {"serialNumber": SERIAL, "accessToken": token})
        self.assertEqual((ok, answer), (False, WORDS), s.log())
        self.assertEqual(edge.get("/_sim/ingest/calls"), [])
        self.assertEqual(edge.get("/ingest/rows")["count"], 0)
        # The readings downloaded are kept, waiting, and the sensor keeps its log.
        kept = self.manifests()
        self.assertEqual(len(kept), 1, kept)
        self.assertEqual((kept[0]["persistence"], len(kept[0]["readings"])), ("pending", POINTS))

        # Confirmed again: the next sync saves every reading once and clears the log.
        self.trust()
        ok, where = s.run("get_storage_target", {})
        self.assertEqual(where["certificateTrusted"], True)
        self.saved(token)

    def test_a_session_issued_under_a_forgotten_certificate_is_over_until_the_next_sign_in(self):
        s, edge = self.session, self.edge
        connection, token = self.signed_in_and_chosen()
        ok, answer = s.run("edge_forget_certificate", {"origin": edge.origin})
        self.assertTrue(ok, answer)
        over = ("Readings go to Edge Greenhouse A; your session was issued under a certificate of Edge Greenhouse A "
                "that is no longer confirmed on this computer. Sign in to Edge Greenhouse A again to sync.")
        # Before anything is downloaded, and also once the certificate is confirmed again.
        for confirmed in (False, True):
            if confirmed:
                self.trust()
            ok, answer = s.run("ble_sync_device", {"serialNumber": SERIAL, "accessToken": token})
            self.assertEqual((ok, answer.get("message") if isinstance(answer, dict) else answer), (False, over), s.log())
            self.assertEqual(self.manifests(), [])
            self.assertEqual(edge.get("/_sim/ingest/calls"), [])
        # A new sign-in: the sync saves every reading and clears the log.
        status, signed_in = flow.sign_in(s, connection, flow.ADMIN, flow.PASSWORD)
        self.assertEqual(status, 200, signed_in)
        self.saved(signed_in["access_token"])
        self.assertNotIn(token, s.log())


if __name__ == "__main__":
    flow.INVOKE = sys.argv.pop(1)
    unittest.main()
