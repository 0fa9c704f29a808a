#!/usr/bin/python3
"""A new installer's path from sign-in to saved readings, through halvora-invoke as the web interface
drives it: connect to the fake Edge (sim/edge) and trust its certificate, sign in with the Edge's
account through its authentication service over `edge_fetch` (with the Edge's public key), make the
Edge the storage target, and sync a simulated sensor (sim/bluez, tools/with-ble-sim) with the token the
sign-in gave; nobody types a token. The fake Edge runs with --require-session: its ingest takes only
tokens its own sign-in issued.

usage: sign_in_sync_test.py HALVORA_INVOKE
"""

import base64
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.request
import ssl

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
WITH_SIM = os.path.join(ROOT, "tools", "with-ble-sim")
FAKE_EDGE = os.path.join(ROOT, "sim", "edge", "fake_edge.py")
INVOKE = None

SERIAL = 0xA1000001
ADDRESS = "C0:A1:00:00:00:01"
ADMIN = "admin@halvora-edge.local"
PASSWORD = "edge-admin-password"
POINTS = 1200
ANSWER_LIMIT_S = 300  # only reached when something is broken


class FakeEdge:
    def __init__(self, folder):
        self.proc = subprocess.Popen(["/usr/bin/python3", FAKE_EDGE, "--cert-dir", folder, "--require-session",
                                      "--account", f"{ADMIN}:{PASSWORD}"], stdout=subprocess.PIPE, text=True)
        fields = dict(f.split("=", 1) for f in self.proc.stdout.readline().split()[2:])
        self.port, self.fingerprint, self.cert = int(fields["port"]), fields["fingerprint"], fields["cert"]
        self.origin = f"https://127.0.0.1:{self.port}"

    def get(self, path, method="GET"):
        ctx = ssl.create_default_context(cafile=self.cert)
        request = urllib.request.Request(self.origin + path, method=method)
        with urllib.request.urlopen(request, context=ctx, timeout=30) as r:
            return json.loads(r.read())

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        self.proc.stdout.close()


