#!/usr/bin/python3
"""Sensor settings and the sensor's Edge link as the page drives them, through halvora-invoke against a
simulated sensor (sim/bluez, tools/with-ble-sim) and the fake Edge (sim/edge) for the maintenance
check: LoRaWAN credentials, network and interval, calibration with each acknowledgement, the restart
with its fresh adapter, the refusals before the radio, and the identity read and network write with
their confirmation record. Every run logs at debug level; no key or token may appear in the log.

usage: sensor_settings_invoke_test.py HALVORA_INVOKE
"""

import json
import os
import shutil
import subprocess
import sys
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "sim"))
import temp_folder  # noqa: E402
WITH_SIM = os.path.join(ROOT, "tools", "with-ble-sim")
FAKE_EDGE = os.path.join(ROOT, "sim", "edge", "fake_edge.py")
FAKE_DAEMON = os.path.join(ROOT, "sim", "edge", "fake_daemon.py")
INVOKE = None
BLE_SCALE = "0.2"
FAST = "0.05"  # the commission's 20 s scan windows

SERIAL = 0xA1000001
ADDRESS = "C0:A1:00:00:00:01"
OTHER_SERIAL = 0xA1000002
OTHER_ADDRESS = "C0:A1:00:00:00:02"
TOKEN = "maintenance-token-7f3a-of-the-local-edge"
# The Edge on the daemon's computer issued TOKEN (its sign-in through the program).
LOCAL_SESSION = f"@signed-in {TOKEN} http://127.0.0.1:8000"
APP_KEY = "2B7E151628AED2A6ABF7158809CF4F3C"
EDGE_KEY = "00112233445566778899aabbccddeeff"
DEV_EUI = "1032547698badcfe"

PROBE = ("import dbus,os,json,sys; b=dbus.bus.BusConnection(os.environ['DBUS_SYSTEM_BUS_ADDRESS']); "
         "s=b.get_object('app.halvora.BleSim','/app/halvora/BleSim'); i='app.halvora.BleSim1'; "
         "st=json.loads(s.Stats(dbus_interface=i)); "
         "st['state']={a: json.loads(s.DeviceState(a, dbus_interface=i)) for a in sys.argv[1:]}; print(json.dumps(st))")


def sensor(address=ADDRESS, serial=SERIAL, **extra):
    spec = {"kind": "sensor", "address": address, "name": "Halvora sensor",
            "advert": {"serial": hex(serial), "firmware_major": 4}}
    spec.update(extra)
    return spec


def cmd(command, **args):
    return command + " " + json.dumps(args)


class FakeEdge:
    """sim/edge/fake_edge.py over plain HTTP: the Edge that answers the maintenance check."""

    def __init__(self):
        self.proc = subprocess.Popen(["/usr/bin/python3", FAKE_EDGE, "--plain"], stdout=subprocess.PIPE, text=True)
        fields = dict(f.split("=", 1) for f in self.proc.stdout.readline().split()[2:])
        self.base = f"http://127.0.0.1:{fields['port']}"

    def target(self):
        """Readings and device checks go to this Edge, signed in to it (TOKEN is its session): two lines."""
        return (cmd("set_storage_target", timescaleApiUrl=self.base, supabaseUrl=self.base,
                    supabaseAnonKey="fake-anon-key.abc_DEF-123~") + f"\n@signed-in {TOKEN} {self.base}")

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        self.proc.stdout.close()


