#!/usr/bin/python3
"""The administrator's first sign-in (edge_default_admin_credentials) and the Cloud enrollment
revocation (remove_cloud_edge_enrollment) as the page runs them, through halvora-invoke inside
tools/with-edge-ns: the fake account services of sim/edge_stack on 8000 and the fake cloud of
sim/cloud (HTTPS, its own CA) in place of the cloud's ingest function.

usage: with-edge-ns -- edge_commands_test.py HALVORA_INVOKE
"""

import base64
import hashlib
import hmac
import json
import os
import subprocess
import sys
import tomllib
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "sim", "cloud"))
from fake_cloud_client import FakeCloud  # noqa: E402

INVOKE = None
CLOUD_HOST = "ingest.cloud.test"
INGEST = f"https://{CLOUD_HOST}/HalvoraQelWiredLink07102026"
FUNCTION = "HalvoraQelWiredLink07102026"
JWT_SECRET = "5" * 64
DATA = os.path.join(os.environ.get("XDG_DATA_HOME", "/nonexistent"), "app.halvora.desktop")
COMPOSE = os.path.join(DATA, "compose")
CONFIG = os.path.join(DATA, "config.toml")
CREDENTIAL = os.path.join(DATA, "edge-credentials.json")
REVOKED = "Cloud installation credential was revoked"


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def service_key():
    head = b64url(b'{"typ":"JWT","alg":"HS256"}')
    claims = b64url(b'{"role":"service_role","iss":"supabase","iat":1,"exp":2000000000}')
    sig = hmac.new(JWT_SECRET.encode(), f"{head}.{claims}".encode(), hashlib.sha256).digest()
    return f"{head}.{claims}.{b64url(sig)}"


