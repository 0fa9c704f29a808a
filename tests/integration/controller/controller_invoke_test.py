#!/usr/bin/python3
"""The controller commands as the page drives them, through halvora-invoke against a simulated Qel
controller (sim/bluez, tools/with-ble-sim), the fake cloud (sim/cloud) and the fake Edge (sim/edge):
pairing by window bond and by cloud proof with the claim, the remembered bond file, output commands
and status, the maintenance checks, and links that drop halfway.

usage: controller_invoke_test.py HALVORA_INVOKE
The cloud functions' domain of the build comes from HALVORA_CLOUD_FUNCTIONS_DOMAIN.
"""

import json
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "sim"))
import temp_folder  # noqa: E402
sys.path.insert(0, os.path.join(ROOT, "sim", "cloud"))
from fake_cloud_client import FakeCloud, test_token  # noqa: E402

WITH_SIM = os.path.join(ROOT, "tools", "with-ble-sim")
FAKE_EDGE = os.path.join(ROOT, "sim", "edge", "fake_edge.py")
INVOKE = None
DOMAIN = os.environ.get("HALVORA_CLOUD_FUNCTIONS_DOMAIN", "cloudfunctions.net")
SCALE = "0.1"

SERIAL = 0xF1000A2B  # 4043311659
ADDRESS = "C0:12:34:56:0A:2B"
OTHER = 0xF1000B3C
OTHER_ADDRESS = "C0:12:34:56:0B:3C"
HOST = f"us-central1-halvora-test.{DOMAIN}"
U1 = test_token(user_id="u1")
BOND_FILE = "qel-ble-authorized-bonds.json"


def controller(address=ADDRESS, serial=SERIAL, **extra):
    spec = {"kind": "controller", "address": address, "serial": hex(serial), "bond_generation": 3}
    spec.update(extra)
    return spec


def args(**kw):
    return json.dumps(kw)


def pair(**kw):
    return "pair_qel_controller " + args(serialNumber=SERIAL, **kw)


def command(type_, payload, serial=SERIAL, token=""):
    return "ble_qel_output_command " + args(serialNumber=serial, deviceId="HALVORA-QEL-%04X" % (serial & 0xFFFF),
                                            accessToken=token, command={"type": type_, "payload": payload})


def status(serial=SERIAL, token=""):
    return "ble_qel_read_status " + args(serialNumber=serial, deviceId="HALVORA-QEL-%04X" % (serial & 0xFFFF),
                                         accessToken=token)


CLOUD_TARGET = "@cloud-target halvora-test"

# The session's last step prints the simulator's statistics and the controllers' state.
PROBE = ("import dbus,os,json,sys; b=dbus.bus.BusConnection(os.environ['DBUS_SYSTEM_BUS_ADDRESS']); "
         "s=b.get_object('app.halvora.BleSim','/app/halvora/BleSim'); i='app.halvora.BleSim1'; "
         "st=json.loads(s.Stats(dbus_interface=i)); "
         "st['state']={a: json.loads(s.DeviceState(a, dbus_interface=i)) for a in sys.argv[1:]}; print(json.dumps(st))")


class Run:
    """One halvora-invoke session against one scenario, in a data folder that may be shared."""

    def __init__(self, devices, lines, data=None, cloud=None, env=None, options=()):
        self.dir = temp_folder.make("controller-invoke-")
        self.data = data or os.path.join(self.dir, "data")
        path = os.path.join(self.dir, "scenario.json")
        with open(path, "w") as f:
            json.dump({"devices": devices}, f)
        stats = os.path.join(self.dir, "stats.json")
        opts = list(options)
        if cloud:
            opts.append("--connect-to=" + cloud.connect_to(HOST))
        addresses = " ".join(d["address"] for d in devices)
        shell = (f'{INVOKE} --ble-time-scale={SCALE} {" ".join(opts)} --session; rc=$?; '
                 f'/usr/bin/python3 -c "{PROBE}" {addresses} > {stats}; exit $rc')
        run_env = dict(os.environ, XDG_DATA_HOME=self.data, HOME=os.path.join(self.dir, "home"))
        run_env.pop("HALVORA_SENTRY_DSN", None)
        if cloud:
            run_env["SSL_CERT_FILE"] = cloud.ca
        run_env.update(env or {})
        os.makedirs(run_env["HOME"], exist_ok=True)
        p = subprocess.run([WITH_SIM, path, "--", "sh", "-c", shell], input="\n".join(lines) + "\n",
                           capture_output=True, text=True, env=run_env, timeout=180)
        self.rc, self.stderr = p.returncode, p.stderr
        self.lines = [json.loads(line) for line in p.stdout.splitlines() if line.strip()]
        self.answers = [a for a in self.lines if isinstance(a, dict) and "command" in a]
        with open(stats) as f:
            self.stats = json.load(f)

    def answer(self, i):
        a = self.answers[i]
        return a["ok"], a["value"]

    def state(self, address=ADDRESS):
        return self.stats["state"][address]

    def bond_file(self):
        path = os.path.join(self.data, "app.halvora.desktop", BOND_FILE)
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return f.read()


