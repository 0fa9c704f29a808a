#!/usr/bin/python3
"""The Edge readings go to is reinstalled while the program runs, through halvora-invoke as the web
interface drives it: the fake Edge (sim/edge, --require-session) is trusted, signed in to, saved as
"Greenhouse A" and chosen for sensor data; then it makes a new key and certificate on the same port
(POST /_sim/certificate). Every request to it that meets the new certificate fails with one set of words
that name the Edge, say its certificate changed and that nothing was sent, and where to confirm it, never
the TLS library's: the maintenance checks (sensor and controller), the erase, the reset, the firmware
update and the sync, which keeps the readings it downloaded. Once a request met it, Erase log and Reset
sensor say so before they ask anything. get_storage_target says the certificate
changed once a request met it, and no longer once the new certificate is confirmed. The session was
issued under the old certificate: it goes nowhere, and the sync says to sign in again, before it asks
anything; after a new sign-in the same sync saves every kept reading.

usage: changed_certificate_test.py HALVORA_INVOKE
"""

import base64
import json
import os
import re
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import sign_in_sync_test as flow  # noqa: E402
from session_destination_test import CONTROLLER, Session  # noqa: E402

SERIAL = flow.SERIAL
POINTS = 30
NAME = "Greenhouse A"
WORDS = (f"The certificate of Edge {NAME} changed since it was confirmed on this computer, so nothing was sent to "
         "it. If the Edge was reinstalled or replaced, confirm its new certificate with Check connection on its card "
         "in Saved Edge servers.")
TLS_WORDS = re.compile(r"TLS|SSL|handshake|pin\b|verify|peer certificate", re.IGNORECASE)
# A sensor image as far as the command reads it before it asks the Edge: the header tag, then bytes.
IMAGE = base64.b64encode(bytes([0xEB, 0x17, 0xA6, 0x03]) + bytes(60)).decode()


