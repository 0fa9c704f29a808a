#!/usr/bin/python3
"""The local Edge stack's install, upgrade, start and stop through halvora-invoke inside
tools/with-edge-ns: the fake docker and systemctl of sim/docker/ with its fixture resources, the fake
stack services of sim/edge_stack/ (up only while the fake project is). Secrets are checked with
Python's own hashlib and hmac, never with the product's code.

usage: tools/with-edge-ns -- edge_stack_invoke_test.py HALVORA_INVOKE
"""

import base64
import hashlib
import hmac
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import time
import tomllib
import unittest

INVOKE = None
# Waits and request limits at a twentieth: the account requests' 10 s become 500 ms, which the
# simulated peers (Python programs) answer in even on a loaded machine.
SCALE = "0.05"
NS = os.environ.get("EDGE_NS_DIR", "")
DATA = os.path.join(os.environ.get("XDG_DATA_HOME", ""), "app.halvora.desktop")
COMPOSE = os.path.join(DATA, "compose")
STATE = os.environ.get("DOCKER_SIM_STATE", "")
DOCKER_LOG = os.environ.get("DOCKER_SIM_LOG", "")
STACK_LOG = os.environ.get("EDGE_STACK_LOG", "")
SCRIPT = os.environ.get("EDGE_STACK_SCRIPT", "")
BUSY = "Another Edge Server operation is running. Try again when it has finished."
STEPS = ["Checking Docker and Compose...", "Starting Docker runtime...", "Preparing security keys...",
         "Preparing services...", "Loading Edge Server images...", "Starting services...",
         "Waiting for services to start...", "Finalizing account setup...", "Updating configuration..."]
ENV_KEYS = ["JWT_SECRET", "DB_PASSWORD", "ANON_KEY", "SERVICE_ROLE_KEY", "REPORTING_API_KEY", "COMPOSE_PROFILES",
            "BACNET_VENDOR_ID", "REALTIME_DB_ENC_KEY", "CHIRPSTACK_ADMIN_PASSWORD", "EDGE_BIND",
            "MQTT_CHIRPSTACK_PASSWORD", "MQTT_GATEWAY_BRIDGE_PASSWORD", "MQTT_LORA_PASSWORD", "MQTT_MODBUS_PASSWORD",
            "MQTT_BACNET_PASSWORD"]


# Where the engine comes up only after a failed check, the start budget must hold a second check:
# each check starts the fake docker (a Python program), which takes a good part of a second on a
# loaded machine, more than the whole budget at SCALE.
ENGINE_WAIT_SCALE = "0.2"


def invoke(*args, env=None, confirm="yes", scale=SCALE):
    cmd = [INVOKE, f"--edge-time-scale={scale}", f"--confirm={confirm}"] + list(args)
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=120, env=env)
    answer = json.loads(p.stdout) if p.stdout.strip() else None
    return p.returncode, answer, p.stderr


def spawn(*args):
    cmd = [INVOKE, f"--edge-time-scale={SCALE}", "--confirm=yes"] + list(args)
    return subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def write_json(path, value):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(value, f)


def docker_state():
    with open(STATE, encoding="utf-8") as f:
        return json.load(f)


def set_docker(**changes):
    state = docker_state() if os.path.exists(STATE) else {}
    state.update(changes)
    write_json(STATE, state)


