#!/usr/bin/python3
"""An installer who looks after two sites, through halvora-invoke as the web interface drives it: two fake
Edges (sim/edge, --require-session: each takes only the sessions it issued), signed in to both through
`edge_fetch`, Edge A chosen for sensor data. Whatever the page asks, B's session never reaches A: the
sync, the erase and the maintenance checks refuse it before any dialog and before anything is sent,
with words that name both Edges and the data for A's sign-in; `edge_fetch` to A carrying B's token in
its Authorization header is refused and A sees no request; with A's session the sync saves on A.

usage: session_destination_test.py HALVORA_INVOKE
"""

import json
import os
import shutil
import ssl
import sys
import tempfile
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import sign_in_sync_test as flow  # noqa: E402

SERIAL = flow.SERIAL
CONTROLLER = {"deviceId": "HALVORA-QEL-0A2B", "serialNumber": 0xF1000A2B}


class Session(flow.Session):
    """The flow's session, which also keeps what directives print (JSON values that are no answer)."""

    def __init__(self, folder, devices):
        self.printed = []
        super().__init__(folder, devices)

    def _read(self):
        for line in self.proc.stdout:
            value = json.loads(line) if line[:1] in ('{', '"', 'n') else None
            if isinstance(value, dict) and "command" in value:
                self.lines.put(value)
            elif line[:1] in ('"', 'n'):
                self.lines.put({"printed": value})
        self.lines.put(None)

    def directive(self, line):
        """A directive that prints one value, and that value."""
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = self.lines.get(timeout=flow.ANSWER_LIMIT_S)
        if answer is None or "printed" not in answer:
            raise AssertionError(f"{line}: {answer} {self.log()}")
        return answer["printed"]

    def dialogs(self):
        return self.log().count("halvora-invoke: confirmation ")