class ChangedCertificate(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="changed-certificate-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.edge = flow.FakeEdge(os.path.join(self.dir, "edge"))
        self.addCleanup(self.edge.stop)
        sensor = {"kind": "sensor", "address": flow.ADDRESS, "name": "Halvora sensor",
                  "advert": {"serial": hex(SERIAL), "firmware_major": 4, "firmware_minor": 1, "firmware_patch": 2},
                  "history": {"points": POINTS, "interval_s": 900}}
        self.session = Session(self.dir, [sensor])
        self.addCleanup(self.session.close)

    def manifests(self):
        folder = os.path.join(self.dir, "data", "app.halvora.desktop", "pending-ble-sync")
        found = []
        for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
            with open(os.path.join(folder, name)) as f:
                found.append(json.load(f))
        return found

    def where(self):
        ok, where = self.session.run("get_storage_target", {})
        self.assertTrue(ok, where)
        return where["certificateTrusted"], where["certificateChanged"]

    def test_every_request_to_the_reinstalled_edge_says_so_and_the_same_sync_saves_the_readings(self):
        s, edge = self.session, self.edge
        ok, answer = s.run("trust_edge_certificate", {"endpoint": edge.origin, "fingerprint": edge.fingerprint})
        self.assertTrue(ok, answer)
        ok, connection = s.run("connect_to_edge", {"endpoint": edge.origin})
        self.assertTrue(ok, connection)
        status, signed_in = flow.sign_in(s, connection, flow.ADMIN, flow.PASSWORD)
        self.assertEqual(status, 200, signed_in)
        token = signed_in["access_token"]
        ok, answer = s.run("edge_servers_write", {"doc": {"version": 1, "activeId": "a", "servers": [
            {"id": "a", "name": NAME, "origin": edge.origin}]}})
        self.assertTrue(ok, answer)
        ok, answer = s.run("set_storage_target", {"timescaleApiUrl": connection["timescaleApiUrl"],
                                                  "supabaseUrl": connection["supabaseUrl"],
                                                  "supabaseAnonKey": connection["anonKey"]})
        self.assertTrue(ok, answer)
        self.assertEqual(self.where(), (True, False))

        old = edge.fingerprint
        swapped = edge.get("/_sim/certificate", "POST")
        self.assertEqual(swapped["previous"], old)
        new = swapped["fingerprint"]
        self.assertNotEqual(new, old)
        # Nothing met the new certificate yet.
        self.assertEqual(self.where(), (True, False))

        def command(name, args):
            return lambda: s.run(name, dict(args, accessToken=token))

        def directive(kind, args):
            return lambda: (False, s.directive(f"@authorize {kind} " + json.dumps(dict(args, accessToken=token))))

        cases = [
            ("the sensor maintenance check", directive("sensor", {"serialNumber": SERIAL}), WORDS),
            ("the controller maintenance check", directive("controller", CONTROLLER), WORDS),
            ("Erase log", command("ble_erase_logs", {"serialNumber": SERIAL}), WORDS),
            ("Reset sensor", command("ble_reset_device", {"serialNumber": SERIAL}), WORDS),
            ("the sensor firmware update",
             command("ble_sensor_firmware_update", {"serialNumber": SERIAL, "imageBase64": IMAGE,
                                                    "expectedVersion": "4.2.0"}), WORDS),
            ("Sync data", command("ble_sync_device", {"serialNumber": SERIAL}),
             f"sensor data downloaded but storage write failed: {WORDS}"),
        ]
        asked = s.dialogs()
        for name, run, want in cases:
            with self.subTest(name):
                ok, answer = run()
                self.assertEqual((ok, answer), (False, want), s.log())
                self.assertIsNone(TLS_WORDS.search(answer))
                # The first request that met it tells every screen.
                self.assertEqual(self.where(), (False, True))

        # Once it is known, work that needs the Edge asks no question first: only the sync asked (it downloads
        # what it can keep).
        self.assertEqual(s.dialogs() - asked, 1, s.log())
        # Nothing reached the Edge, and the readings the sync downloaded are kept with the sensor's log.
        self.assertEqual(edge.get("/_sim/functions/calls"), [])
        self.assertEqual(edge.get("/_sim/ingest/calls"), [])
        kept = self.manifests()
        self.assertEqual([(m["persistence"], len(m["readings"])) for m in kept], [("pending", POINTS)])

        # Check connection shows both certificates; the page's own requests get the page's answer.
        ok, answer = s.run("connect_to_edge", {"endpoint": edge.origin})
        self.assertEqual((ok, answer), (False, f"edge-trust:changed:{old}:{new}"))
        ok, answer = s.run("edge_fetch", {"request": {"url": edge.origin + "/edge-info.json", "method": "GET",
                                                      "headers": [], "bodyBase64": None}})
        self.assertEqual((ok, answer), (False, "edge-trust:changed"))
        self.assertEqual(self.where(), (False, True))

        # The new certificate confirmed: readings go there again, and the same sync saves the kept ones.
        ok, answer = s.run("trust_edge_certificate", {"endpoint": edge.origin, "fingerprint": new})
        self.assertTrue(ok, answer)
        self.assertEqual(self.where(), (True, False))
        # The session issued under the old certificate goes to the new one neither.
        asked = s.dialogs()
        ok, answer = s.run("ble_sync_device", {"serialNumber": SERIAL, "accessToken": token})
        over = (f"Readings go to Edge {NAME}; your session was issued under a certificate of Edge {NAME} that is no "
                f"longer confirmed on this computer. Sign in to Edge {NAME} again to sync.")
        self.assertEqual((ok, answer.get("message") if isinstance(answer, dict) else answer), (False, over), s.log())
        self.assertEqual(s.dialogs(), asked, s.log())
        self.assertEqual(edge.get("/_sim/ingest/calls"), [])
        self.assertEqual([(m["persistence"], len(m["readings"])) for m in self.manifests()], [("pending", POINTS)])
        status, signed_in = flow.sign_in(s, connection, flow.ADMIN, flow.PASSWORD)
        self.assertEqual(status, 200, signed_in)
        again = signed_in["access_token"]
        ok, answer = s.run("ble_sync_device", {"serialNumber": SERIAL, "accessToken": again})
        self.assertTrue(ok, f"{answer}\n{s.log()}")
        self.assertEqual((answer["pointsPersisted"], answer["logsCleared"]), (POINTS, True))
        self.assertEqual(edge.get(f"/ingest/rows?serialNumber={SERIAL}")["count"], POINTS)
        self.assertEqual(self.manifests(), [])
        self.assertNotIn(token, s.log())
        self.assertNotIn(again, s.log())


if __name__ == "__main__":
    flow.INVOKE = sys.argv.pop(1)
    unittest.main()