class WindowBond(unittest.TestCase):
    def test_pairs_through_the_open_window_without_a_cloud(self):
        r = Run([controller(pairing_window=True)], [pair(bondOnly=True)])
        self.assertEqual(r.answer(0), (True, {
            "success": True,
            "identity": {"device_id": "HALVORA-QEL-0A2B", "serial": "F1000A2B", "hw_rev": "C3", "fw_version": "2.4.1",
                         "mode": "ac", "provisioned": True, "dev_eui": "70B3D57ED0050A2B", "adv": 1},
            "claimToken": None, "claimed": False}), r.stderr)
        self.assertEqual(r.state()["security"]["window_bonds"], 1)
        self.assertIsNone(r.bond_file(), "a window bond is not remembered")

    def test_a_closed_window_is_told_with_its_code(self):
        r = Run([controller(pairing_window=False)], [pair(bondOnly=True), pair()])
        for i in range(2):
            ok, text = r.answer(i)
            self.assertFalse(ok)
            self.assertTrue(text.startswith("qel-link-error:window-closed: Controller refused the window bond: "), text)
            self.assertFalse(text.endswith("."), text)
        self.assertFalse(r.stats["devices"][ADDRESS]["connected"])


class CloudProof(unittest.TestCase):
    def setUp(self):
        self.cloud = FakeCloud({"controllers": {"F1000A2B": {"members": []}}})
        self.addCleanup(self.cloud.stop)

    def test_proof_claims_remembers_and_asks_again_for_a_new_generation(self):
        challenge = self.cloud.issue_challenge()
        data = temp_folder.make("controller-data-")
        r = Run([controller(claim_attestation={"last_byte": 2})],
                [CLOUD_TARGET, pair(accessToken=U1, claimChallenge=challenge, timezone="Europe/Berlin")],
                data=data, cloud=self.cloud)
        self.assertEqual(len(r.answers), 1, r.stderr[-3000:])
        ok, value = r.answer(0)
        self.assertTrue(ok, value)
        self.assertTrue(value["claimed"])
        self.assertRegex(value["claimToken"], r"^[0-9a-f]{32}02$")
        self.assertEqual(value["identity"]["device_id"], "HALVORA-QEL-0A2B")
        self.assertEqual(r.bond_file(), '{\n  "u1:F1000A2B": {\n    "bond_gen": 3\n  }\n}')
        proofs = self.cloud.calls("authorizeQelBle")
        self.assertEqual(len(proofs), 1)
        self.assertEqual(proofs[0]["host"], HOST)
        self.assertEqual(proofs[0]["json"]["data"]["serial"], "F1000A2B")
        claim = self.cloud.calls("Lm9TxQ4c05032031")[0]["json"]["data"]
        self.assertEqual(claim["claimToken"], value["claimToken"])
        self.assertEqual(claim["timezone"], "Europe/Berlin")
        self.assertIn("u1", self.cloud.state()["controllers"]["F1000A2B"]["members"])

        # The remembered bond: no proof asked for; the account is a member, so the claim without a
        # token succeeds.
        self.cloud.clear_calls()
        r = Run([controller(bonds={"00:1A:7D:DA:71:10": 3})], [CLOUD_TARGET, pair(accessToken=U1)], data=data,
                cloud=self.cloud)
        self.assertEqual(r.answer(0)[1]["claimed"], True, r.answer(0))
        self.assertIsNone(r.answer(0)[1]["claimToken"])
        self.assertEqual(self.cloud.calls("authorizeQelBle"), [])
        self.assertEqual(r.state()["authorized"], None)  # the link ended with the command
        self.assertEqual(r.state()["security"]["bond_accepted"], 1)

        # Generation 4: the remembered bond no longer counts; a proof again, recorded anew.
        self.cloud.clear_calls()
        r = Run([controller(bond_generation=4, bonds={"00:1A:7D:DA:71:10": 3})], [CLOUD_TARGET, pair(accessToken=U1)],
                data=data, cloud=self.cloud)
        self.assertTrue(r.answer(0)[0], r.answer(0))
        self.assertEqual(len(self.cloud.calls("authorizeQelBle")), 1)
        self.assertEqual(r.state()["security"]["bond_requests"], 0, "a bond of another generation is not tried")
        self.assertEqual(r.bond_file(), '{\n  "u1:F1000A2B": {\n    "bond_gen": 4\n  }\n}')

    def test_cloud_refusals_in_words(self):
        self.cloud.configure({"controllers": {"F1000A2B": {"members": ["u1"], "key": None}}})
        r = Run([controller()], [CLOUD_TARGET, pair(accessToken=U1)], cloud=self.cloud)
        self.assertEqual(r.answer(0), (False, "qel-link-error:key-not-provisioned: Controller key not provisioned"))

        self.cloud.configure({"controllers": {"F1000A2B": {"members": [], "key": "00" * 32}}})
        scripts = [{"function": "authorizeQelBle", "error": {"status": "permission_denied", "message": "x"}},
                   {"function": "authorizeQelBle", "error": {"status": "UNAVAILABLE", "message": "down"}},
                   {"function": "authorizeQelBle", "body": "<html>", "status": 502},
                   {"function": "authorizeQelBle", "big": 70000, "status": 200, "json": {"result": {"proof": "AAAA"}}},
                   {"function": "authorizeQelBle", "drop": True}]
        self.cloud.script(scripts)
        r = Run([controller()], [CLOUD_TARGET, pair(accessToken=U1), pair(accessToken=U1), pair(accessToken=U1),
                                 pair(accessToken=U1), pair(accessToken=U1), pair()], cloud=self.cloud)
        texts = [r.answer(i)[1] for i in range(0, 6)]
        self.assertEqual(texts[0], "qel-link-error:claim-window-required: authorizeQelBle refused and no claim "
                                   "attestation was available")
        self.assertEqual(texts[1], "qel-link-error:offline: cloud unreachable: down")
        self.assertEqual(texts[2], "Controller authorization failed: cloud refused: HTTP 502: not JSON")
        self.assertEqual(texts[3], "Controller authorization failed: cloud refused: HTTP 200: not JSON")
        self.assertTrue(texts[4].startswith("qel-link-error:offline: cloud unreachable: "), texts[4])
        self.assertEqual(texts[5], "Controller authorization failed: cloud refused: sign in to Halvora Cloud to link "
                                   "this Controller")
        self.assertEqual(r.state()["security"]["nonces"], 6, "the nonce is read before the cloud is asked")
        self.assertEqual(r.state()["security"]["proofs"], 0)