def gateway(method, path, doc=None):
    req = urllib.request.Request("http://127.0.0.1:8000" + path, method=method,
                                 data=None if doc is None else json.dumps(doc).encode(),
                                 headers={"apikey": service_key(), "Authorization": "Bearer " + service_key(),
                                          "Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=10) as r:
        body = r.read()
    return json.loads(body) if body else None


def invoke(name, confirm="yes", cloud=None, scale=None):
    args = [INVOKE, f"--confirm={confirm}"]
    env = dict(os.environ)
    env.pop("HALVORA_SENTRY_DSN", None)
    if cloud:
        args.append("--connect-to=" + cloud.connect_to(CLOUD_HOST))
        env["SSL_CERT_FILE"] = cloud.ca
    if scale:
        args.append(f"--edge-time-scale={scale}")
    p = subprocess.run(args + [name], capture_output=True, text=True, env=env, timeout=120)
    return p.returncode, json.loads(p.stdout) if p.stdout.strip() else None, p.stderr


def read(path):
    with open(path, "rb") as f:
        return f.read()


class AdminCredentials(unittest.TestCase):
    def setUp(self):
        with open(os.environ["EDGE_STACK_SCRIPT"], "w") as f:
            f.write("{}")
        gateway("POST", "/_sim/reset")
        os.makedirs(COMPOSE, exist_ok=True)
        with open(os.path.join(COMPOSE, ".env"), "w") as f:
            f.write(f"JWT_SECRET={JWT_SECRET}\nSERVICE_ROLE_KEY={service_key()}\n")
        with open(os.path.join(COMPOSE, "docker-compose.yml"), "w") as f:
            f.write("services: {}\n")

    def test_password_while_it_must_change_then_null_and_the_file_gone(self):
        password = "Abcdefghjkmnpqrstuvwxyz2"
        with open(os.path.join(COMPOSE, "admin-credentials.json"), "w") as f:
            json.dump({"email": "admin@halvora-edge.local", "password": password}, f, indent=2)
        user = gateway("POST", "/auth/v1/admin/users",
                       {"email": "admin@halvora-edge.local", "email_confirm": True, "password": password,
                        "user_metadata": {"display_name": "Administrator", "must_change_password": True}})
        rc, out, err = invoke("edge_default_admin_credentials")
        self.assertEqual(rc, 0, err)
        self.assertEqual(out, {"username": "admin", "email": "admin@halvora-edge.local", "password": password,
                               "mustChange": True})
        self.assertEqual(list(out), ["username", "email", "password", "mustChange"])

        gateway("PUT", f"/auth/v1/admin/users/{user['id']}", {"user_metadata": {"must_change_password": False}})
        rc, out, err = invoke("edge_default_admin_credentials")
        self.assertEqual(rc, 0, err)
        self.assertEqual(out, {"username": "admin", "email": "admin@halvora-edge.local", "password": None,
                               "mustChange": False})
        self.assertFalse(os.path.exists(os.path.join(COMPOSE, "admin-credentials.json")))

    def test_not_installed(self):
        os.remove(os.path.join(COMPOSE, "docker-compose.yml"))
        rc, out, _ = invoke("edge_default_admin_credentials")
        self.assertEqual((rc, out), (1, "The local Edge stack is not installed"))


class Revocation(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cloud = FakeCloud({"edge_credentials": {"tok-1": {"credential_id": "c1"}}})

    @classmethod
    def tearDownClass(cls):
        cls.cloud.stop()

    def setUp(self):
        os.makedirs(DATA, exist_ok=True)
        self.cloud.clear_calls()
        self.cloud.clear_scripts()
        self.cloud.configure({"edge_credentials": {"tok-1": {"credential_id": "c1", "revoked": False}}})
        self.write_config(INGEST)
        self.write_credential()

    @staticmethod
    def write_config(ingest, cloud_table=True):
        cloud = "[cloud]\nenabled = true\nproject_id = \"halvora-test\"\n\n" if cloud_table else ""
        with open(CONFIG, "w") as f:
            f.write(f"# enrolled by the installer\n{cloud}[qel_backend]\ningest_url = \"{ingest}\"\n\n"
                    "[storage]\ntimescale_api_url = \"http://localhost:3001\"\n")

    @staticmethod
    def write_credential(**changes):
        doc = {"version": 1, "credential_id": "c1", "installation_id": "i1", "org_id": "o1", "site_id": "s1",
               "device_ids": ["d1", "d2"], "token": "tok-1", "expires_at": "2099-01-01T00:00:00Z"}
        doc.update(changes)
        with open(CREDENTIAL, "w") as f:
            json.dump(doc, f)

    def revoke(self, confirm="yes", scale=None):
        return invoke("remove_cloud_edge_enrollment", confirm=confirm, cloud=self.cloud, scale=scale)

    def assert_unchanged(self, before, rc, out, want_prefix):
        self.assertEqual(rc, 1, out)
        self.assertTrue(out.startswith(want_prefix), out)
        self.assertEqual(read(CONFIG), before, "config.toml is restored byte for byte")
        self.assertTrue(os.path.exists(CREDENTIAL))
        self.assertFalse(os.path.exists(CONFIG + ".staging"))

    def test_accepted_revocation_switches_forwarding_off_and_deletes_the_credential(self):
        rc, out, err = self.revoke()
        self.assertEqual(rc, 0, err)
        self.assertEqual(out["detail"], REVOKED)
        self.assertFalse(out["cloudEnrollmentPresent"])
        config = tomllib.loads(read(CONFIG).decode())
        self.assertEqual(config["cloud"], {"enabled": False, "project_id": "halvora-test"})
        self.assertEqual(config["storage"], {"timescale_api_url": "http://localhost:3001"})
        self.assertFalse(os.path.exists(CREDENTIAL))
        calls = self.cloud.calls(FUNCTION)
        self.assertEqual(len(calls), 1)
        self.assertEqual(calls[0]["method"], "POST")
        self.assertEqual(calls[0]["headers"]["authorization"], "Bearer tok-1")
        self.assertEqual(calls[0]["json"], {"op": "revoke_credential"})
        self.assertTrue(self.cloud.state()["edge_credentials"]["tok-1"]["revoked"])

    def test_a_configuration_without_cloud_table_gains_one_and_slashes_are_dropped(self):
        self.write_config(INGEST + "//", cloud_table=False)
        rc, out, err = self.revoke()
        self.assertEqual(rc, 0, err)
        self.assertEqual(tomllib.loads(read(CONFIG).decode())["cloud"], {"enabled": False})
        self.assertEqual([c["path"] for c in self.cloud.calls(FUNCTION)], ["/" + FUNCTION])

    def test_refusals_restore_the_previous_configuration(self):
        before = read(CONFIG)
        cases = [
            ({"status": 503, "json": {}},
             "Could not revoke Cloud credential c1: Cloud credential revocation failed with HTTP 503 Service "
             "Unavailable; local enrollment was kept. The previous Cloud configuration was restored."),
            ({"status": 403, "json": {}},
             "Could not revoke Cloud credential c1: Cloud credential revocation failed with HTTP 403 Forbidden; "
             "local enrollment was kept. The previous Cloud configuration was restored."),
            ({"status": 401, "json": {}},
             "Could not revoke Cloud credential c1: The cloud rejected this credential. It may already be revoked; "
             "local enrollment was kept so an administrator can verify it. The previous Cloud configuration was "
             "restored."),
        ]
        for script, want in cases:
            self.cloud.script(dict(script, function=FUNCTION))
            rc, out, _ = self.revoke()
            self.assertEqual(out, want)
            self.assert_unchanged(before, rc, out, want)
        self.assertNotIn("..", want)

    def test_a_hanging_cloud_is_a_network_error_and_nothing_changes(self):
        before = read(CONFIG)
        self.cloud.script({"function": FUNCTION, "delay_ms": 5000, "json": {}})
        rc, out, _ = self.revoke(scale="0.05")  # 20 s of waiting become 1 s
        self.assert_unchanged(before, rc, out, "Could not revoke Cloud credential c1: Credential revocation network error: ")
        self.assertTrue(out.endswith(". The previous Cloud configuration was restored."), out)

    def test_plain_http_ingest_address_sends_nothing(self):
        self.write_config("http://127.0.0.1:9/HalvoraQelWiredLink07102026")
        before = read(CONFIG)
        rc, out, _ = self.revoke()
        self.assertEqual(out, "Could not revoke Cloud credential c1: The Cloud ingest address must use HTTPS. "
                              "The previous Cloud configuration was restored.")
        self.assert_unchanged(before, rc, out, "Could not revoke")
        self.assertEqual(self.cloud.calls(FUNCTION), [])

    def test_a_bad_credential_is_reported_and_nothing_is_sent(self):
        cases = [
            ({"expires_at": "2020-01-31T12:00:00Z"}, "edge credential expired at 2020-01-31 12:00:00 UTC"),
            ({"device_ids": ["d1", "  "]}, "invalid edge credential: device_ids must not contain empty values"),
            ({"device_ids": ["d1", "d1"]}, "invalid edge credential: duplicate device id 'd1'"),
            ({"version": 2}, "unsupported edge credential file version 2"),
            ({"token": " "}, "invalid edge credential: token must not be empty"),
        ]
        before = read(CONFIG)
        for change, reason in cases:
            self.write_credential(**change)
            rc, out, _ = self.revoke()
            self.assertEqual(out, f"Could not load the Cloud installation credential at {CREDENTIAL}: {reason}. "
                                  "Cloud mode was left unchanged.")
            self.assert_unchanged(before, rc, out, "Could not load")
        self.assertEqual(self.cloud.calls(FUNCTION), [])

    def test_no_credential_file_switches_forwarding_off_and_says_so(self):
        os.remove(CREDENTIAL)
        rc, out, err = self.revoke()
        self.assertEqual(rc, 0, err)
        self.assertEqual(out["detail"], "No Cloud installation credential was found; Cloud forwarding was switched off")
        self.assertFalse(tomllib.loads(read(CONFIG).decode())["cloud"]["enabled"])
        self.assertEqual(self.cloud.calls(FUNCTION), [])

    def test_cancelled_confirmation_changes_nothing(self):
        before = read(CONFIG)
        rc, out, _ = self.revoke(confirm="no")
        self.assertEqual((rc, out), (1, "Cloud enrollment removal was cancelled"))
        self.assertEqual(read(CONFIG), before)
        self.assertEqual(self.cloud.calls(FUNCTION), [])


if __name__ == "__main__":
    INVOKE = sys.argv.pop(1)
    if not os.environ.get("EDGE_NS_DIR"):
        sys.exit("run inside tools/with-edge-ns")
    unittest.main(verbosity=2)