class FakeDaemon:
    """sim/edge/fake_daemon.py over plain HTTP: the Edge daemon's device API with commission scripts."""

    def __init__(self, scripts=()):
        self.proc = subprocess.Popen(["/usr/bin/python3", FAKE_DAEMON], stdout=subprocess.PIPE, text=True)
        fields = dict(f.split("=", 1) for f in self.proc.stdout.readline().split()[2:])
        self.url, self.token = fields["url"], fields["token"]
        if scripts:
            self.call("POST", "/script", [dict(s, function="commission") for s in scripts])

    def env(self):
        return {"HALVORA_DAEMON_API_URL": self.url, "HALVORA_DAEMON_API_TOKEN": self.token}

    def call(self, method, path, doc=None):
        data = None if doc is None else json.dumps(doc).encode()
        req = urllib.request.Request(self.url + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as r:
            return json.loads(r.read() or b"null")

    def commissions(self):
        return [r for r in self.call("GET", "/stats")["requests"] if r["path"].endswith("/commission")]

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        self.proc.stdout.close()


class Run:
    """One halvora-invoke session against one scenario, logging at debug level."""

    def __init__(self, devices, lines, confirm="yes", env_extra=None, ble_scale=BLE_SCALE, no_daemon=False,
                 invoke=None, files=None):
        """`no_daemon`: no daemon variables and an empty settings folder; `files` are written first,
        relative to the run's folder; `invoke` replaces the harness."""
        self.dir = temp_folder.make("sensor-settings-")
        for name, text in (files or {}).items():
            os.makedirs(os.path.dirname(os.path.join(self.dir, name)), exist_ok=True)
            with open(os.path.join(self.dir, name), "w") as f:
                f.write(text)
        path = os.path.join(self.dir, "scenario.json")
        with open(path, "w") as f:
            json.dump({"devices": devices}, f)
        stats = os.path.join(self.dir, "stats.json")
        events = os.path.join(self.dir, "events.jsonl")
        addresses = " ".join(d["address"] for d in devices)
        shell = (f'{invoke or INVOKE} --ble-time-scale={ble_scale} --confirm={confirm} --events={events} --session; rc=$?; '
                 f'/usr/bin/python3 -c "{PROBE}" {addresses} > {stats}; exit $rc')
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(self.dir, "data"), HOME=os.path.join(self.dir, "home"),
                   HALVORA_LOG="debug", **(env_extra or {}))
        env.pop("HALVORA_SENTRY_DSN", None)
        if no_daemon:
            for name in ("HALVORA_DAEMON_API_URL", "HALVORA_DAEMON_API_TOKEN"):
                env.pop(name, None)
            env["XDG_CONFIG_HOME"] = os.path.join(self.dir, "config")
        os.makedirs(env["HOME"], exist_ok=True)
        p = subprocess.run([WITH_SIM, "--time-scale", "0.2", path, "--", "sh", "-c", shell],
                           input="\n".join(lines) + "\n", capture_output=True, text=True, env=env, timeout=300)
        self.rc, self.stderr = p.returncode, p.stderr
        self.answers = [json.loads(line) for line in p.stdout.splitlines() if line.strip().startswith("{")]
        self.answers = [a for a in self.answers if "command" in a]
        with open(stats) as f:
            self.stats = json.load(f)
        self.events = []
        if os.path.exists(events):
            with open(events) as f:
                self.events = [json.loads(line) for line in f if line.strip()]

    def answer(self, i):
        return self.answers[i]["ok"], self.answers[i]["value"]

    def status_words(self):
        """The Bluetooth status words announced, in order."""
        return [e["payload"]["status"] for e in self.events if e.get("event") == "ble-status-changed"]

    def control(self, address=ADDRESS):
        return self.stats["state"][address]["control"]

    def connects(self, address=ADDRESS):
        return self.stats["devices"][address]["connect"]

    def assert_no_secret(self, test, *secrets):
        for s in secrets:
            for form in {s, s.lower(), s.upper()}:
                test.assertNotIn(form, self.stderr)


