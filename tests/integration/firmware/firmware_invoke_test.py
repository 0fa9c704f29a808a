#!/usr/bin/python3
"""Firmware over BLE as the page drives it, through halvora-invoke against the simulated controller's
OTA service and the simulated sensor with its bootloader (sim/bluez, tools/with-ble-sim), with test
images and signatures from sim/bluez/ota_images.py, and the fake cloud for the sensor's maintenance
check: the controller update with drops, refusals and faults, the sensor scan, and the sensor update
with its outcomes and second attempt.

usage: firmware_invoke_test.py HALVORA_INVOKE
"""

import base64
import hashlib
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
sys.path.insert(0, os.path.join(ROOT, "sim", "bluez"))
from fake_cloud_client import FakeCloud, test_token  # noqa: E402
import ota_images  # noqa: E402

WITH_SIM = os.path.join(ROOT, "tools", "with-ble-sim")
INVOKE = None
DOMAIN = os.environ.get("HALVORA_CLOUD_FUNCTIONS_DOMAIN", "cloudfunctions.net")
SCALE = "0.1"
# The controller updates wait on every write's answer: a slower clock than the other cases keeps the
# (scaled) write time-out clear of a loaded machine's scheduling delays.
OTA_SCALE = "0.2"

CONTROLLER = 0xF1000001  # 4043309057
CONTROLLER_ADDRESS = "C0:12:34:56:00:01"
SENSOR = 0xA1000007
SENSOR_ADDRESS = "C0:12:34:56:70:07"
BOOT_ADDRESS = "C0:12:34:56:70:87"  # the sensor's address with 0x80 flipped in the last byte
NEIGHBOUR = "C0:12:34:56:99:99"
HOST = f"us-central1-halvora-test.{DOMAIN}"
U1 = test_token(user_id="u1")

PROBE = ("import dbus,os,json,sys; b=dbus.bus.BusConnection(os.environ['DBUS_SYSTEM_BUS_ADDRESS']); "
         "s=b.get_object('app.halvora.BleSim','/app/halvora/BleSim'); i='app.halvora.BleSim1'; "
         "st=json.loads(s.Stats(dbus_interface=i)); "
         "st['state']={a: json.loads(s.DeviceState(a, dbus_interface=i)) for a in sys.argv[1:]}; print(json.dumps(st))")


def controller(**ota):
    spec = {"kind": "controller", "address": CONTROLLER_ADDRESS, "serial": hex(CONTROLLER), "pairing_window": True}
    if ota:
        spec["ota"] = ota
    return spec


def sensor(version=(1, 2, 2), **bootloader):
    return {"kind": "sensor", "address": SENSOR_ADDRESS,
            "advert": {"serial": hex(SENSOR), "firmware_major": version[0], "firmware_minor": version[1],
                       "firmware_patch": version[2], "length": 27},
            "bootloader": bootloader}


class Run:
    """One halvora-invoke session against one scenario; events and the devices' state after it."""

    def __init__(self, devices, lines, cloud=None, options=(), kill_when=None, scale=SCALE):
        self.dir = temp_folder.make("firmware-invoke-")
        path = os.path.join(self.dir, "scenario.json")
        with open(path, "w") as f:
            json.dump({"devices": devices}, f)
        stats = os.path.join(self.dir, "stats.json")
        self.events_file = os.path.join(self.dir, "events.jsonl")
        opts = ["--confirm=yes", f"--events={self.events_file}", *options]
        if cloud:
            opts.append("--connect-to=" + cloud.connect_to(HOST))
        addresses = " ".join(d["address"] for d in devices)
        invoke = f'{INVOKE} --ble-time-scale={scale} {" ".join(opts)} --session'
        if kill_when is not None:
            # The first session is killed outright once its events show `kill_when`; the second runs the
            # remaining lines.
            first, rest = lines
            with open(os.path.join(self.dir, "first"), "w") as f:
                f.write("\n".join(first) + "\n")
            with open(os.path.join(self.dir, "rest"), "w") as f:
                f.write("\n".join(rest) + "\n")
            invoke = (f'{invoke} < {self.dir}/first & pid=$!; '
                      f'until grep -q \'{kill_when}\' {self.events_file} 2>/dev/null; do sleep 0.02; done; '
                      f'kill -9 $pid; wait $pid; {invoke} < {self.dir}/rest')
            lines = []
        shell = f'{invoke}; rc=$?; /usr/bin/python3 -c "{PROBE}" {addresses} > {stats}; exit $rc'
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(self.dir, "data"), HOME=os.path.join(self.dir, "home"))
        env.pop("HALVORA_SENTRY_DSN", None)
        if cloud:
            env["SSL_CERT_FILE"] = cloud.ca
        os.makedirs(env["HOME"], exist_ok=True)
        p = subprocess.run([WITH_SIM, "--time-scale", scale, path, "--", "sh", "-c", shell],
                           input="\n".join(lines) + "\n", capture_output=True, text=True, env=env, timeout=600)
        self.rc, self.stderr = p.returncode, p.stderr
        self.answers = [json.loads(l) for l in p.stdout.splitlines() if l.strip().startswith("{\"command\"")]
        with open(stats) as f:
            self.stats = json.load(f)
        self.events = []
        if os.path.exists(self.events_file):
            with open(self.events_file) as f:
                self.events = [json.loads(l) for l in f if l.strip()]

    def answer(self, i=0):
        a = self.answers[i]
        return a["ok"], a["value"]

    def state(self, address):
        return self.stats["state"][address]

    def named(self, name):
        return [e["payload"] for e in self.events if e["event"] == name]