class Outputs(unittest.TestCase):
    def test_output_on_reaches_the_channel_and_the_status_answers(self):
        r = Run([controller(pairing_window=True)], [command("output_on", {"ch": 2}), status()])
        ok, value = r.answer(0)
        self.assertTrue(ok, value)
        self.assertEqual(value["channels"][2], {"state": 2, "fault": 0, "levelPct": 100, "currentMa": 0})
        self.assertEqual(list(value), ["serialNumber", "deviceFault", "channels", "readAt"])
        frames = r.state()["frames"]
        self.assertEqual(len(frames), 1)
        self.assertTrue(frames[0]["hex"].startswith("0002000000"), frames[0])
        token = frames[0]["token"]
        self.assertEqual(frames[0]["hex"][10:], token.to_bytes(4, "little").hex())
        self.assertNotIn(token, (0, 0xFFFFFFFE, 0xFFFFFFFF))
        self.assertEqual(r.answer(1)[1]["channels"], value["channels"])

    def test_a_refusal_is_told_by_name_and_no_status_is_read(self):
        r = Run([controller(pairing_window=True, command_result={"channels": {"2": 2}})], [command("output_on", {"ch": 2})])
        self.assertEqual(r.answer(0), (False, "Controller refused the output command: LEAK_INTERLOCK"))
        self.assertEqual(r.state()["reads"]["status"], 0)
        self.assertFalse(r.stats["devices"][ADDRESS]["connected"])

    def test_silence_answers_the_status(self):
        r = Run([controller(pairing_window=True, command_result={"silent": True})], [command("output_off", {"ch": 1})])
        self.assertTrue(r.answer(0)[0], r.answer(0))
        self.assertIn("command written; no result", r.stderr)

    def test_argument_refusals_come_before_the_radio(self):
        r = Run([controller(pairing_window=True)], [
            command("output_level", {"ch": 2, "level": 50}),
            command("output_pulse", {"ch": 2}),
            "ble_qel_output_command " + args(serialNumber=SERIAL, deviceId="HALVORA-QEL-0A2B", accessToken="",
                                             command={"type": 7}),
            command("output_on", {"ch": 2}, serial=0xA1000001),
            "ble_qel_output_command " + args(serialNumber=SERIAL, deviceId="HALVORA-QEL-0a2b", accessToken="",
                                             command={"type": "output_on", "payload": {"ch": 2}}),
            command("output_on", {"ch": 2}, token="tok "),
            status(serial=4294967296)])
        self.assertEqual(r.answer(0), (False, "'output_level' is not an output control command; this door carries "
                                              "output on/off/pulse only"))
        self.assertFalse(r.answer(1)[0])
        self.assertTrue(r.answer(1)[1].startswith("command encode failed: "), r.answer(1))
        self.assertEqual(r.answer(2), (False, "command has no 'type'"))
        self.assertEqual(r.answer(3), (False, "Selected Bluetooth device is not a Controller"))
        self.assertEqual(r.answer(4), (False, "Controller identity is invalid"))
        self.assertEqual(r.answer(5), (False, "a valid signed-in session is required for controller maintenance"))
        self.assertEqual(r.answer(6), (False, "Controller serial number is invalid"))
        self.assertEqual(r.stats["devices"][ADDRESS]["connect"], 0)

    def test_an_unknown_controller_is_not_found_in_words(self):
        r = Run([controller(pairing_window=True)], [status(serial=OTHER), "pair_qel_controller " + args(serialNumber=OTHER)])
        self.assertTrue(r.answer(0)[1].startswith("Controller not found over Bluetooth: "), r.answer(0))
        self.assertTrue(r.answer(1)[1].startswith("Controller not found: "), r.answer(1))