class Maintenance(unittest.TestCase):
    def setUp(self):
        self.edge = FakeEdge()
        self.addCleanup(self.edge.stop)

    def test_credentials_network_calibration_and_reset(self):
        r = Run([sensor(control={"calibration": ["47", "4e", "4747", ""]})], [
            self.edge.target(),
            cmd("ble_set_lora_credentials", serialNumber=SERIAL, appEui=" 0011223344556677 ", appKey=APP_KEY,
                accessToken=TOKEN),
            cmd("ble_configure_lora", serialNumber=SERIAL, network=" ttn ", intervalMinutes=180, accessToken=TOKEN),
            cmd("ble_calibrate_device", serialNumber=SERIAL, calibrationKind="ec", accessToken=TOKEN),
            cmd("ble_calibrate_device", serialNumber=SERIAL, calibrationKind="dry_air", accessToken=TOKEN),
            cmd("ble_calibrate_device", serialNumber=SERIAL, calibrationKind="distilled_water", accessToken=TOKEN),
            cmd("ble_calibrate_device", serialNumber=SERIAL, calibrationKind="ec", accessToken=TOKEN),
            cmd("ble_reset_device", serialNumber=SERIAL, accessToken=TOKEN),
        ])
        self.assertEqual(r.answer(1), (True, {"serialNumber": SERIAL, "appEui": "0011223344556677", "success": True}),
                         r.stderr[-3000:])
        self.assertEqual(r.answer(2), (True, {"serialNumber": SERIAL, "network": "TTN", "intervalMinutes": 180,
                                              "success": True}))
        self.assertEqual(r.answer(3), (True, {"serialNumber": SERIAL, "action": "calibrate_ec", "success": True}))
        self.assertEqual(r.answer(4), (False, "calibration failed: BLE error: calibration failed: expected ACK 'G', "
                                              "received 0x4E"))
        self.assertEqual(r.answer(5), (False, "calibration failed: invalid packet: calibration response must contain "
                                              "exactly one byte, received 2"))
        self.assertEqual(r.answer(6), (False, "calibration failed: invalid packet: calibration response was empty"))
        self.assertEqual(r.answer(7), (True, {"serialNumber": SERIAL, "action": "reset", "success": True}))
        # Each command announced "busy" once its question was answered yes, and the status after it.
        self.assertEqual(r.status_words().count("busy"), 7, r.events)

        c = r.control()
        self.assertEqual((c["app_eui"], c["app_key"]), ("0011223344556677", APP_KEY.lower()))
        self.assertEqual((c["network"], c["interval_minutes"]), (4, 180))
        self.assertEqual([x["command"] for x in c["restarts"]], ["Z", "Z"])
        self.assertEqual(c["protocol_errors"], [])
        writes = c["writes"]
        self.assertEqual(writes[:5], ["4c450011223344556677", "4c4b" + APP_KEY.lower(), "4c4304", "56b4", "5a"])
        self.assertEqual(writes[5:9], ["450000000000", "410000000000", "440000000000", "450000000000"])
        self.assertEqual(writes[9:], ["5a"])
        self.assertEqual([x["kind"] for x in c["calibrations"]], ["ec", "dry_air", "distilled_water", "ec"])
        # The acknowledgement is read 8 s (scaled) after the write, never earlier.
        for x in c["calibrations"]:
            self.assertGreaterEqual(x["ack_read_after_ms"], 8000 * float(BLE_SCALE) - 5, x)
        # The restart is followed by a freshly opened adapter; the configure run's restart is not.
        self.assertEqual(r.stderr.count("BLE adapter reset: fresh central installed"), 1)
        self.assertIn("ble_calibrate_device: starting dry_air calibration for A1000001", r.stderr)
        r.assert_no_secret(self, APP_KEY, TOKEN)

    def test_refusals_before_the_dialog_and_a_cancelled_dialog_leave_the_radio_alone(self):
        bad = [
            (cmd("ble_set_lora_credentials", serialNumber=SERIAL, appEui="001122334455667", appKey=APP_KEY,
                 accessToken=TOKEN), "AppEUI must be exactly 16 hex characters (0-9, A-F)"),
            (cmd("ble_set_lora_credentials", serialNumber=SERIAL, appEui="00112233445566zz", appKey=APP_KEY,
                 accessToken=TOKEN), "AppEUI must be exactly 16 hex characters (0-9, A-F)"),
            (cmd("ble_set_lora_credentials", serialNumber=SERIAL, appEui="0011223344556677", appKey=APP_KEY[:31],
                 accessToken=TOKEN), "AppKey must be exactly 32 hex characters (0-9, A-F)"),
            (cmd("ble_configure_lora", serialNumber=SERIAL, network="UNKNOWN", intervalMinutes=0, accessToken=TOKEN),
             "unsupported LoRaWAN network"),
            (cmd("ble_configure_lora", serialNumber=SERIAL, network="", intervalMinutes=5, accessToken=TOKEN),
             "unsupported LoRaWAN network"),
            (cmd("ble_configure_lora", serialNumber=SERIAL, network="chirpstack", intervalMinutes=181,
                 accessToken=TOKEN), "LoRaWAN interval must be between 1 and 180 minutes"),
            (cmd("ble_calibrate_device", serialNumber=SERIAL, calibrationKind="Dry_Air", accessToken=TOKEN),
             "unsupported sensor calibration reference"),
            (cmd("ble_calibrate_device", serialNumber=SERIAL, calibrationKind=" ec", accessToken=TOKEN),
             "unsupported sensor calibration reference"),
            (cmd("ble_reset_device", serialNumber=SERIAL, accessToken=TOKEN),
             "operation cancelled in the native confirmation dialog"),
            (cmd("ble_configure_lora", serialNumber=SERIAL, network="ttn", intervalMinutes=1, accessToken=TOKEN),
             "operation cancelled in the native confirmation dialog"),
        ]
        # The Edge was approved before, so that its choice asks nothing and every dialog here is declined.
        approved = json.dumps({"version": 1, "targets": [{"supabaseUrl": self.edge.base,
                                                          "supabaseAnonKey": "fake-anon-key.abc_DEF-123~"}]})
        r = Run([sensor()], [self.edge.target()] + [line for line, _ in bad] +
                [cmd("ble_configure_lora", serialNumber=SERIAL, network="ttn", intervalMinutes=256, accessToken=TOKEN)],
                confirm="no", files={"data/app.halvora.desktop/trusted-edge-targets.json": approved})
        self.assertEqual(r.answer(0), (True, None))
        for i, (line, text) in enumerate(bad, start=1):
            self.assertEqual(r.answer(i), (False, text), line)
        ok, text = r.answer(len(bad) + 1)
        self.assertFalse(ok)
        self.assertIn("invalid args `intervalMinutes` for command `ble_configure_lora`", text)
        self.assertEqual(r.connects(), 0)
        # A question answered no announces no work: the page's button stays as it was.
        self.assertNotIn("busy", r.status_words())

    def test_no_session_no_maintenance_and_a_failed_probe_stops_before_any_write(self):
        r = Run([sensor(control={"live_read_fail": 1})], [
            self.edge.target(),
            cmd("ble_reset_device", serialNumber=SERIAL, accessToken=""),
            cmd("ble_configure_lora", serialNumber=SERIAL, network="helium", intervalMinutes=15, accessToken=TOKEN),
        ])
        self.assertEqual(r.answer(1), (False, "a valid signed-in session is required for device maintenance"))
        ok, text = r.answer(2)
        self.assertFalse(ok)
        self.assertTrue(text.startswith("sensor did not enter live mode: BLE error: read failed: "), text)
        self.assertEqual(r.control()["writes"], [])
        self.assertFalse(r.stats["state"][ADDRESS]["connected"])