def lines(path):
    try:
        with open(path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


def docker_calls():
    return [c for c in lines(DOCKER_LOG) if c["prog"] == "docker"]


def read_env():
    out = {}
    with open(os.path.join(COMPOSE, ".env"), encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#") and "=" in line:
                k, v = line.split("=", 1)
                out[k] = v
    return out


def read_config():
    with open(os.path.join(DATA, "config.toml"), "rb") as f:
        return tomllib.load(f)


def wait_for(cond, what, limit=30.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if cond():
            return
        time.sleep(0.02)
    raise AssertionError(f"timed out waiting for {what}")


def b64url_decode(s):
    return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))


def verify_hs256(token, secret):
    head, claims, sig = token.split(".")
    want = hmac.new(secret.encode(), f"{head}.{claims}".encode(), hashlib.sha256).digest()
    return hmac.compare_digest(b64url_decode(sig), want), json.loads(b64url_decode(head)), json.loads(
        b64url_decode(claims))


def gateway_state():
    import urllib.request
    with urllib.request.urlopen("http://127.0.0.1:8000/_sim/state", timeout=5) as r:
        return json.load(r)


class EdgeStackTest(unittest.TestCase):
    def setUp(self):
        shutil.rmtree(DATA, ignore_errors=True)
        for p in (STATE, DOCKER_LOG, STACK_LOG):
            if p and os.path.exists(p):
                os.remove(p)
        write_json(SCRIPT, {})
        # The fake services answer while no docker state exists: forget the accounts of earlier tests.
        import urllib.request
        urllib.request.urlopen(urllib.request.Request("http://127.0.0.1:8000/_sim/reset", method="POST"),
                               timeout=5).read()
        write_json(STATE, {"project": "absent"})

    def install_ok(self, scale=SCALE):
        rc, answer, err = invoke("install_edge_stack", scale=scale)
        self.assertEqual(rc, 0, (answer, err))
        return answer, err

    def test_install_then_upgrade_keeps_secrets_and_accounts(self):
        answer, err = self.install_ok()
        self.assertTrue(answer["installed"])
        self.assertTrue(answer["running"])
        self.assertEqual(answer["composeDir"], COMPOSE)
        self.assertTrue(answer["detail"].startswith(
            "Local database, API, Modbus, and LoRa services are running. The background daemon could not be "
            "restarted: Edge daemon executable is missing at "), answer["detail"])
        steps = [l for l in err.splitlines() if l.startswith("Edge Server install step ")]
        self.assertEqual(steps, [f"Edge Server install step {i}/9: {t}" for i, t in enumerate(STEPS, 1)])
        self.assertIn('confirmation "Install Local Edge Server" [Install Edge Server]', err)

        calls = docker_calls()
        argvs = [c["argv"] for c in calls]
        loads = [a for a in argvs if a[:2] == ["load", "-i"]]
        self.assertEqual(len(loads), 1)
        self.assertTrue(loads[0][2].endswith("/edge-images-amd64.tar.gz"), loads)
        self.assertEqual(len([a for a in argvs if a[:2] == ["image", "inspect"]]), 5)
        ups = [c for c in calls if c["argv"] == ["compose", "-p", "halvora-edge", "up", "-d", "--remove-orphans"]]
        self.assertEqual(len(ups), 1)
        self.assertEqual(ups[0]["cwd"], COMPOSE)

        env = read_env()
        self.assertEqual(sorted(env), sorted(ENV_KEYS + ["CHIRPSTACK_ADMIN_HASH_B64"]))
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(COMPOSE, ".env")).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(COMPOSE).st_mode), 0o700)
        self.assertEqual(env["EDGE_BIND"], "127.0.0.1")
        self.assertRegex(env["REALTIME_DB_ENC_KEY"], r"^[0-9a-f]{16}$")
        self.assertNotEqual(env["REALTIME_DB_ENC_KEY"], "qwmnvbzxlkjhgfdp")
        phc = base64.b64decode(env["CHIRPSTACK_ADMIN_HASH_B64"]).decode()
        _, scheme, params, salt, digest = phc.split("$")
        self.assertEqual((scheme, params), ("pbkdf2-sha512", "i=10000,l=64"))
        pad = lambda s: s + "=" * (-len(s) % 4)  # noqa: E731
        want = hashlib.pbkdf2_hmac("sha512", env["CHIRPSTACK_ADMIN_PASSWORD"].encode(), base64.b64decode(pad(salt)),
                                   10000, 64)
        self.assertEqual(base64.b64decode(pad(digest)), want)
        for key, role in (("ANON_KEY", "anon"), ("SERVICE_ROLE_KEY", "service_role")):
            ok, head, claims = verify_hs256(env[key], env["JWT_SECRET"])
            self.assertTrue(ok, key)
            self.assertEqual(list(head.items()), [("typ", "JWT"), ("alg", "HS256")])
            self.assertEqual(list(claims), ["role", "iss", "iat", "exp"])
            self.assertEqual((claims["role"], claims["iss"]), (role, "supabase"))
            self.assertEqual(claims["exp"] - claims["iat"], 315360000)

        config = read_config()
        tokens = [e["token"] for e in lines(STACK_LOG) if e.get("call") == "CreateApiKey" and e.get("token")]
        self.assertEqual(len(tokens), 1)
        self.assertEqual(config["chirpstack"]["api_token"], tokens[0])
        self.assertEqual(config["edge"], {"compose_dir": COMPOSE, "deployment_mode": "local", "remote_host": ""})
        self.assertEqual(config["storage"]["supabase_service_role_key"], env["SERVICE_ROLE_KEY"])
        self.assertEqual(config["storage"]["timescale_api_key"], env["REPORTING_API_KEY"])
        state = gateway_state()
        admins = [u for u in state["users"] if u["email"] == "admin@halvora-edge.local"]
        self.assertEqual(len(admins), 1)
        self.assertEqual([o["name"] for o in state["organizations"]], ["Halvora Edge"])

        # Upgrade: the same secrets, the same single administrator and organization.
        answer, err = self.install_ok()
        self.assertIn('confirmation "Upgrade Local Edge Server" [Upgrade Edge Server]', err)
        again = read_env()
        for key in ENV_KEYS:
            self.assertEqual(again[key], env[key], key)
        state = gateway_state()
        self.assertEqual(len([u for u in state["users"] if u["email"] == "admin@halvora-edge.local"]), 1)
        self.assertEqual(len(state["organizations"]), 1)

    def test_realtime_key_missing_from_an_existing_env_is_made_once(self):
        self.install_ok()
        env_path = os.path.join(COMPOSE, ".env")
        with open(env_path, encoding="utf-8") as f:
            kept = [l for l in f if not l.startswith("REALTIME_DB_ENC_KEY=")]
        with open(env_path, "w", encoding="utf-8") as f:
            f.writelines(kept)
        self.install_ok()
        first = read_env()["REALTIME_DB_ENC_KEY"]
        self.assertRegex(first, r"^[0-9a-f]{16}$")
        self.assertNotEqual(first, "qwmnvbzxlkjhgfdp")
        self.install_ok()
        self.assertEqual(read_env()["REALTIME_DB_ENC_KEY"], first)

    def test_stop_and_start(self):
        rc, answer, _ = invoke("stop_edge_stack")
        self.assertEqual((rc, answer), (1, "The local Edge stack is not installed"))
        self.install_ok()
        rc, answer, _ = invoke("stop_edge_stack")
        self.assertEqual(rc, 0, answer)
        self.assertEqual((answer["installed"], answer["running"]), (True, False))
        self.assertEqual(answer["detail"], "Local Edge services are installed but stopped")
        self.assertEqual(docker_calls()[-1]["argv"], ["compose", "-p", "halvora-edge", "stop"])
        self.assertEqual(docker_calls()[-1]["cwd"], COMPOSE)
        rc, answer, _ = invoke("start_edge_stack")
        self.assertEqual(rc, 0, answer)
        self.assertTrue(answer["running"])
        self.assertTrue(answer["detail"].startswith("Local database, API, Modbus, and LoRa services are running. "
                                                    "The background daemon could not be restarted: "), answer)
        # The engine down: stop has nothing to stop; start starts the engine's service first.
        set_docker(engine="down", engine_down_checks=1)
        rc, answer, _ = invoke("stop_edge_stack")
        self.assertEqual(rc, 0, answer)
        self.assertNotIn(["compose", "-p", "halvora-edge", "stop"], [c["argv"] for c in docker_calls()[-2:]])
        rc, answer, _ = invoke("start_edge_stack", scale=ENGINE_WAIT_SCALE)
        self.assertEqual(rc, 0, answer)
        starts = [c["argv"] for c in lines(DOCKER_LOG) if c["prog"] == "systemctl" and "start" in c["argv"]]
        self.assertEqual(starts, [["--no-ask-password", "start", "docker"]])
        # A failing start is told with docker's own words, without their line end.
        set_docker(faults=[{"args": ["compose", "start"], "stderr": "container halvora-db: exit 1\n"}])
        rc, answer, _ = invoke("start_edge_stack")
        self.assertEqual((rc, answer), (1, "docker compose start failed: container halvora-db: exit 1"))

    def test_engine(self):
        # Never up after a start: the two-minute sentence (scaled wait, nominal text).
        set_docker(engine="down", start_engine=False)
        rc, answer, err = invoke("install_edge_stack")
        self.assertEqual(rc, 1)
        self.assertTrue(answer.startswith("Docker Engine did not become ready within two minutes. "), answer)
        self.assertIn("Edge Server install step 2/9", err)
        self.assertNotIn("Edge Server install step 3/9", err)
        # Docker Desktop's user unit is preferred when it exists.
        set_docker(engine="down", start_engine=True, desktop_unit=True, engine_down_checks=1)
        self.install_ok(scale=ENGINE_WAIT_SCALE)
        starts = [c["argv"] for c in lines(DOCKER_LOG) if c["prog"] == "systemctl" and "start" in c["argv"]]
        self.assertEqual(starts[-1], ["--user", "start", "docker-desktop"])
        # A refused service start: its own words, no waiting.
        set_docker(engine="down", desktop_unit=False,
                   system_start_error="Failed to start docker.service: Interactive authentication required.\n")
        rc, answer, _ = invoke("start_edge_stack")
        self.assertEqual((rc, answer), (1, "Could not start Docker: Failed to start docker.service: Interactive "
                                           "authentication required."))

    def test_missing_docker_or_compose(self):
        if any(os.access(p, os.X_OK) for p in ("/usr/bin/docker", "/usr/local/bin/docker")):
            self.skipTest("a real docker is installed here")
        env = dict(os.environ)
        env["PATH"] = "/usr/bin:/bin"
        rc, answer, _ = invoke("install_edge_stack", env=env)
        self.assertEqual(rc, 1)
        self.assertTrue(answer.startswith("Docker CLI not found. Install Docker Engine with its Compose plugin"), answer)
        set_docker(compose_version=False)
        rc, answer, _ = invoke("install_edge_stack")
        self.assertEqual(rc, 1)
        self.assertTrue(answer.startswith("Docker Compose v2 is unavailable."), answer)
        self.assertFalse(os.path.exists(COMPOSE))

    def test_failures_leave_a_clean_rerun(self):
        # The engine's words end with a line feed and repeat a line: the answer says the cause once.
        set_docker(faults=[{"args": ["compose", "up"], "times": 1,
                            "stderr": "network halvora: address in use\r\nnetwork halvora: address in use\n"}])
        rc, answer, _ = invoke("install_edge_stack")
        self.assertEqual((rc, answer), (1, "docker compose up failed: network halvora: address in use"))
        secret = read_env()["JWT_SECRET"]
        self.install_ok()
        self.assertEqual(read_env()["JWT_SECRET"], secret)
        # A missing image names the first one missing, with docker's words.
        shutil.rmtree(DATA)
        set_docker(images=[], load_skip=["halvora-edge/halvora-bacnet:local", "halvora-edge/halvora-lora:local"])
        rc, answer, _ = invoke("install_edge_stack")
        self.assertEqual((rc, answer), (1, "Required Edge image halvora-edge/halvora-bacnet:local is unavailable: "
                                           "Error response from daemon: No such image: "
                                           "halvora-edge/halvora-bacnet:local"))
        # Cancelled at the confirmation: nothing changes.
        set_docker(load_skip=[])
        before = len(lines(DOCKER_LOG))
        rc, answer, _ = invoke("install_edge_stack", confirm="no")
        self.assertEqual((rc, answer), (1, "Local Edge installation was cancelled"))
        self.assertEqual(len(lines(DOCKER_LOG)), before)

    def test_killed_installs_rerun_to_the_same_stack(self):
        def kill_when(cond, what):
            p = spawn("install_edge_stack")
            try:
                wait_for(lambda: cond() or p.poll() is not None, what)
                self.assertIsNone(p.poll(), f"the install ended before {what}: {p.communicate()}")
            finally:
                p.send_signal(signal.SIGKILL)
                p.wait()

        # In a hanging image load (the .env is written by then).
        set_docker(faults=[{"args": ["load"], "hang": True, "times": 1}])
        kill_when(lambda: any(c["argv"][:1] == ["load"] for c in docker_calls()), "docker load")
        secret = read_env()["JWT_SECRET"]
        # In a hanging "compose up", while a second process is refused.
        set_docker(faults=[{"args": ["compose", "up"], "hang": True, "times": 1}])
        p = spawn("install_edge_stack")
        try:
            wait_for(lambda: any(c["argv"][3:4] == ["up"] for c in docker_calls()), "compose up")
            for command in ("install_edge_stack", "stop_edge_stack", "start_edge_stack"):
                rc, answer, _ = invoke(command)
                self.assertEqual((rc, answer), (1, BUSY), command)
        finally:
            p.send_signal(signal.SIGKILL)
            p.wait()
        # Between the password file and the account: the account request hangs.
        write_json(SCRIPT, {"gateway": {"faults": [{"method": "POST", "path": "/auth/v1/admin/users", "delay": 60,
                                                    "status": 500, "times": 1}]}})
        creds = os.path.join(COMPOSE, "admin-credentials.json")
        kill_when(lambda: os.path.exists(creds), "the administrator's password file")
        with open(creds, encoding="utf-8") as f:
            stored = json.load(f)["password"]
        write_json(SCRIPT, {})
        self.install_ok()
        self.assertEqual(read_env()["JWT_SECRET"], secret)
        state = gateway_state()
        admins = [u for u in state["users"] if u["email"] == "admin@halvora-edge.local"]
        self.assertEqual(len(admins), 1)
        self.assertEqual(admins[0].get("password"), stored)
        self.assertEqual(len(state["organizations"]), 1)

    def test_network_server_refusing(self):
        # Refusing every sign-in: no key, the notice, and the installation succeeds.
        write_json(SCRIPT, {"network_server": {"login": {"code": 16, "message": "invalid credentials"}}})
        _, err = self.install_ok()
        self.assertIn("ChirpStack API key bootstrap skipped", err)
        self.assertEqual(read_config()["chirpstack"]["api_token"], "")
        # Still starting for two attempts: the key comes with the third.
        open(STACK_LOG, "w").close()
        write_json(SCRIPT, {"network_server": {"login": {"code": 14, "message": "starting", "times": 2}}})
        _, err = self.install_ok()
        logins = [e for e in lines(STACK_LOG) if e.get("call") == "Login"]
        self.assertEqual(len(logins), 3)
        tokens = [e["token"] for e in lines(STACK_LOG) if e.get("call") == "CreateApiKey" and e.get("token")]
        self.assertEqual(read_config()["chirpstack"]["api_token"], tokens[-1])


def main():
    global INVOKE
    if len(sys.argv) < 2 or not NS:
        sys.exit("usage: tools/with-edge-ns -- edge_stack_invoke_test.py HALVORA_INVOKE")
    INVOKE = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