def write_image(folder, size, version=(1, 0, 0), seed=0, signature=None):
    path = os.path.join(folder, "firmware.gbl")
    image = ota_images.make_image(size, version, seed)
    with open(path, "wb") as f:
        f.write(image)
    with open(path + ".sig", "wb") as f:
        f.write(ota_images.sign(image) if signature is None else signature)
    return path, image


def ota(path, **extra):
    args = {"serialNumber": CONTROLLER, "deviceId": "HALVORA-QEL-0001", "accessToken": "", "gblPath": path}
    args.update(extra)
    return "ble_qel_ota " + json.dumps(args)


ABORT_ADVICE = ("The controller leaves exclusive OTA mode and reboots — wait at least 180 s (the exclusive "
                "stall-to-reboot timeout) before re-opening pairing and retrying, so you don't retry into a "
                "still-exclusive board")


class ControllerOta(unittest.TestCase):
    def setUp(self):
        self.folder = temp_folder.make("firmware-files-")

    def session(self, *args, **kwargs):
        kwargs.setdefault("scale", OTA_SCALE)
        return Run(*args, **kwargs)

    def test_drops_are_survived_and_the_bank_equals_the_file(self):
        path, image = write_image(self.folder, 102400)
        r = self.session([controller(drops={"after_chunks": [100, 500], "in_ack_wait": [90]})], [ota(path)])
        self.assertEqual(r.answer(), (True, {"serialNumber": 4043309057, "imageBytes": 102400, "imageId": 1,
                                             "success": True}), r.stderr[-3000:])
        st = r.state(CONTROLLER_ADDRESS)["ota"]
        self.assertEqual(st["drops"], 3)
        self.assertEqual(st["staged_sha256"], hashlib.sha256(image).hexdigest())
        self.assertEqual((st["begins"], st["aborts"]), (1, 0), "no second BEGIN after a reconnection")
        progress = r.named("qel-ota-progress")
        percents = [p["percent"] for p in progress]
        self.assertEqual(percents[-1], 100)
        self.assertTrue(all(b - a >= 5 or b == 100 for a, b in zip(percents, percents[1:])), percents)
        self.assertEqual(progress[-1], {"serialNumber": 4043309057, "sent": 102400, "total": 102400, "percent": 100,
                                        "transport": "ble"})
        names = [e["event"] for e in r.events if e["event"].startswith("qel-ota")]
        self.assertEqual(names[-1], "qel-ota-complete")
        self.assertEqual(r.named("qel-ota-complete"), [{"serialNumber": 4043309057, "imageBytes": 102400,
                                                        "success": True, "transport": "ble"}])

    def test_a_rewind_to_zero_resends_without_begin_and_progress_ends_at_100_twice(self):
        path, image = write_image(self.folder, 1536)
        r = self.session([controller(rewind_at_acks=[1])], [ota(path, imageId=0)])
        self.assertEqual(r.answer(), (True, {"serialNumber": 4043309057, "imageBytes": 1536, "imageId": 0,
                                             "success": True}), r.stderr[-3000:])
        st = r.state(CONTROLLER_ADDRESS)["ota"]
        self.assertEqual((st["begins"], st["image_id"], st["chunks"]), (1, 0, 24))
        self.assertEqual(st["staged_sha256"], hashlib.sha256(image).hexdigest())
        # The rewind reports no progress; the two accepted acknowledgements and END do.
        self.assertEqual([p["percent"] for p in r.named("qel-ota-progress")], [50, 100, 100])

    def test_device_refusals_end_with_abort_and_the_advice(self):
        path, image = write_image(self.folder, 3000, signature=bytes(64))
        cases = [
            ({}, "Controller BLE OTA failed: BLE error: device rejected OTA op 0x02: ERR_SIGNATURE (9)"),
            ({"erase_never": True}, "Controller BLE OTA failed: BLE error: timed out waiting for OTA ack 0x01"),
            ({"endless_err_offset": True}, "Controller BLE OTA failed: BLE error: OTA made no progress: 8 data "
                                           "acknowledgements in a row did not move past 0/3000"),
        ]
        for ota_spec, prefix in cases:
            with self.subTest(ota=ota_spec):
                r = self.session([controller(**ota_spec)], [ota(path, imageId=7)])
                ok, text = r.answer()
                self.assertFalse(ok)
                self.assertTrue(text.startswith(prefix + ". "), text)
                self.assertTrue(text.endswith(ABORT_ADVICE), text)
                st = r.state(CONTROLLER_ADDRESS)["ota"]
                self.assertEqual(st["aborts"], 1)
                self.assertEqual(st["mode"], "idle")
                self.assertEqual(r.named("qel-ota-failed"),
                                 [{"serialNumber": 4043309057, "error": text[len("Controller BLE OTA failed: "):
                                                                            -len(". " + ABORT_ADVICE)],
                                   "transport": "ble"}])
                self.assertEqual(r.named("qel-ota-complete"), [])

    def test_end_status_and_missing_characteristics(self):
        path, _ = write_image(self.folder, 2000)
        r = self.session([controller(end_status=5)], [ota(path)])
        self.assertTrue(r.answer()[1].startswith(
            "Controller BLE OTA failed: BLE error: device rejected OTA op 0x02: ERR_CRC (5)"), r.answer())
        r = self.session([controller(absent=True)], [ota(path)])
        self.assertTrue(r.answer()[1].startswith("Controller BLE OTA failed: BLE error: Controller OTA control "
                                                 "characteristic not found — firmware without the OTA GATT?"))
        self.assertEqual(r.state(CONTROLLER_ADDRESS)["ota"]["aborts"], 0, "nothing to abort before BEGIN")

    def test_41_drops_fail_naming_40(self):
        path, _ = write_image(self.folder, 12288)
        # Each reconnection scans for the controller again: a shorter clock keeps this one quick.
        r = self.session([controller(drops={"every": 2, "count": 41})], [ota(path)], scale="0.05")
        ok, text = r.answer()
        self.assertFalse(ok)
        self.assertTrue(text.startswith("Controller BLE OTA failed: BLE error: OTA link dropped 40 times, last at "),
                        text)
        self.assertEqual(r.state(CONTROLLER_ADDRESS)["ota"]["drops"], 41)

    def test_file_checks_come_before_the_dialog_and_the_radio(self):
        big = os.path.join(self.folder, "big.gbl")
        with open(big, "wb") as f:
            f.write(ota_images.GBL_TAG + bytes(1572865 - 4))
        with open(big + ".sig", "wb") as f:
            f.write(bytes(64))
        short_sig, _ = write_image(self.folder, 2000, signature=bytes(63))
        only_sig = os.path.join(self.folder, "a.gbl")
        with open(only_sig, "wb") as f:
            f.write(ota_images.GBL_TAG + bytes(100))
        with open(os.path.join(self.folder, "a.sig"), "wb") as f:
            f.write(bytes(64))
        lines = [ota(big), ota(short_sig), ota(only_sig), ota(self.folder),
                 ota(short_sig, serialNumber=0xA1000001, deviceId="HALVORA-QEL-0001"),
                 ota(short_sig, serialNumber=1 << 32)]
        r = self.session([controller()], lines)
        self.assertEqual([a["value"] for a in r.answers], [
            "image 1572865 bytes exceeds the 1572864 byte OTA bank",
            "detached signature must be 64 bytes (got 63)",
            f"Detached signature not found: {only_sig}.sig (expected next to the GBL)",
            f"GBL file not found: {self.folder}",
            "Selected Bluetooth device is not a Controller",
            "Controller serial number is invalid"])
        self.assertNotIn("confirmation", r.stderr)
        self.assertEqual(r.stats["devices"][CONTROLLER_ADDRESS]["connect"], 0)
        self.assertEqual(r.events and [e for e in r.events if e["event"].startswith("qel-ota")], [])

    def test_a_killed_update_leaves_exclusive_mode_at_the_stall_timeout(self):
        path, image = write_image(self.folder, 60000)
        first = [ota(path)]
        rest = ["@sleep 1500", ota(path)]
        # A larger time scale than the other cases: the second session's first write must be answered
        # inside its (scaled) time-out while the simulator is still busy with the killed session's link.
        r = self.session([controller(stall_timeout_ms=10000)], (first, rest), kill_when="qel-ota-progress", scale="0.3")
        st = r.state(CONTROLLER_ADDRESS)["ota"]
        self.assertEqual(r.answers[-1]["value"], {"serialNumber": 4043309057, "imageBytes": 60000, "imageId": 1,
                                                  "success": True}, r.stderr[-3000:])
        self.assertGreaterEqual(st["stall_exits"], 1)
        self.assertEqual(st["staged_sha256"], hashlib.sha256(image).hexdigest())