class EdgeLink(unittest.TestCase):
    def test_identity_then_network_write_then_a_second_write_is_refused(self):
        # The identity reply (12 bytes) comes after noise, and the first read goes unanswered (retried).
        noise = ["494c" + DEV_EUI, "4c49" + DEV_EUI[:14]]
        r = Run([sensor(control={"dev_eui": DEV_EUI, "noise": noise, "silent_identity": 1, "reply_length": 12,
                                 "write_fail": {"4c2b": 2}, "live_read_fail": 1})], [
            # before any read: nothing is confirmed, and unusable settings are refused first
            cmd("edge_sensor_write_network", serialNumber=SERIAL, devEui=DEV_EUI[:15], joinEui="0A1B2C3D00000000",
                appKey=EDGE_KEY),
            cmd("edge_sensor_read_identity", serialNumber=SERIAL),
            cmd("edge_sensor_write_network", serialNumber=SERIAL, devEui=DEV_EUI, joinEui="0A1B2C3D00000000",
                appKey="0" * 32),
            cmd("edge_sensor_write_network", serialNumber=SERIAL, devEui=" " + DEV_EUI.upper() + " ",
                joinEui="0a1b2c3d00000000", appKey=EDGE_KEY),
            cmd("edge_sensor_write_network", serialNumber=SERIAL, devEui=DEV_EUI, joinEui="0A1B2C3D00000000",
                appKey=EDGE_KEY),
        ])
        unusable = "The Edge Server returned network settings this app cannot use"
        self.assertEqual(r.answer(0), (False, unusable))
        self.assertEqual(r.answer(1), (True, {"serialNumber": SERIAL, "devEui": DEV_EUI}), r.stderr[-3000:])
        self.assertEqual(r.answer(2), (False, unusable))
        self.assertEqual(r.answer(3), (True, {"serialNumber": SERIAL, "devEui": DEV_EUI, "networkWritten": True}),
                         r.stderr[-3000:])
        self.assertEqual(r.answer(4), (False, "Sensor link was not confirmed. Start the link again."))

        c = r.control()
        self.assertEqual(c["identity_reads"], 2)
        self.assertEqual(c["profiles"], [{"network": 5, "join_eui": "0a1b2c3d00000000", "app_key": EDGE_KEY}])
        self.assertEqual(c["subband"], 1)
        self.assertEqual(c["failed_writes"], ["4c2b", "4c2b"])
        profile_writes = [w for w in c["writes"] if w.startswith("4c2b") or w.startswith("4c42")]
        self.assertEqual(profile_writes[-2:], ["4c2b050a1b2c3d00000000" + EDGE_KEY, "4c4201"])
        self.assertEqual([x["command"] for x in c["restarts"]], ["LB"])
        self.assertIn("edge sensor link: live read failed", r.stderr)
        r.assert_no_secret(self, EDGE_KEY)

    def test_blank_mismatched_and_stale_identities(self):
        r = Run([sensor(control={"dev_eui": "0000000000000000"}),
                 sensor(OTHER_ADDRESS, OTHER_SERIAL, control={"dev_eui": DEV_EUI})], [
            cmd("edge_sensor_read_identity", serialNumber=SERIAL),
            cmd("edge_sensor_read_identity", serialNumber=OTHER_SERIAL),
            cmd("edge_sensor_write_network", serialNumber=OTHER_SERIAL, devEui="1032547698badcff",
                joinEui="0A1B2C3D00000000", appKey=EDGE_KEY),
            cmd("edge_sensor_read_identity", serialNumber=OTHER_SERIAL),
            cmd("edge_sensor_write_network", serialNumber=SERIAL, devEui=DEV_EUI, joinEui="0A1B2C3D00000000",
                appKey=EDGE_KEY),
            cmd("edge_sensor_read_identity", serialNumber=0xF1000001),
            cmd("edge_sensor_read_identity", serialNumber=0),
        ])
        self.assertEqual(r.answer(0), (False, "Could not read factory DevEUI from the sensor: it reported a blank "
                                              "identity"))
        self.assertEqual(r.answer(1), (True, {"serialNumber": OTHER_SERIAL, "devEui": DEV_EUI}))
        self.assertEqual(r.answer(2), (False, "The Edge Server registered a different sensor identity. Start the link "
                                              "again."))
        self.assertTrue(r.answer(3)[0])
        # the record was for the other sensor
        self.assertEqual(r.answer(4), (False, "Sensor link was not confirmed. Start the link again."))
        self.assertEqual(r.answer(5), (False, "Selected Bluetooth device is not a sensor"))
        self.assertEqual(r.answer(6), (False, "Sensor serial number is invalid"))
        self.assertEqual(r.control(OTHER_ADDRESS)["profiles"], [])

    def test_an_unanswered_identity_read_gives_up_after_its_deadline(self):
        r = Run([sensor(control={"silent_identity": -1, "noise": ["494c" + DEV_EUI, "4c49" + DEV_EUI[:14]]})],
                [cmd("edge_sensor_read_identity", serialNumber=SERIAL)])
        self.assertEqual(r.answer(0), (False, "Could not read factory DevEUI from the sensor: BLE error: timed out "
                                              "waiting for DevEUI reply"))
        # 12 s of retries, each read waiting 8 s from its write: two reads fit.
        self.assertEqual(r.control()["identity_reads"], 2)
        self.assertFalse(r.stats["state"][ADDRESS]["connected"])


