#!/usr/bin/python3
"""LoRa provisioning of a Qel controller as the page drives it: halvora-invoke beside the simulated
controller (sim/bluez, tools/with-ble-sim, pairing window open) and the fake Edge daemon
(sim/edge/fake_daemon.py, reached through HALVORA_DAEMON_API_URL and _TOKEN). Checks what reaches
the controller and the daemon, in which order, the refusals before anything is registered, the
join wait, recovery from a dropped link and the converging re-run, and that no key or token shows in
the output at the most verbose log level.

usage: lora_invoke_test.py HALVORA_INVOKE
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
WITH_SIM = os.path.join(ROOT, "tools", "with-ble-sim")
FAKE_DAEMON = os.path.join(ROOT, "sim", "edge", "fake_daemon.py")
INVOKE = None
SCALE = "0.1"

SERIAL = 0xF1000001  # 4043309057
ADDRESS = "C0:12:34:56:00:01"
DEVICE_ID = "HALVORA-QEL-0001"
DEV_EUI = "0a1b2c3d40000001"
ACCESS_TOKEN = "acc-tok-5e1f0c93d27b"
DAEMON_TOKEN = "daemon-tok-b84d11a6f0e2"

PROBE = ("import dbus,os,json,sys; b=dbus.bus.BusConnection(os.environ['DBUS_SYSTEM_BUS_ADDRESS']); "
         "s=b.get_object('app.halvora.BleSim','/app/halvora/BleSim'); i='app.halvora.BleSim1'; "
         "st=json.loads(s.Stats(dbus_interface=i)); "
         "st['state']={a: json.loads(s.DeviceState(a, dbus_interface=i)) for a in sys.argv[1:]}; print(json.dumps(st))")

JOINED_TEXT = "Keys written, waiting for join — retry status"


def controller(dev_eui="colons", **extra):
    spec = {"kind": "controller", "address": ADDRESS, "serial": hex(SERIAL), "pairing_window": True,
            "lora": {"dev_eui": dev_eui}}
    spec.update(extra)
    return spec


def provision(serial=SERIAL, device_id=DEVICE_ID):
    return "provision_qel_lora " + json.dumps({"serialNumber": serial, "deviceId": device_id,
                                               "accessToken": ACCESS_TOKEN})


class Run:
    """One harness session beside the simulator and the fake daemon; `daemon_scripts` are queued
    first. `daemon=False` points the desktop at a closed loopback port instead; `daemon=None` leaves it
    no daemon at all (no variables, no daemon settings in the empty home folder)."""

    def __init__(self, devices, lines, daemon_scripts=(), confirm="yes", daemon=True):
        self.dir = temp_folder.make("lora-invoke-")
        scenario = os.path.join(self.dir, "scenario.json")
        with open(scenario, "w") as f:
            json.dump({"devices": devices}, f)
        scripts = os.path.join(self.dir, "scripts.json")
        with open(scripts, "w") as f:
            json.dump(list(daemon_scripts), f)
        stats = os.path.join(self.dir, "stats.json")
        daemon_stats = os.path.join(self.dir, "daemon.json")
        shell = (f'{INVOKE} --ble-time-scale={SCALE} --confirm={confirm} --session; rc=$?; '
                 f'/usr/bin/python3 -c "{PROBE}" {ADDRESS} > {stats}; exit $rc')
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(self.dir, "data"), HOME=os.path.join(self.dir, "home"),
                   HALVORA_LOG="debug")
        env.pop("HALVORA_SENTRY_DSN", None)
        os.makedirs(env["HOME"], exist_ok=True)
        command = [WITH_SIM, "--time-scale", SCALE, scenario, "--", "sh", "-c", shell]
        if daemon:
            command = ["/usr/bin/python3", FAKE_DAEMON, "--token", DAEMON_TOKEN, "--script", scripts,
                       "--stats-out", daemon_stats, "--"] + command
        elif daemon is False:
            env.update(HALVORA_DAEMON_API_URL="http://127.0.0.1:1", HALVORA_DAEMON_API_TOKEN=DAEMON_TOKEN)
        else:
            for name in ("HALVORA_DAEMON_API_URL", "HALVORA_DAEMON_API_TOKEN", "XDG_CONFIG_HOME"):
                env.pop(name, None)
        p = subprocess.run(command, input="\n".join(lines) + "\n", capture_output=True, text=True, env=env,
                           timeout=300)
        self.rc, self.stdout, self.stderr = p.returncode, p.stdout, p.stderr
        self.answers = [json.loads(line) for line in p.stdout.splitlines() if line.strip()]
        self.answers = [a for a in self.answers if isinstance(a, dict) and "command" in a]
        with open(stats) as f:
            self.stats = json.load(f)
        self.daemon = {"requests": [], "devices": {}, "commission_calls": 0, "join_status_calls": 0}
        if daemon:
            with open(daemon_stats) as f:
                self.daemon = json.load(f)

    def answer(self, i=0):
        a = self.answers[i]
        return a["ok"], a["value"]

    def state(self):
        return self.stats["state"][ADDRESS]

    def lora(self):
        return self.state()["lora"]

    def transfer_frames(self):
        return self.state()["config"]["transfer_frames"]

    def disconnected(self):
        return not self.stats["devices"][ADDRESS]["connected"]

    def daemon_key(self):
        return self.daemon["devices"][DEV_EUI]["app_key"]

    def assert_no_secret_in_output(self, test):
        """Neither the AppKeys the daemon got, nor the access token, nor the daemon token, in any case."""
        text = (self.stdout + self.stderr).lower()
        test.assertIn("provision_qel_lora", text, "the debug log is on")
        keys = {r["body"]["app_key"] for r in self.daemon["requests"]
                if isinstance(r.get("body"), dict) and "app_key" in r["body"]}
        for secret in keys | {ACCESS_TOKEN, DAEMON_TOKEN}:
            test.assertNotIn(secret.lower(), text, "a secret reached the output")
        # The key also never shows as the bytes of a lora_keys_set frame.
        for key in keys:
            test.assertNotIn(key[:16], text)


class Provision(unittest.TestCase):
    def test_provisioned_and_joined(self):
        r = Run([controller()], [provision()], [
            {"function": "join_status", "joined": False, "times": 2},
            {"function": "join_status", "joined": True, "dev_addr": "01ABCDEF"}])
        ok, value = r.answer()
        self.assertTrue(ok, (value, r.stderr[-3000:]))
        self.assertEqual(value, {"serialNumber": SERIAL, "devEui": DEV_EUI, "joinEui": "0a1b2c3d00000000",
                                 "applicationId": "app-edge-1", "deviceProfileId": "profile-class-c",
                                 "keysRotated": False, "joined": True, "devAddr": "01ABCDEF",
                                 "joinMessage": "Joined (DevAddr 01ABCDEF)", "success": True})
        self.assertEqual(list(value), ["serialNumber", "devEui", "joinEui", "applicationId", "deviceProfileId",
                                       "keysRotated", "joined", "devAddr", "joinMessage", "success"])
        commission = r.daemon["requests"][0]
        self.assertTrue(commission["authorized"])
        body = commission["body"]
        self.assertEqual(list(body), ["serial_number", "dev_eui", "app_key", "name", "force_rotate",
                                      "device_profile_name"])
        self.assertEqual((body["serial_number"], body["dev_eui"], body["name"], body["force_rotate"],
                          body["device_profile_name"]),
                         (SERIAL, DEV_EUI, "F1000001", True, "HalVora Qel Controller (Class C)"))
        self.assertRegex(body["app_key"], "^[0-9a-f]{32}$")
        self.assertEqual(r.daemon["join_status_calls"], 3)
        self.assertTrue(all(q["path"] == "/api/v1/devices/lora-join-status/" + DEV_EUI
                            for q in r.daemon["requests"][1:]))
        lora = r.lora()
        self.assertEqual(lora["join_eui"], "0A1B2C3D00000000")
        self.assertEqual(lora["app_key"], body["app_key"].upper(), "the controller holds the key the daemon got")
        self.assertEqual(lora["keys_sets"], 1)
        self.assertEqual(lora["radio_mode"], "lorawan")
        self.assertEqual(lora["radio_mode_sets"], [{"hex": "140101", "owner": "lorawan", "user_pinned": True}])
        frames = [bytes.fromhex(f["hex"]) for f in r.transfer_frames()]
        self.assertEqual([len(f) for f in frames], [9, 28, 8])
        self.assertEqual(frames[0][2], 0x25)
        self.assertTrue(r.disconnected())
        r.assert_no_secret_in_output(self)

    def test_a_daemon_that_does_not_accept_leaves_the_controller_untouched(self):
        cases = [
            ({"function": "commission", "status": 200},
             "Edge ChirpStack registration failed: Edge commission failed with HTTP 200 OK"),
            ({"function": "commission", "status": 503, "error": "ChirpStack API key missing"},
             "Edge ChirpStack registration failed: ChirpStack API key missing"),
            ({"function": "commission", "omit": ["device_profile_id"]},
             "Edge daemon returned an invalid response: missing field `device_profile_id`"),
            # The controller's request carries no session: a 401 refuses the daemon's API token.
            ({"function": "commission", "status": 401, "error": "bad token"},
             {"message": "Edge ChirpStack registration failed: bad token", "daemon": "token-refused",
              "daemonInstallable": False}),
        ]
        for script, text in cases:
            with self.subTest(text):
                r = Run([controller()], [provision()], [script])
                ok, value = r.answer()
                if isinstance(value, dict):
                    self.assertTrue(value.pop("address").startswith("http://127.0.0.1:"), value)
                self.assertEqual((ok, value), (False, text))
                self.assertEqual(r.transfer_frames(), [], "nothing reached the configuration characteristic")
                self.assertEqual(r.lora()["radio_mode_sets"], [])
                self.assertEqual(r.daemon["join_status_calls"], 0)
                self.assertTrue(r.disconnected())

    def test_daemon_gone(self):
        r = Run([controller()], [provision()], daemon=False)
        ok, value = r.answer()
        self.assertFalse(ok)
        self.assertEqual({k: v for k, v in value.items() if k != "message"},
                         {"daemon": "not-answering", "address": "http://127.0.0.1:1", "daemonInstallable": False})
        self.assertTrue(value["message"].startswith(
            "Cannot reach Edge daemon at http://127.0.0.1:1. Is Edge Server running? ("), value)
        self.assertEqual(r.transfer_frames(), [])
        self.assertIsNone(r.lora()["app_key"])
        self.assertTrue(r.disconnected())
        r = Run([controller()], [provision()], [{"function": "commission", "gone": True}])
        ok, value = r.answer()
        self.assertFalse(ok)
        self.assertEqual(value["daemon"], "not-answering")
        self.assertTrue(value["message"].startswith("Cannot reach Edge daemon at http://127.0.0.1:"), value)
        self.assertEqual(r.transfer_frames(), [])

    def test_no_daemon_is_found_before_the_person_is_asked(self):
        r = Run([controller()], [provision()], confirm="no", daemon=None)
        ok, value = r.answer()
        self.assertFalse(ok)
        config = os.path.join(r.dir, "home", ".config", "Halvora Edge", "config.toml")
        # What is missing and where it is set go beside the words, for the page to say in its own.
        self.assertEqual(value, {"message": f"Cannot read Edge daemon config at {config}. Start Edge Server, or set "
                                            "HALVORA_DAEMON_API_URL and HALVORA_DAEMON_API_TOKEN.",
                                 "daemon": "settings-file", "settingsFile": config, "daemonInstallable": False})
        self.assertNotIn("Provision LoRa on the controller?", r.stderr, "nothing is asked that cannot be done")
        self.assertEqual(r.stats["devices"][ADDRESS]["connect"], 0)

    def test_dev_eui_forms(self):
        inventory = "invalid Controller inventory identity: "
        cases = [
            ("upper", True, None),
            ("missing", False, "Controller DevEUI read failed: BLE error: Controller Device Info has no dev_eui field — "
                               "the controller firmware is too old for LoRa provisioning"),
            ("short", False, "Controller DevEUI read failed: BLE error: Controller Device Info dev_eui is not 16 hex "
                             "chars (got 15)"),
            ("zeros", False, "Controller reports an all-zero DevEUI; its factory identity is missing. Re-run factory "
                             "provisioning before LoRa provisioning."),
            ("foreign", False, "Controller DevEUI 70b3d57ed0000001 is outside the Halvora OUI-36 block (0A1B2C3D4); "
                               "refusing to provision a foreign identity"),
            ("other_serial", False, inventory),
        ]
        for form, succeeds, text in cases:
            with self.subTest(form):
                r = Run([controller(form)], [provision()], [{"function": "join_status", "joined": True,
                                                             "dev_addr": ""}])
                ok, value = r.answer()
                self.assertEqual(ok, succeeds, value)
                if succeeds:
                    self.assertEqual(value["devEui"], DEV_EUI)
                    self.assertEqual((value["joined"], value["devAddr"], value["joinMessage"]), (True, None, "Joined"))
                    continue
                if text == inventory:
                    self.assertTrue(value.startswith(inventory), value)
                else:
                    self.assertEqual(value, text)
                self.assertEqual(r.daemon["commission_calls"], 0, "nothing was registered")
                self.assertEqual(r.transfer_frames(), [])

    def test_refusals_before_the_radio(self):
        r = Run([controller()], [provision(serial=4294967296), provision(serial=0xA1000001),
                                 provision(device_id="HALVORA-QEL-0002")])
        self.assertEqual([r.answer(i) for i in range(3)],
                         [(False, "Controller serial number is invalid"),
                          (False, "Selected Bluetooth device is not a Controller"),
                          (False, "Controller identity is invalid")])
        r2 = Run([controller()], [provision()], confirm="no")
        self.assertEqual(r2.answer(), (False, "operation cancelled in the native confirmation dialog"))
        for run in (r, r2):
            self.assertEqual(run.stats["devices"][ADDRESS]["connect"], 0)
            self.assertEqual(run.daemon["requests"], [])


class Reliability(unittest.TestCase):
    def test_a_link_drop_inside_lora_keys_set_is_recovered(self):
        r = Run([controller(config={"transfer": {"drop_after": [2]}})], [provision()])
        ok, value = r.answer()
        self.assertTrue(ok, (value, r.stderr[-3000:]))
        self.assertEqual(r.lora()["app_key"], r.daemon_key().upper())
        self.assertEqual(r.lora()["keys_sets"], 1)
        self.assertGreater(len(r.transfer_frames()), 3, "the transfer went on after the drop")
        self.assertEqual(r.lora()["radio_mode"], "lorawan")
        r.assert_no_secret_in_output(self)

    def test_exhausted_passes_then_a_converging_run(self):
        lost = [{"lost": True}] * 3
        r = Run([controller(config={"transfer": {"final": lost}})], [provision(), provision()])
        ok, value = r.answer(0)
        self.assertFalse(ok)
        self.assertTrue(value.startswith("ChirpStack now holds a new key but the controller write failed: "), value)
        self.assertTrue(value.endswith(". Run Provision LoRa again to converge."), value)
        ok, value = r.answer(1)
        self.assertTrue(ok, (value, r.stderr[-3000:]))
        self.assertTrue(value["keysRotated"], "the re-run replaced the key the daemon held")
        keys = [q["body"]["app_key"] for q in r.daemon["requests"] if q["path"] == "/api/v1/devices/commission"]
        self.assertEqual(len(keys), 2)
        self.assertNotEqual(keys[0], keys[1], "every run draws a fresh key")
        self.assertEqual(r.daemon_key(), keys[1])
        self.assertEqual(r.lora()["app_key"], keys[1].upper(), "controller and network server agree again")
        self.assertEqual(r.lora()["keys_sets"], 1)
        r.assert_no_secret_in_output(self)

    def test_join_wait_runs_out_holding_the_radio(self):
        # About 120 s of join wait at the nominal clock (12 s here); a read started meanwhile waits for
        # the radio until the provisioning answered.
        read = "ble_qel_config_read " + json.dumps({"serialNumber": SERIAL, "deviceId": DEVICE_ID,
                                                    "accessToken": ACCESS_TOKEN})
        r = Run([controller()], ["@spawn " + provision(), "@sleep 1500", read],
                [{"function": "join_status", "joined": False, "times": -1}])
        self.assertEqual([a["command"] for a in r.answers], ["provision_qel_lora", "ble_qel_config_read"])
        ok, value = r.answer(0)
        self.assertTrue(ok, value)
        self.assertEqual((value["joined"], value["devAddr"], value["joinMessage"]), (False, None, JOINED_TEXT))
        self.assertGreater(r.daemon["join_status_calls"], 5)
        self.assertTrue(r.answer(1)[0], r.answer(1))

    def test_join_status_gone_on_the_last_attempt(self):
        r = Run([controller()], [provision()], [{"function": "join_status", "joined": False, "times": 2},
                                                {"function": "join_status", "gone": True}])
        ok, value = r.answer()
        self.assertTrue(ok, value)
        self.assertFalse(value["joined"])
        self.assertTrue(value["joinMessage"].startswith("Keys written, join status unavailable: request failed: "),
                        value["joinMessage"])
        self.assertTrue(value["joinMessage"].endswith(" — retry status"))


if __name__ == "__main__":
    INVOKE = sys.argv.pop(1)
    unittest.main()