def update(image, expected="1.2.3", **extra):
    args = {"serialNumber": SENSOR, "imageBase64": base64.b64encode(image).decode(), "expectedVersion": expected,
            "accessToken": U1}
    args.update(extra)
    return "ble_sensor_firmware_update " + json.dumps(args)


class SensorFirmware(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cloud = FakeCloud({"sensors": {str(SENSOR): {"members": ["u1"]}, str(SENSOR + 1): {"members": ["u1"]}}})
        cls.image = ota_images.make_image(4000, (1, 2, 3), seed=5)

    @classmethod
    def tearDownClass(cls):
        cls.cloud.stop()

    def run_update(self, devices, lines):
        return Run(devices, ["@cloud-target halvora-test", *lines], cloud=self.cloud)

    def stages(self, r):
        return [(e["stage"], e["percent"]) for e in r.named("sensor-firmware-progress")]

    def test_update_installs_the_exact_image_and_verifies_the_version(self):
        r = self.run_update([sensor()], [update(self.image)])
        self.assertEqual(r.answer(), (True, {"outcome": "updated", "version": "1.2.3"}), r.stderr[-3000:])
        fw = r.state(SENSOR_ADDRESS)["firmware"]
        self.assertEqual(fw["images"][-1]["sha256"], hashlib.sha256(self.image).hexdigest())
        self.assertEqual(fw["version"], "1.2.3")
        stages = self.stages(r)
        self.assertEqual(stages[0], ("connecting", 0))
        self.assertEqual(stages[-1], ("installing", 100))
        sending = [p for s, p in stages if s == "sending"]
        self.assertEqual(sending[-1], 100)
        self.assertEqual(sending, sorted(sending))

    def test_outcomes(self):
        cases = [
            ("stuck", [sensor(after="stays")], {"outcome": "stuck", "version": None}),
            ("not reached", [sensor(), ], {"outcome": "not_reached", "version": None}),
            ("both attempts fail at 1.2.3", [sensor(version=(1, 2, 3), begin_fail=10, return_after_ms=2000)],
             {"outcome": "not_verified", "version": "1.2.3"}),
            ("lower version returns", [sensor(new_version="1.2.2")], {"outcome": "not_verified", "version": "1.2.2"}),
        ]
        for name, devices, expected in cases:
            with self.subTest(name):
                extra = {}
                if name == "not reached":
                    extra = {"serialNumber": SENSOR + 1}  # no such sensor: the first attempt never reboots it
                r = self.run_update(devices, [update(self.image, **extra)])
                self.assertEqual(r.answer(), (True, expected), r.stderr[-3000:])
                if name == "both attempts fail at 1.2.3":
                    self.assertEqual(self.stages(r)[-1], ("checking", 100))
                    bl = r.state(SENSOR_ADDRESS)["firmware"]["bootloader"]
                    self.assertFalse(bl["connected"], "a failed attempt leaves no link up")

    def test_a_data_failure_is_recovered_by_the_second_attempt(self):
        r = self.run_update([sensor(data_fail={"at": 10, "count": 1})], [update(self.image)])
        self.assertEqual(r.answer(), (True, {"outcome": "updated", "version": "1.2.3"}), r.stderr[-3000:])
        fw = r.state(SENSOR_ADDRESS)["firmware"]
        self.assertEqual(fw["reboots"], 1, "the second attempt starts in the bootloader")
        self.assertEqual(fw["bootloader"]["begins"], 2)
        self.assertEqual(fw["images"][-1]["sha256"], hashlib.sha256(self.image).hexdigest())

    def test_unusable_input_and_refusal_touch_no_radio(self):
        bad_tag = bytearray(self.image)
        bad_tag[0] ^= 1
        lines = [update(self.image, expected="1.2"), update(self.image, expected="V1.2.3"),
                 update(bytes(bad_tag)), update(self.image)[:-3] + "!\"}",
                 update(self.image, accessToken=test_token(user_id="u2")),
                 update(self.image, serialNumber=-1), update(self.image, serialNumber=0xF1000001)]
        lines[3] = lines[3].replace('"imageBase64": "', '"imageBase64": "*', 1)
        r = self.run_update([sensor()], lines)
        self.assertEqual([(a["ok"], a["value"]) for a in r.answers], [
            (True, {"outcome": "no_firmware", "version": None}), (True, {"outcome": "no_firmware", "version": None}),
            (True, {"outcome": "no_firmware", "version": None}), (True, {"outcome": "no_firmware", "version": None}),
            (True, {"outcome": "refused", "version": None}),
            (False, "This sensor's serial number is not valid."), (False, "This screen updates sensors only.")])
        self.assertEqual(r.stats["adapters"]["hci0"]["start_discovery"], 0)

    def test_scan_lists_sensors_and_update_mode_neighbours(self):
        neighbour = {"kind": "sensor_bootloader", "address": NEIGHBOUR, "advertise": "name", "rssi": -70}
        r = Run([sensor(), neighbour], ["ble_sensor_firmware_scan"])
        ok, value = r.answer()
        self.assertTrue(ok, value)
        self.assertEqual(value["sensors"], [{"serialNumber": SENSOR, "hexSerialNumber": "A1000007",
                                             "firmwareVersion": "1.2.2", "peripheralId": SENSOR_ADDRESS,
                                             "rssi": value["sensors"][0]["rssi"]}])
        self.assertEqual(value["updateMode"], [{"peripheralId": NEIGHBOUR, "serialNumber": None,
                                                "rssi": value["updateMode"][0]["rssi"]}])

    def test_a_neighbour_in_update_mode_is_not_taken_for_the_sensor(self):
        neighbour = {"kind": "sensor_bootloader", "address": NEIGHBOUR, "advertise": "service", "rssi": -40}
        r = self.run_update([sensor(), neighbour], [update(self.image, preexistingUpdateModeIds=[NEIGHBOUR])])
        self.assertEqual(r.answer(), (True, {"outcome": "updated", "version": "1.2.3"}), r.stderr[-3000:])
        self.assertEqual(r.state(NEIGHBOUR)["begins"], 0)

    def test_a_killed_transfer_completes_in_recover_mode(self):
        big = ota_images.make_image(60000, (1, 2, 3), seed=9)
        first = ["@cloud-target halvora-test", update(big)]
        rest = ["@cloud-target halvora-test", update(big, peripheralId=BOOT_ADDRESS)]
        r = Run([sensor()], (first, rest), cloud=self.cloud, kill_when="sending")
        self.assertEqual(r.answers[-1]["value"], {"outcome": "updated", "version": "1.2.3"}, r.stderr[-3000:])
        fw = r.state(SENSOR_ADDRESS)["firmware"]
        self.assertEqual(fw["reboots"], 1)
        self.assertEqual(fw["images"][-1]["sha256"], hashlib.sha256(big).hexdigest())


if __name__ == "__main__":
    INVOKE = sys.argv.pop(1)
    unittest.main()