def commission(serial=SERIAL, **args):
    return cmd("commission_device", serialNumber=serial, **args)


COMMISSION_DIALOG = "Desktop will read the factory DevEUI from "


class Commission(unittest.TestCase):
    def test_keys_follow_the_daemon_and_reach_the_sensor_only_when_new(self):
        daemon = FakeDaemon([{"keys": "created"}, {"keys": "present"}, {"keys": "rotated"}, {"dev_eui": "other"},
                             {"keys": "rotated", "dev_eui": "upper"}, {"status": 401, "error": "session expired"},
                             {"status": 200, "json": {"ok": True}}])
        self.addCleanup(daemon.stop)
        r = Run([sensor(control={"dev_eui": DEV_EUI})], [
            LOCAL_SESSION,
            cmd("edge_sensor_read_identity", serialNumber=SERIAL),
            commission(accessToken=" " + TOKEN + " "),
            commission(name="  Bed 4  ", accessToken=TOKEN),
            commission(accessToken=TOKEN, forceRotate=True),
            commission(accessToken=TOKEN, forceRotate=None),
            commission(accessToken="   ", name=None),
            commission(accessToken=TOKEN),
            commission(accessToken=TOKEN),
            commission(serial=0),
        ], env_extra=daemon.env(), ble_scale=FAST)
        made = daemon.commissions()
        ok, first = r.answer(1)
        self.assertTrue(ok, first)
        self.assertEqual(first, {"serialNumber": SERIAL, "devEui": DEV_EUI, "applicationId": "app-edge-1",
                                 "deviceProfileId": "profile-sensor", "chirpstackProvisioned": True,
                                 "deviceKeysWritten": True, "keysAlreadyPresent": False,
                                 "joinEui": "0a1b2c3d00000000", "linkedUserId": None})
        self.assertEqual(r.answer(2)[1]["deviceKeysWritten"], False)
        self.assertEqual(r.answer(2)[1]["keysAlreadyPresent"], True)
        self.assertEqual(r.answer(3)[1]["deviceKeysWritten"], True)
        self.assertEqual(r.answer(4), (False, f"ChirpStack registered DevEUI 0a1b2c3d4ffffffe which does not match "
                                              f"factory DevEUI {DEV_EUI}"))
        ok, upper = r.answer(5)
        self.assertTrue(ok, upper)
        self.assertEqual((upper["devEui"], upper["deviceKeysWritten"]), (DEV_EUI.upper(), True))
        # The Edge's refusal of the session reaches the page as data beside the words.
        self.assertEqual(r.answer(6), (False, {"message": "Edge Server did not accept your session: session expired",
                                               "status": 401}))
        self.assertEqual(r.answer(7), (False, "Edge commission failed: {\"ok\": true}"))
        self.assertEqual(r.answer(8), (False, "serial_number must be greater than 0"))

        # What the daemon was sent: every key of the sensor form, the trimmed session or null.
        self.assertEqual(len(made), 7)
        body = made[0]["body"]
        self.assertEqual(sorted(body), sorted(["serial_number", "dev_eui", "app_key", "name", "force_rotate",
                                               "link_access_token"]))
        self.assertEqual((body["serial_number"], body["dev_eui"], body["name"], body["force_rotate"],
                          body["link_access_token"]), (SERIAL, DEV_EUI, "hv-A1000001", False, TOKEN))
        self.assertEqual(made[2]["body"]["force_rotate"], True)
        self.assertEqual(made[4]["body"]["link_access_token"], None)
        self.assertEqual(len({m["body"]["app_key"] for m in made}), 7)

        # The sensor holds exactly the keys of the 202 answers that created or rotated one.
        c = r.control()
        written = [made[i]["body"]["app_key"] for i in (0, 2, 4)]
        self.assertEqual([p["app_key"] for p in c["profiles"]], written)
        self.assertEqual({(p["network"], p["join_eui"]) for p in c["profiles"]}, {(5, "0a1b2c3d00000000")})
        self.assertEqual([x["command"] for x in c["restarts"]], ["LB"] * 3)
        self.assertEqual(c["writes"][1:4], ["4c49", "4c2b050a1b2c3d00000000" + written[0], "4c4201"])

        # The identity read's confirmation stood for the first commission; later ones asked.
        self.assertEqual(r.stderr.count(COMMISSION_DIALOG), 6)
        self.assertIn('"Link sensor to this Edge Server?" [Link sensor]: confirmed "' + COMMISSION_DIALOG + "Bed 4,",
                      r.stderr)
        self.assertIn('"Commission sensor on Edge LoRaWAN?" [Commission sensor]: confirmed "' + COMMISSION_DIALOG +
                      "Halvora-A1000001,", r.stderr)
        r.assert_no_secret(self, TOKEN, daemon.token, *[m["body"]["app_key"] for m in made])

    def test_a_session_of_an_edge_on_another_computer_never_reaches_the_daemon(self):
        daemon = FakeDaemon()
        self.addCleanup(daemon.stop)
        other, local = "session-of-an-edge-on-another-computer", "session-of-an-edge-on-this-computer"
        r = Run([sensor(control={"dev_eui": DEV_EUI})], [
            f"@signed-in {other} https://10.20.30.40:8443",
            commission(accessToken=other),
            f"@signed-in {local} https://localhost:8443",
            commission(accessToken=local),
        ], env_extra=daemon.env(), ble_scale=FAST)
        # The daemon hands the session to the Edge on its own computer: one of another is refused before
        # the dialog, in words that name both, with the data for the sign-in.
        where = "Edge " + daemon.url.rstrip("/")
        self.assertEqual(r.answer(0), (False, {
            "message": f"Device changes are checked by {where}; you are signed in to Edge https://10.20.30.40:8443. "
                       f"Sign in to {where} to go on.",
            "destination": daemon.url.rstrip("/"), "sessionServer": "https://10.20.30.40:8443"}))
        self.assertTrue(r.answer(1)[0], r.answer(1))
        self.assertEqual([m["body"]["link_access_token"] for m in daemon.commissions()], [local])
        self.assertEqual(r.stderr.count(COMMISSION_DIALOG), 1)

    def test_without_a_usable_daemon_nothing_is_asked_and_the_radio_is_left_alone(self):
        # A copy of the harness with a daemon program beside it can install one here.
        bundle = temp_folder.make("sensor-settings-bundle-")
        shutil.copy(INVOKE, os.path.join(bundle, "halvora-invoke"))
        with open(os.path.join(bundle, "halvora-edge-daemon"), "w") as f:
            f.write("#!/bin/sh\n")
        settings = os.path.join("config", "Halvora Edge", "config.toml")
        cases = [
            ("no settings file", {}, None, {"daemon": "settings-file", "daemonInstallable": False}),
            ("no API token, a daemon beside the program", {settings: '[api]\nbind = "127.0.0.1:9"\n'},
             os.path.join(bundle, "halvora-invoke"), {"daemon": "api-token", "daemonInstallable": True}),
            ("plain http to another computer", {settings: '[api]\ntoken = "t"\nbind = "192.168.1.20:9090"\n'}, None,
             {"daemon": "address", "address": "http://192.168.1.20:9090", "daemonInstallable": False}),
        ]
        for name, files, invoke, data in cases:
            with self.subTest(name):
                r = Run([sensor(control={"dev_eui": DEV_EUI})], [commission(accessToken=TOKEN)], files=files,
                        invoke=invoke, no_daemon=True, ble_scale=FAST)
                ok, value = r.answer(0)
                self.assertFalse(ok)
                self.assertIsInstance(value, dict, value)
                self.assertEqual({k: v for k, v in value.items() if k != "message"},
                                 dict(data, settingsFile=os.path.join(r.dir, settings)))
                self.assertNotIn("halvora-invoke: confirmation", r.stderr, "nothing is asked that cannot be done")
                self.assertEqual(r.connects(), 0)
                self.assertEqual(r.control()["writes"], [])
        # The words stay those of the daemon's locator.
        self.assertEqual(value["message"], "Non-loopback daemon API URL must use HTTPS (or use 127.0.0.1 for local Edge)")

    def test_unreachable_daemon_and_a_failed_sensor_write(self):
        r = Run([sensor(control={"dev_eui": DEV_EUI})], [LOCAL_SESSION, commission(accessToken=TOKEN)],
                env_extra={"HALVORA_DAEMON_API_URL": "http://127.0.0.1:1", "HALVORA_DAEMON_API_TOKEN": "tok-x"},
                ble_scale=FAST)
        ok, value = r.answer(0)
        self.assertFalse(ok)
        # The address came from the environment: no settings file goes beside it.
        self.assertEqual({k: v for k, v in value.items() if k != "message"},
                         {"daemon": "not-answering", "address": "http://127.0.0.1:1", "daemonInstallable": False})
        self.assertTrue(value["message"].startswith(
            "Cannot reach Edge daemon at http://127.0.0.1:1. Is Edge Server running? ("), value)
        self.assertEqual(r.control()["writes"], ["4c49"])
        self.assertEqual(r.control()["profiles"], [])

        daemon = FakeDaemon([{"status": 401, "error": "bad"}])
        self.addCleanup(daemon.stop)
        r = Run([sensor(control={"dev_eui": DEV_EUI, "write_fail": {"4c42": 1}})], [
            commission(),
            commission(),
            commission(),
            commission(forceRotate=True),
        ], env_extra=daemon.env(), ble_scale=FAST)
        made = daemon.commissions()
        self.assertEqual(r.answer(0), (False, {
            "message": "Edge daemon rejected the API token. Restart Edge Server so it can rotate an insecure api.token, "
                       "or set HALVORA_DAEMON_API_TOKEN.",
            "daemon": "token-refused", "address": daemon.url, "daemonInstallable": False}))
        ok, text = r.answer(1)
        self.assertFalse(ok)
        self.assertTrue(text.startswith("BLE LoRa profile write failed: BLE error: write failed: "), text)
        self.assertIn("ChirpStack now holds a new key for this sensor", text)
        # A plain re-run finds the key present and leaves the sensor alone; a rotation converges.
        self.assertEqual(r.answer(2)[1]["deviceKeysWritten"], False)
        self.assertEqual(r.answer(3)[1]["deviceKeysWritten"], True)
        device = daemon.call("GET", "/stats")["devices"][DEV_EUI]
        self.assertEqual(r.control()["app_key"], device["app_key"])
        self.assertEqual(made[3]["body"]["app_key"], device["app_key"])


if __name__ == "__main__":
    INVOKE = sys.argv.pop(1)
    unittest.main()