class Drops(unittest.TestCase):
    """The controller drops the link after one step: a text, the link down, the radio lease free (the
    next command, to another controller, runs at once)."""

    def run_drop(self, step, lines, cloud=None, **extra):
        devices = [controller(link={"drop_after": [step]}, **extra), controller(OTHER_ADDRESS, OTHER, pairing_window=True)]
        r = Run(devices, lines + ["pair_qel_controller " + args(serialNumber=OTHER, bondOnly=True)], cloud=cloud)
        ok, text = r.answer(len(r.answers) - 2)
        self.assertFalse(ok, step)
        self.assertFalse(r.stats["devices"][ADDRESS]["connected"], step)
        self.assertTrue(r.answer(len(r.answers) - 1)[0], (step, r.answer(len(r.answers) - 1)))
        return text

    def test_drops_after_each_step(self):
        text = self.run_drop("bond", [pair(bondOnly=True)], pairing_window=True)
        self.assertTrue(text.startswith("Controller Device Info read failed: "), text)
        text = self.run_drop("device_info", [status()], pairing_window=True)
        self.assertTrue(text.startswith("Controller status read failed: "), text)
        cloud = FakeCloud({"controllers": {"F1000A2B": {"members": ["u1"]}}})
        self.addCleanup(cloud.stop)
        text = self.run_drop("nonce", [CLOUD_TARGET, pair(accessToken=U1)], cloud=cloud)
        self.assertTrue(text.startswith("Controller authorization failed: Controller refused the authorization proof: "),
                        text)
        text = self.run_drop("proof", [CLOUD_TARGET, pair(accessToken=U1)], cloud=cloud)
        self.assertTrue(text.startswith("Controller Device Info read failed: "), text)