class Session:
    """One halvora-invoke session, fed a line at a time: a later line can use an earlier answer."""

    def __init__(self, folder, devices):
        scenario = os.path.join(folder, "scenario.json")
        with open(scenario, "w") as f:
            json.dump({"devices": devices}, f)
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(folder, "data"), HOME=os.path.join(folder, "home"))
        env.pop("HALVORA_SENTRY_DSN", None)
        os.makedirs(env["HOME"], exist_ok=True)
        self.stderr = open(os.path.join(folder, "stderr.txt"), "w+")
        self.proc = subprocess.Popen(
            [WITH_SIM, scenario, "--", INVOKE, "--ble-time-scale=0.2", "--confirm=yes", "--session"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr, text=True, env=env)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            if line.startswith("{"):
                self.lines.put(json.loads(line))
        self.lines.put(None)

    def run(self, name, args):
        self.proc.stdin.write(f"{name} {json.dumps(args)}\n")
        self.proc.stdin.flush()
        while True:
            answer = self.lines.get(timeout=ANSWER_LIMIT_S)
            if answer is None:
                raise AssertionError(f"halvora-invoke ended before answering {name}: {self.log()}")
            if answer.get("command") == name:
                return answer["ok"], answer["value"]

    def log(self):
        self.stderr.seek(0)
        return self.stderr.read()[-4000:]

    def close(self):
        if self.proc.stdin and not self.proc.stdin.closed:
            self.proc.stdin.close()
        try:
            self.proc.wait(timeout=120)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.stderr.close()


def edge_fetch(session, url, method="GET", headers=(), body=None):
    request = {"url": url, "method": method, "headers": [list(h) for h in headers],
               "bodyBase64": None if body is None else base64.b64encode(body).decode()}
    ok, answer = session.run("edge_fetch", {"request": request})
    if not ok:
        raise AssertionError(f"edge_fetch {url}: {answer}")
    return answer["status"], json.loads(base64.b64decode(answer["bodyBase64"]) or b"null")


def sign_in(session, connection, email, password):
    """The request the web interface sends to sign in (src/app/auth.ts)."""
    url = connection["supabaseUrl"].rstrip("/") + "/auth/v1/token?grant_type=password"
    return edge_fetch(session, url, "POST", [("apikey", connection["anonKey"]), ("content-type", "application/json")],
                      json.dumps({"email": email, "password": password}).encode())


class SignInThenSync(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="sign-in-sync-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.edge = FakeEdge(os.path.join(self.dir, "edge"))
        self.addCleanup(self.edge.stop)
        sensor = {"kind": "sensor", "address": ADDRESS, "name": "Halvora sensor",
                  "advert": {"serial": hex(SERIAL), "firmware_major": 4, "firmware_minor": 1, "firmware_patch": 2},
                  "history": {"points": POINTS, "interval_s": 900}}
        self.session = Session(self.dir, [sensor])
        self.addCleanup(self.session.close)

    def test_sign_in_choose_the_edge_and_sync_without_typing_a_token(self):
        s, edge = self.session, self.edge
        # Connect: the first time the person is asked to confirm the certificate's fingerprint.
        ok, answer = s.run("connect_to_edge", {"endpoint": edge.origin})
        self.assertEqual((ok, answer), (False, f"edge-trust:needs-trust:{edge.fingerprint}"), s.log())
        ok, answer = s.run("trust_edge_certificate", {"endpoint": edge.origin, "fingerprint": edge.fingerprint})
        self.assertTrue(ok, answer)
        ok, connection = s.run("connect_to_edge", {"endpoint": edge.origin})
        self.assertTrue(ok, connection)
        self.assertEqual(connection["anonKey"], "fake-anon-key.abc_DEF-123~")

        # A wrong password is refused in the service's own words; the right one gives the session.
        status, refused = sign_in(s, connection, ADMIN, "not-the-password")
        self.assertEqual((status, refused.get("error_description")), (400, "Invalid login credentials"))
        status, signed_in = sign_in(s, connection, ADMIN, PASSWORD)
        self.assertEqual(status, 200, signed_in)
        self.assertEqual(signed_in["user"]["email"], ADMIN)
        token = signed_in["access_token"]

        # The Edge becomes where sensor data goes (the confirmation is answered yes).
        ok, answer = s.run("set_storage_target", {"timescaleApiUrl": connection["timescaleApiUrl"],
                                                  "supabaseUrl": connection["supabaseUrl"],
                                                  "supabaseAnonKey": connection["anonKey"]})
        self.assertTrue(ok, answer)

        # A token no Edge issued is not sent at all: the refusal names the Edge, as data for its sign-in ...
        ok, answer = s.run("ble_sync_device", {"serialNumber": SERIAL, "accessToken": "made-up-token"})
        self.assertFalse(ok, answer)
        where = f"Edge {edge.origin}"
        self.assertEqual(answer, {"message": f"Readings go to {where}; your session was not issued by it. "
                                             f"Sign in to {where} to sync.",
                                  "destination": edge.origin, "sessionServer": None})
        self.assertEqual(edge.get("/_sim/ingest/calls"), [])

        # ... a session the Edge no longer knows is turned away by the Edge, and nothing is stored ...
        edge.get("/_sim/auth/sessions", "DELETE")
        ok, answer = s.run("ble_sync_device", {"serialNumber": SERIAL, "accessToken": token})
        self.assertFalse(ok, answer)
        # The refusal travels as data beside the words, for the page to end the session on.
        self.assertEqual(answer.get("status"), 401, answer)
        self.assertIn("401", answer["message"])
        self.assertEqual(edge.get("/ingest/rows")["count"], 0)

        # ... and a new session's token saves every reading and clears the sensor's log.
        status, signed_in = sign_in(s, connection, ADMIN, PASSWORD)
        self.assertEqual(status, 200, signed_in)
        token = signed_in["access_token"]
        ok, answer = s.run("ble_sync_device", {"serialNumber": SERIAL, "accessToken": token})
        self.assertTrue(ok, f"{answer}\n{s.log()}")
        self.assertEqual((answer["pointsPersisted"], answer["downloadComplete"], answer["logsCleared"]),
                         (POINTS, True, True))
        self.assertEqual(edge.get(f"/ingest/rows?serialNumber={SERIAL}")["count"], POINTS)
        accepted = [c for c in edge.get("/_sim/ingest/calls") if c["status"] == 200]
        self.assertTrue(accepted)
        self.assertEqual({c["headers"]["authorization"] for c in accepted}, {f"Bearer {token}"})
        # The token and the password stay out of the program's log.
        self.assertNotIn(token, s.log())
        self.assertNotIn(PASSWORD, s.log())


if __name__ == "__main__":
    INVOKE = sys.argv.pop(1)
    unittest.main()