class TwoEdges(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="session-destination-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.a = flow.FakeEdge(os.path.join(self.dir, "edge-a"))
        self.addCleanup(self.a.stop)
        self.b = flow.FakeEdge(os.path.join(self.dir, "edge-b"))
        self.addCleanup(self.b.stop)
        sensor = {"kind": "sensor", "address": flow.ADDRESS, "name": "Halvora sensor",
                  "advert": {"serial": hex(SERIAL), "firmware_major": 4, "firmware_minor": 1, "firmware_patch": 2},
                  "history": {"points": 30, "interval_s": 900}}
        self.session = Session(self.dir, [sensor])
        self.addCleanup(self.session.close)

    def connect_and_sign_in(self, edge):
        s = self.session
        s.run("connect_to_edge", {"endpoint": edge.origin})
        ok, answer = s.run("trust_edge_certificate", {"endpoint": edge.origin, "fingerprint": edge.fingerprint})
        self.assertTrue(ok, answer)
        ok, connection = s.run("connect_to_edge", {"endpoint": edge.origin})
        self.assertTrue(ok, connection)
        status, signed_in = flow.sign_in(s, connection, flow.ADMIN, flow.PASSWORD)
        self.assertEqual(status, 200, signed_in)
        return connection, signed_in["access_token"]

    def sign_in_elsewhere(self, edge, anon_key):
        """A sign-in that the program does not see (another tool's), whose token is then pasted."""
        ctx = ssl.create_default_context(cafile=edge.cert)
        request = urllib.request.Request(edge.origin + "/auth/v1/token?grant_type=password", method="POST",
                                         data=json.dumps({"email": flow.ADMIN, "password": flow.PASSWORD}).encode(),
                                         headers={"apikey": anon_key, "Content-Type": "application/json"})
        with urllib.request.urlopen(request, context=ctx, timeout=30) as r:
            return json.loads(r.read())["access_token"]

    def seen_by(self, edge):
        """Everything A's logs hold of the requests it saw."""
        return json.dumps([edge.get(p) for p in ("/_sim/auth/calls", "/_sim/ingest/calls", "/_sim/functions/calls")])

    def test_one_edges_session_never_goes_to_the_other(self):
        s, a, b = self.session, self.a, self.b
        conn_a, token_a = self.connect_and_sign_in(a)
        _, token_b = self.connect_and_sign_in(b)
        self.assertNotEqual(token_a, token_b)
        ok, answer = s.run("edge_servers_write", {"doc": {"version": 1, "activeId": "b", "servers": [
            {"id": "a", "name": "Greenhouse A", "origin": a.origin}, {"id": "b", "name": "Greenhouse B", "origin": b.origin}]}})
        self.assertTrue(ok, answer)
        ok, answer = s.run("set_storage_target", {"timescaleApiUrl": conn_a["timescaleApiUrl"],
                                                  "supabaseUrl": conn_a["supabaseUrl"],
                                                  "supabaseAnonKey": conn_a["anonKey"]})
        self.assertTrue(ok, answer)
        dialogs = s.dialogs()

        # The sync with B's session: nothing asked, nothing sent, and the words name both Edges.
        ok, answer = s.run("ble_sync_device", {"serialNumber": SERIAL, "accessToken": token_b})
        self.assertFalse(ok)
        self.assertEqual(answer, {
            "message": "Readings go to Edge Greenhouse A; you are signed in to Edge Greenhouse B. "
                       "Sign in to Edge Greenhouse A to sync.",
            "destination": a.origin, "sessionServer": b.origin})
        # The erase and the maintenance checks likewise.
        device_words = ("Device changes are checked by Edge Greenhouse A; you are signed in to Edge Greenhouse B. "
                        "Sign in to Edge Greenhouse A to go on.")
        ok, answer = s.run("ble_erase_logs", {"serialNumber": SERIAL, "accessToken": token_b})
        self.assertEqual((ok, answer), (False, {"message": device_words, "destination": a.origin,
                                                "sessionServer": b.origin}))
        self.assertEqual(s.dialogs(), dialogs, "a refused command asked the person")
        self.assertEqual(s.directive("@authorize controller " + json.dumps(dict(CONTROLLER, accessToken=token_b))),
                         device_words)
        self.assertEqual(s.directive("@authorize sensor " + json.dumps({"serialNumber": SERIAL,
                                                                        "accessToken": token_b})), device_words)

        # The page's own request to A with B's token in its header goes nowhere, in any letter case.
        requests = a.get("/stats")["requests"]
        for header, scheme in (("Authorization", "Bearer"), ("authorization", "bearer")):
            ok, answer = s.run("edge_fetch", {"request": {"url": a.origin + "/echo", "method": "GET",
                                                          "headers": [[header, f"{scheme} {token_b}"]]}})
            self.assertEqual((ok, answer), (False, f"Edge request not sent: the session was issued by {b.origin} "
                                                   f"and is not sent to {a.origin}"))
        ok, answer = s.run("edge_fetch", {"request": {"url": a.origin + "/auth/v1/user", "method": "GET", "headers": [
            ["apikey", conn_a["anonKey"]], ["Authorization", f"Bearer {token_b}"]]}})
        self.assertFalse(ok, answer)
        self.assertEqual(a.get("/stats")["requests"], requests + 1, "A saw a request (only the test's own /stats)")
        self.assertNotIn(token_b, self.seen_by(a))
        self.assertEqual(a.get("/ingest/rows")["count"], 0)

        # A token pasted for A (its sign-in went past the program) is A's once A confirmed it to the page; one
        # that A does not confirm stays no Edge's.
        unseen = ("Device changes are checked by Edge Greenhouse A; your session was not issued by it. Sign in to "
                  "Edge Greenhouse A to go on.")
        pasted = self.sign_in_elsewhere(a, conn_a["anonKey"])
        for token, status in ((pasted, 200), ("made-up-token", 401)):
            check = "@authorize sensor " + json.dumps({"serialNumber": SERIAL, "accessToken": token})
            self.assertEqual(s.directive(check), unseen)
            got, _ = flow.edge_fetch(s, a.origin + "/auth/v1/user", "GET",
                                     [("apikey", conn_a["anonKey"]), ("Authorization", "Bearer " + token)])
            self.assertEqual(got, status)
            self.assertEqual(s.directive(check), None if status == 200 else unseen)

        # With A's own session the sync is asked for and saves on A; B stores nothing.
        ok, answer = s.run("ble_sync_device", {"serialNumber": SERIAL, "accessToken": token_a})
        self.assertTrue(ok, f"{answer}\n{s.log()}")
        self.assertEqual(s.dialogs(), dialogs + 1)
        self.assertEqual(answer["pointsPersisted"], 30)
        self.assertEqual(a.get(f"/ingest/rows?serialNumber={SERIAL}")["count"], 30)
        self.assertEqual(b.get("/ingest/rows")["count"], 0)
        self.assertNotIn(token_b, self.seen_by(a))

        # An Edge's session never goes to the cloud either.
        s.proc.stdin.write("@cloud-target halvora-test\n")
        ok, answer = s.run("ble_sync_device", {"serialNumber": SERIAL, "accessToken": token_b})
        self.assertEqual((ok, answer), (False, {
            "message": "Readings go to the Halvora cloud; you are signed in to Edge Greenhouse B. "
                       "Use an access token of the Halvora cloud to sync.",
            "destination": "cloud", "sessionServer": b.origin}))
        self.assertEqual(s.dialogs(), dialogs + 1)
        self.assertNotIn(token_b, s.log())

    def test_nothing_chosen_asks_nothing(self):
        """With no destination a sync and the sensor's maintenance have nowhere to go: they say so at once
        and ask the person nothing."""
        s = self.session
        _, token_a = self.connect_and_sign_in(self.a)
        dialogs = s.dialogs()
        no_target = "no storage target configured: sign in to Halvora Cloud, or connect an Edge server"
        no_check = "authenticated Edge target is not configured"
        for command, words in (("ble_sync_device", no_target), ("ble_erase_logs", no_check),
                               ("ble_reset_device", no_check)):
            with self.subTest(command=command):
                ok, answer = s.run(command, {"serialNumber": SERIAL, "accessToken": token_a})
                self.assertEqual((ok, answer), (False, words))
                self.assertEqual(s.dialogs(), dialogs, f"{command} asked the person for work that cannot start")


if __name__ == "__main__":
    flow.INVOKE = sys.argv.pop(1)
    unittest.main()
