#!/usr/bin/python3
"""The maintenance checks whose request the session's guard stopped, through halvora-invoke against the
fake cloud (sim/cloud) and two fake Edges (sim/edge): each of the four (controller or sensor, checked
with the cloud or with an Edge) says that the session was not sent and why, never that access could not
be verified, and the server saw nothing.

usage: maintenance_session_test.py HALVORA_INVOKE
The cloud functions' domain of the build comes from HALVORA_CLOUD_FUNCTIONS_DOMAIN.
"""

import json
import os
import ssl
import subprocess
import sys
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "sim"))
import temp_folder  # noqa: E402
sys.path.insert(0, os.path.join(ROOT, "sim", "cloud"))
from fake_cloud_client import FakeCloud, test_token  # noqa: E402

FAKE_EDGE = os.path.join(ROOT, "sim", "edge", "fake_edge.py")
INVOKE = None
DOMAIN = os.environ.get("HALVORA_CLOUD_FUNCTIONS_DOMAIN", "cloudfunctions.net")
HOST = f"us-central1-halvora-test.{DOMAIN}"
SERIAL = 0xF1000A2B
SENSOR = 1234
NOT_SENT = "your session was not sent: "
# Sessions that Edge A and Edge B issued, and a token the cloud took (tokens of 32 characters or more).
TOKEN_A = test_token(user_id="edge-a-user", sub="a" * 8)
TOKEN_B = test_token(user_id="edge-b-user", sub="b" * 8)
TOKEN_CLOUD = test_token(user_id="u1")


def controller_check(token):
    return "@authorize controller " + json.dumps({"deviceId": "HALVORA-QEL-0A2B", "accessToken": token,
                                                  "serialNumber": SERIAL})


def sensor_check(token):
    return "@authorize sensor " + json.dumps({"accessToken": token, "serialNumber": SENSOR})


class Edge:
    def __init__(self):
        self.proc = subprocess.Popen(["/usr/bin/python3", FAKE_EDGE, "--cert-dir", temp_folder.make("edge-")],
                                     stdout=subprocess.PIPE, text=True)
        fields = dict(f.split("=", 1) for f in self.proc.stdout.readline().split()[2:])
        self.origin, self.fingerprint, self.cert = f"https://127.0.0.1:{fields['port']}", fields["fingerprint"], fields["cert"]

    def seen(self):
        """Everything the Edge's logs hold of the requests it answered."""
        ctx = ssl.create_default_context(cafile=self.cert)
        out = []
        for path in ("/_sim/auth/calls", "/_sim/ingest/calls", "/_sim/functions/calls"):
            with urllib.request.urlopen(self.origin + path, context=ctx, timeout=30) as r:
                out.append(json.loads(r.read()))
        return json.dumps(out)

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        self.proc.stdout.close()


def run(lines, cloud):
    """One halvora-invoke session; the lines it printed that are not command answers."""
    d = temp_folder.make("maintenance-session-")
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(d, "data"), HOME=os.path.join(d, "home"), SSL_CERT_FILE=cloud.ca)
    env.pop("HALVORA_SENTRY_DSN", None)
    os.makedirs(env["HOME"])
    p = subprocess.run([INVOKE, "--confirm=yes", "--connect-to=" + cloud.connect_to(HOST), "--session"],
                       input="\n".join(lines) + "\n", capture_output=True, text=True, env=env, timeout=180)
    if p.returncode != 0:
        raise AssertionError(f"the session ended with {p.returncode}: {p.stderr}")
    printed = [json.loads(line) for line in p.stdout.splitlines() if line.strip()]
    for answer in (a for a in printed if isinstance(a, dict) and "command" in a):
        if not answer["ok"]:
            raise AssertionError(f"set-up command failed: {answer}")
    return [a for a in printed if not (isinstance(a, dict) and "command" in a)]


class StoppedChecks(unittest.TestCase):
    def setUp(self):
        self.cloud = FakeCloud({"controllers": {"F1000A2B": {"members": ["u1"]}}, "sensors": {"1234": {"members": ["u1"]}}})
        self.addCleanup(self.cloud.stop)
        self.a, self.b = Edge(), Edge()
        self.addCleanup(self.a.stop)
        self.addCleanup(self.b.stop)
        self.edge_a = ["trust_edge_certificate " + json.dumps({"endpoint": self.a.origin, "fingerprint": self.a.fingerprint}),
                       f"@signed-in {TOKEN_A} {self.a.origin}", f"@signed-in {TOKEN_B} {self.b.origin}"]

    def edge_target(self, anon_key):
        return "set_storage_target " + json.dumps({"timescaleApiUrl": self.a.origin, "supabaseUrl": self.a.origin,
                                                   "supabaseAnonKey": anon_key})

    def test_each_check_says_its_session_was_not_sent(self):
        cloud_why = f"the session was issued by {self.a.origin} and is not sent to https://{HOST}"
        edge_why = f"the session was issued by {self.b.origin} and is not sent to {self.a.origin}"
        cases = [
            # Checked with the cloud: Edge A's session in quotes, which only the request's guard sees.
            ("controller with the cloud", ["@cloud-target halvora-test", controller_check(f'"{TOKEN_A}"')],
             "controller access was not checked with Halvora Cloud: " + NOT_SENT + cloud_why),
            ("sensor with the cloud", ["@cloud-target halvora-test", sensor_check(f'"{TOKEN_A}"')],
             "sensor access was not checked with Halvora Cloud: " + NOT_SENT + cloud_why),
            # Checked with Edge A with A's own session, but Edge B's session as the storage target's key.
            ("controller with an Edge", [self.edge_target(TOKEN_B), controller_check(TOKEN_A)],
             "controller access was not checked with the Edge: " + NOT_SENT + edge_why),
            ("sensor with an Edge", [self.edge_target(TOKEN_B), sensor_check(TOKEN_A)],
             "sensor access was not checked with the Edge: " + NOT_SENT + edge_why),
        ]
        for name, lines, said in cases:
            with self.subTest(name):
                self.cloud.clear_calls()
                self.assertEqual(run(self.edge_a + lines, self.cloud), [said])
                self.assertEqual(self.cloud.calls(), [], "the cloud was asked")
                self.assertNotIn(TOKEN_B, self.a.seen())
                self.assertNotIn(TOKEN_A, self.b.seen())

    def test_an_edge_check_never_carries_the_clouds_token(self):
        # The cloud took the token for a check; a storage target whose key is that token must not carry it
        # to the Edge: the check says so in the same words.
        for name, check in (("controller", controller_check(TOKEN_A)), ("sensor", sensor_check(TOKEN_A))):
            with self.subTest(name):
                said = run(self.edge_a + ["@cloud-target halvora-test", sensor_check(TOKEN_CLOUD),
                                          self.edge_target(TOKEN_CLOUD), check], self.cloud)
                self.assertEqual(said[0], None, "the cloud's check of its own token")
                self.assertTrue(said[1].startswith(f"{name} access was not checked with the Edge: " + NOT_SENT), said[1])
                self.assertNotIn(TOKEN_CLOUD, self.a.seen())


if __name__ == "__main__":
    INVOKE = sys.argv.pop(1)
    unittest.main()