class Maintenance(unittest.TestCase):
    def start_edge(self, *options):
        p = subprocess.Popen(["/usr/bin/python3", FAKE_EDGE, "--cert-dir", temp_folder.make("edge-"), *options],
                             stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (p.terminate(), p.wait(), p.stdout.close()))
        fields = dict(f.split("=", 1) for f in p.stdout.readline().split()[2:])
        return f"https://127.0.0.1:{fields['port']}", fields["fingerprint"]

    def test_edge_checks(self):
        origin, fingerprint = self.start_edge("--timescale-authorized-serials", "17, 42 , 1234")
        anon = "fake-anon-key.abc_DEF-123~"
        # The made-up session counts as one this Edge issued (the check that it did is tested on its own).
        lines = ["trust_edge_certificate " + args(endpoint=origin, fingerprint=fingerprint),
                 "set_storage_target " + args(timescaleApiUrl=origin, supabaseUrl=origin, supabaseAnonKey=anon),
                 f"@signed-in {U1} {origin}",
                 "@authorize controller " + args(deviceId="HALVORA-QEL-0A2B", accessToken=U1, serialNumber=SERIAL),
                 "@authorize controller " + args(deviceId="HALVORA-QEL-0a2b", accessToken=U1, serialNumber=SERIAL),
                 "@authorize sensor " + args(accessToken=U1, serialNumber=1234),
                 "@authorize sensor " + args(accessToken=U1, serialNumber=123),
                 "@authorize sensor " + args(accessToken=U1 + "\n", serialNumber=1234)]
        r = Run([controller()], lines, options=["--confirm=yes"])
        self.assertTrue(r.answer(0)[0] and r.answer(1)[0], (r.answers, r.stderr))
        printed = [l for l in r.lines if not isinstance(l, dict)]
        self.assertEqual(printed, [None, "Controller identity is invalid", None, "Edge Server did not authorize this sensor",
                                   "a valid signed-in session is required for device maintenance"])

        origin, fingerprint = self.start_edge("--qel-authorize-status", "200")
        lines[:3] = ["trust_edge_certificate " + args(endpoint=origin, fingerprint=fingerprint),
                     "set_storage_target " + args(timescaleApiUrl=origin, supabaseUrl=origin, supabaseAnonKey=anon),
                     f"@signed-in {U1} {origin}"]
        r = Run([controller()], lines[:4], options=["--confirm=yes"])
        self.assertEqual([l for l in r.lines if not isinstance(l, dict)], ["Edge Server denied controller maintenance (200 OK)"])

    def test_cloud_checks(self):
        cloud = FakeCloud({"controllers": {"F1000A2B": {"members": ["u1"]}}, "sensors": {"1234": {"members": ["u1"]}}})
        self.addCleanup(cloud.stop)
        lines = [CLOUD_TARGET,
                 "@authorize controller " + args(deviceId="HALVORA-QEL-0A2B", accessToken=U1, serialNumber=SERIAL),
                 "@authorize controller " + args(deviceId="HALVORA-QEL-0A2B", accessToken=test_token(user_id="u2"),
                                                 serialNumber=SERIAL),
                 "@authorize sensor " + args(accessToken=U1, serialNumber=1234),
                 "@authorize sensor " + args(accessToken=test_token(user_id="u2"), serialNumber=1234)]
        r = Run([controller()], lines, cloud=cloud)
        self.assertEqual([l for l in r.lines if not isinstance(l, dict)],
                         [None, "Halvora Cloud denied controller maintenance (403 Forbidden)", None,
                          "Halvora Cloud did not authorize this sensor (403 Forbidden)"])


if __name__ == "__main__":
    INVOKE = sys.argv.pop(1)
    unittest.main()
