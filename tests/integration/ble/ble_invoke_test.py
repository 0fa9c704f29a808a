#!/usr/bin/python3
"""The BLE commands as a person's page drives them, through halvora-invoke against the simulated
sensors of sim/bluez (tools/with-ble-sim): scan and device list, pairing, verification, status and
their failures, with the events they emit.

usage: ble_invoke_test.py HALVORA_INVOKE LEASE_HOLDER
The pairing key of the build comes from HALVORA_TEST_PAIRING_KEY (the build configuration's value).
"""

import json
import os
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "sim"))
import temp_folder  # noqa: E402
from ble_sim_shell import adapter_faults_step  # noqa: E402
WITH_SIM = os.path.join(ROOT, "tools", "with-ble-sim")
INVOKE = LEASE_HOLDER = None
KEY = os.environ.get("HALVORA_TEST_PAIRING_KEY", "")
WRONG_KEY = "00112233445566778899aabbccddeeff"
SCALE = "0.25"  # BLE waits shrunk fourfold: a 5 s scan window lasts 1.25 s, a 3 s read 0.75 s

A1 = 0xA1000001  # 2701131777
E2 = 0xE2000001  # 3791650817


def sensor(address, serial, **extra):
    spec = {"kind": "sensor", "address": address, "name": "Halvora sensor",
            "advert": {"serial": hex(serial), "firmware_major": 3, "firmware_minor": 1, "firmware_patch": 2,
                       "vpd": 1.234, "region": 6, "network": 5, "substrate": 2, "pair_status": 1, "interval": 30,
                       "point_count": 42, "co2": 612, "battery": 91, "air_temp": 23, "humidity": 58},
            "pairing_key": KEY}
    spec.update(extra)
    return spec


class Run:
    """One halvora-invoke session against one scenario: answers per line, events, the sim's stats."""

    def __init__(self, scenario, lines, options=(), env=None, before=None, sim_options=(), adapter_faults=None):
        self.dir = temp_folder.make("ble-invoke-")
        path = os.path.join(self.dir, "scenario.json")
        with open(path, "w") as f:
            json.dump(scenario, f)
        events = os.path.join(self.dir, "events.jsonl")
        stats = os.path.join(self.dir, "stats.json")
        # The last line of the session reads the simulator's statistics over its control interface.
        script = "\n".join(lines) + "\n"
        shell = (f'{INVOKE} --ble-time-scale={SCALE} --events={events} {" ".join(options)} --session; rc=$?; '
                 f'/usr/bin/python3 -c "import dbus,os; b=dbus.bus.BusConnection(os.environ[\'DBUS_SYSTEM_BUS_ADDRESS\']); '
                 f'print(b.get_object(\'app.halvora.BleSim\',\'/app/halvora/BleSim\').Stats(dbus_interface=\'app.halvora.BleSim1\'))" '
                 f'> {stats}; exit $rc')
        if adapter_faults is not None:
            shell = adapter_faults_step(self.dir, adapter_faults) + shell
        run_env = dict(os.environ, XDG_DATA_HOME=os.path.join(self.dir, "data"), HOME=os.path.join(self.dir, "home"))
        run_env.pop("HALVORA_SENTRY_DSN", None)
        run_env.update(env or {})
        os.makedirs(run_env["HOME"], exist_ok=True)
        if before:
            before(run_env)
        p = subprocess.run([WITH_SIM, *sim_options, path, "--", "sh", "-c", shell], input=script, capture_output=True, text=True,
                           env=run_env, timeout=240)
        self.rc, self.stderr = p.returncode, p.stderr
        self.answers = [json.loads(line) for line in p.stdout.splitlines() if line.startswith("{")]
        self.events = []
        if os.path.exists(events):
            with open(events) as f:
                self.events = [json.loads(line) for line in f]
        self.stats = {}
        if os.path.exists(stats) and os.path.getsize(stats):
            with open(stats) as f:
                self.stats = json.load(f)

    def answer(self, i):
        if i >= len(self.answers):
            raise AssertionError(f"no answer {i} (status {self.rc}); standard error:\n{self.stderr}")
        a = self.answers[i]
        return a["ok"], a["value"]

    def names(self):
        return [e["event"] for e in self.events]


class DeviceList(unittest.TestCase):
    def test_refresh_lists_the_heard_devices_and_get_reads_them_back(self):
        r = Run({"devices": [sensor("C0:12:34:56:78:01", A1), sensor("C0:12:34:56:78:02", E2)]},
                ["get_discovered_devices", "ble_refresh_devices", "get_discovered_devices"])
        self.assertEqual(r.answer(0), (True, []), r.stderr)
        ok, listed = r.answer(1)
        self.assertTrue(ok, listed)
        by_serial = {d["serial_number"]: d for d in listed}
        self.assertEqual(sorted(by_serial), [A1, E2])
        a1 = by_serial[A1]
        self.assertEqual(list(a1), ["serial_number", "hex_serial_number", "firmware_version", "battery_level", "air_temp",
                                    "humidity", "vpd", "point_count", "pair_status", "lora_network_name",
                                    "lora_region_name", "lora_interval", "co2"])
        self.assertEqual(a1, {"serial_number": A1, "hex_serial_number": "A1000001", "firmware_version": "3.1.2",
                              "battery_level": 91, "air_temp": 23, "humidity": 58, "vpd": 1.234, "point_count": 42,
                              "pair_status": 1, "lora_network_name": "CHIRPSTACK", "lora_region_name": "EU868",
                              "lora_interval": 30, "co2": 612})
        self.assertEqual(r.answer(2), (True, listed))

    def test_a_device_no_longer_heard_leaves_the_list(self):
        # BlueZ remembers the second sensor from the first window; it is silent in the second.
        quiet = sensor("C0:12:34:56:78:02", E2, faults={"silent_from_window": 2})
        r = Run({"devices": [sensor("C0:12:34:56:78:01", A1), quiet]}, ["ble_refresh_devices", "ble_refresh_devices"])
        self.assertEqual(sorted(d["serial_number"] for d in r.answer(0)[1]), [A1, E2])
        self.assertEqual([d["serial_number"] for d in r.answer(1)[1]], [A1])
        self.assertTrue(r.stats["devices"]["C0:12:34:56:78:02"]["present"], "the adapter still knows it")

    def test_sensors_in_range_are_listed_while_another_client_scans(self):
        # A settings panel keeps discovery running: BlueZ knows both sensors before the refresh starts.
        r = Run({"devices": [sensor("C0:12:34:56:78:01", A1), sensor("C0:12:34:56:78:02", E2)]},
                ["ble_refresh_devices", "ble_refresh_devices"], sim_options=["--scanning-client"])
        for i in (0, 1):
            ok, listed = r.answer(i)
            self.assertTrue(ok, listed)
            self.assertEqual(sorted(d["serial_number"] for d in listed), [A1, E2], r.stderr)
        self.assertEqual(r.stats["adapters"]["hci0"]["window"], 1, "the other client's discovery never stopped")

    def test_scan_request_emits_the_list_each_device_and_the_status(self):
        r = Run({"devices": [sensor("C0:12:34:56:78:01", A1), sensor("C0:12:34:56:78:02", E2)]},
                ["@emit ble-scan-requested", "@wait-count ble-status-changed 3"])
        self.assertEqual(r.rc, 0, r.stderr)
        names = r.names()
        # start-up status, "scanning", the list, one event per device, the status again
        self.assertEqual(names, ["ble-status-changed", "ble-scan-requested", "ble-status-changed", "ble-devices-refreshed",
                                 "ble-device-discovered", "ble-device-discovered", "ble-status-changed"])
        self.assertEqual(r.events[0]["payload"], {"status": "idle", "syncing_serial": None})
        self.assertEqual(r.events[2]["payload"], {"status": "scanning", "syncing_serial": None})
        listed = r.events[3]["payload"]
        discovered = [e["payload"] for e in r.events[4:6]]
        self.assertEqual([d["serialNumber"] for d in discovered], [d["serial_number"] for d in listed])
        self.assertEqual(list(discovered[0]), ["batteryLevel", "firmwareVersion", "hexSerialNumber", "pointCount",
                                               "serialNumber"])
        self.assertEqual(r.events[6]["payload"], {"status": "idle", "syncing_serial": None})

    def test_failures_in_words(self):
        r = Run({"devices": [sensor("C0:12:34:56:78:01", A1)]}, ["ble_refresh_devices", "get_discovered_devices",
                                                                 "get_ble_status"], options=["--no-setup"])
        self.assertEqual(r.answer(0), (False, "Bluetooth service is disabled"))
        self.assertEqual(r.answer(1), (True, []))
        self.assertEqual(r.answer(2), (True, {"status": "disabled", "syncing_serial": None}))

        r = Run({"adapters": [], "devices": []}, ["ble_refresh_devices"])
        self.assertEqual(r.answer(0), (False, "BLE adapter error: BLE error: no BLE adapter found"))


class Pairing(unittest.TestCase):
    def test_pairs_with_the_configured_key(self):
        self.assertEqual(len(KEY), 32, "the build configuration must provide HALVORA_TEST_PAIRING_KEY")
        r = Run({"devices": [sensor("C0:12:34:56:78:01", A1, security={"token": "0a0102030405060708090a0b0c0d0ef0"})]},
                [f'pair_device {{"serialNumber":{A1}}}'])
        self.assertEqual(r.answer(0), (True, {"token": "0a0102030405060708090a0b0c0d0ef0", "success": True}), r.stderr)
        sec = r.stats["devices"]["C0:12:34:56:78:01"]["security"]
        self.assertEqual((sec["opened"], sec["nonces_read"], sec["accepted"], sec["protocol_errors"]), (1, 1, 1, []))
        dev = r.stats["devices"]["C0:12:34:56:78:01"]
        self.assertFalse(dev["connected"], "disconnected after pairing")

    def test_random_tokens_come_back_as_32_hex_digits(self):
        r = Run({"devices": [sensor("C0:12:34:56:78:01", A1)]}, [f'pair_device {{"serialNumber":{A1}}}'])
        ok, value = r.answer(0)
        self.assertTrue(ok, value)
        self.assertRegex(value["token"], "^[0-9a-f]{32}$")
        self.assertEqual(r.stats["devices"]["C0:12:34:56:78:01"]["security"]["tokens"], [value["token"]])

    def test_refusals(self):
        cases = [
            ({"pairing_key": WRONG_KEY}, "pairing failed: device rejected pairing credentials"),
            ({"security": {"already_authenticated": True}},
             "pairing failed: device was already authenticated and did not issue a new pairing token"),
            ({"security": {"nonce": ""}}, "pairing failed: empty nonce from device"),
            ({"security": {"reply": "00" * 19}},
             "pairing failed: malformed device response: expected 20 bytes, received 19"),
        ]
        for extra, text in cases:
            with self.subTest(extra=extra):
                r = Run({"devices": [sensor("C0:12:34:56:78:01", A1, **extra)]}, [f'pair_device {{"serialNumber":{A1}}}'])
                self.assertEqual(r.answer(0), (False, text), r.stderr)
                dev = r.stats["devices"]["C0:12:34:56:78:01"]
                self.assertEqual(dev["disconnect"], 1, "disconnected after a failed exchange")
                self.assertEqual(dev["security"]["protocol_errors"], [])
                if extra.get("security", {}).get("nonce") == "":
                    self.assertEqual(dev["security"]["responses"], 0, "nothing written after an empty nonce")

    def test_a_link_in_place_of_the_radio_lock_is_refused(self):
        # Planted pointing at a file that does not exist, outside the data folder: it is not created.
        def plant(env):
            data = os.path.join(env["XDG_DATA_HOME"], "app.halvora.desktop")
            os.makedirs(data)
            os.symlink(os.path.join(os.path.dirname(env["XDG_DATA_HOME"]), "outside"), os.path.join(data, "ble-radio.lock"))
            plant.lock, plant.outside = os.path.join(data, "ble-radio.lock"), os.path.join(os.path.dirname(env["XDG_DATA_HOME"]), "outside")
        r = Run({"devices": [sensor("C0:12:34:56:78:01", A1)]}, [f'pair_device {{"serialNumber":{A1}}}'], before=plant)
        self.assertEqual(r.answer(0), (False, f"BLE error: cannot open process-shared BLE lease {plant.lock}: the file is a "
                                              "symbolic link, which Halvora does not follow; put the file itself in its "
                                              "place, or remove the link, and try again"))
        self.assertFalse(os.path.lexists(plant.outside))
        self.assertTrue(os.path.islink(plant.lock))
        self.assertEqual(r.stats["devices"]["C0:12:34:56:78:01"]["connect"], 0, "never connected")

    def test_unknown_serial_and_argument_errors(self):
        r = Run({"devices": [sensor("C0:12:34:56:78:01", A1)]},
                ['pair_device {"serialNumber":1}', "pair_device {}", 'pair_device {"serialNumber":"A1"}'])
        self.assertEqual(r.answer(0), (False, "device not found: serial 00000001 was not heard over Bluetooth"))
        self.assertFalse(r.answer(1)[0])
        self.assertIn("missing required key serialNumber", r.answer(1)[1])
        self.assertFalse(r.answer(2)[0])
        self.assertEqual(r.stats["devices"]["C0:12:34:56:78:01"]["connect"], 0, "never connected")

    def test_connection_failure_in_plain_words(self):
        # The stack's errors as bluetoothd and the bus give them, one sensor each; every answer says
        # once that the connection failed, then the cause in words and what to try.
        cases = [
            ({}, "the device ended the connection; move closer to it and try again"),
            ({"error": "org.bluez.Error.InProgress", "message": "Operation already in progress"},
             "the Bluetooth adapter is busy with an earlier request; wait a moment and try again"),
            ({"error": "org.freedesktop.DBus.Error.NoReply", "message": "Did not receive a reply"},
             "the Bluetooth service (bluetoothd) did not answer in time; try again, and restart Bluetooth if it keeps "
             "happening"),
            ({"error": "org.bluez.Error.Failed", "message": "br-connection-page-timeout"},
             "the device did not answer; check that it is powered and close to this computer, then try again"),
            ({"error": "org.bluez.Error.Failed", "message": "Software caused connection abort"},
             "the connection was dropped on this computer's side; move closer to it and try again"),
            ({"error": "org.bluez.Error.Failed", "message": "A reason of a later BlueZ"}, "A reason of a later BlueZ"),
        ]
        devices = [sensor("C0:12:34:56:78:%02X" % i, A1 + i, faults={"connect_fail": dict(fault, count=-1)})
                   for i, (fault, _) in enumerate(cases)]
        r = Run({"devices": devices}, [f'pair_device {{"serialNumber":{A1 + i}}}' for i in range(len(cases))])
        for i, (fault, cause) in enumerate(cases):
            with self.subTest(fault=fault):
                ok, value = r.answer(i)
                self.assertEqual((ok, value), (False, "connection failed after 3 attempts: " + cause))
                for word in ("org.bluez", "org.freedesktop", "BLE error", "connect failed"):
                    self.assertNotIn(word, value)
                self.assertEqual(r.stats["devices"]["C0:12:34:56:78:%02X" % i]["connect"], 3)
        # The log keeps what the stack said.
        self.assertIn("org.bluez.Error.InProgress", r.stderr)


class Verify(unittest.TestCase):
    LIVE = {"battery": 87, "air_temp": 255, "humidity": 61, "vpd": 1.0, "cal_vwc": 300, "cal_ec": 120, "soil_temp": 19,
            "soil_vwc": 34, "bulk_ec_milli": 1235, "byte_13": 7, "raw_vwc": 310, "raw_ec": 131}

    def test_reads_one_live_reading(self):
        before = int(time.time() * 1000)
        r = Run({"devices": [sensor("C0:12:34:56:78:01", A1, live=self.LIVE)]},
                [f'ble_verify_device {{"serialNumber":{A1}}}'])
        ok, value = r.answer(0)
        self.assertTrue(ok, value)
        self.assertEqual(list(value), ["serialNumber", "batteryLevel", "airTemp", "humidity", "vpd", "calVwc", "calEc",
                                       "soilTemp", "soilVwc", "bulkEc", "rawVwc", "rawEc", "co2", "timestamp"])
        stamp = value.pop("timestamp")
        self.assertGreaterEqual(stamp, before)
        self.assertEqual(value, {"serialNumber": A1, "batteryLevel": 87, "airTemp": 255, "humidity": 61, "vpd": 1.0,
                                 "calVwc": 300, "calEc": 120, "soilTemp": 19, "soilVwc": 34, "bulkEc": 1.24,
                                 "rawVwc": 310, "rawEc": 131, "co2": 300})
        self.assertFalse(r.stats["devices"]["C0:12:34:56:78:01"]["connected"])

    def test_short_payload_and_hanging_read(self):
        r = Run({"devices": [sensor("C0:12:34:56:78:01", A1, live=dict(self.LIVE, length=17))]},
                [f'ble_verify_device {{"serialNumber":{A1}}}'])
        self.assertEqual(r.answer(0), (False, "parse failed: invalid packet: invalid packet: live environment too "
                                              "short: 17 bytes (need 18)"))
        r = Run({"devices": [sensor("C0:12:34:56:78:01", A1,
                                    faults={"read_hang": ["90adacf8-9a89-4629-acee-8db50da3544d"]})]},
                [f'ble_verify_device {{"serialNumber":{A1}}}'])
        self.assertEqual(r.answer(0), (False, "live read failed: BLE error: read timed out after 10s"))
        self.assertEqual(r.stats["devices"]["C0:12:34:56:78:01"]["disconnect"], 1, "disconnected after the failed read")

    def test_causes_are_said_once(self):
        live = "90adacf8-9a89-4629-acee-8db50da3544d"
        refused = {"read_fail": {"uuids": [live], "error": "org.bluez.Error.NotPermitted", "message": "Read not permitted"}}
        r = Run({"devices": [sensor("C0:12:34:56:78:01", A1, faults=refused)]}, [f'ble_verify_device {{"serialNumber":{A1}}}'])
        self.assertEqual(r.answer(0), (False, "live read failed: the device does not allow this value to be read"))
        # With the adapter off, no scan is made: that is what the answer says, not that the device is missing.
        off = {"start_discovery_error": {"error": "org.bluez.Error.NotReady", "message": "Resource Not Ready"}}
        r = Run({"devices": [sensor("C0:12:34:56:78:01", A1)]}, [f'pair_device {{"serialNumber":{A1}}}', "ble_refresh_devices"],
                adapter_faults=off)
        words = ("Bluetooth scan failed: the Bluetooth adapter is not ready (it may be switched off); switch Bluetooth on "
                 "and try again")
        self.assertEqual(r.answer(0), (False, words))
        self.assertEqual(r.answer(1), (False, words))


class Status(unittest.TestCase):
    def test_idle_then_busy_while_another_process_holds_the_radio(self):
        holder = {}

        def hold(env):
            holder["p"] = subprocess.Popen([LEASE_HOLDER, "1000"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                           text=True, env=env)
            holder["line"] = holder["p"].stdout.readline().strip()

        r = Run({"devices": []}, ["get_ble_status"], before=hold)
        holder["p"].stdin.close()
        holder["p"].wait(timeout=10)
        self.assertEqual(holder["line"], "held")
        self.assertEqual(r.answer(0), (True, {"status": "busy", "syncing_serial": None}))

        r = Run({"devices": []}, ["get_ble_status"])
        self.assertEqual(r.answer(0), (True, {"status": "idle", "syncing_serial": None}))


class Logs(unittest.TestCase):
    def test_a_debug_run_logs_no_secret_and_no_colour_off_a_terminal(self):
        token = "5ec7e75ec7e75ec7e75ec7e75ec7e7a1"
        anon = "anon-5ecret.h13-log-check"
        bearer = "bearer5ecretvalue42"
        r = Run({"devices": [sensor("C0:12:34:56:78:01", A1, security={"token": token})]},
                [f'pair_device {{"serialNumber":{A1}}}',
                 'set_storage_target {"timescaleApiUrl":"http://127.0.0.1:9/ingest","supabaseUrl":"http://127.0.0.1:9",'
                 f'"supabaseAnonKey":"{anon}"}}',
                 f'connect_to_edge {{"endpoint":"http://127.0.0.1:9","anonKey":"{anon}"}}',
                 'edge_fetch {"request":{"url":"https://127.0.0.1:9/rest/v1/x","method":"GET",'
                 f'"headers":[["Authorization","Bearer {bearer}"]]}}}}'],
                env={"HALVORA_LOG": "debug"})
        self.assertEqual(r.answer(0), (True, {"token": token, "success": True}), r.stderr)
        self.assertIn("pair: received 16-byte nonce", r.stderr, "debug lines are written")
        self.assertNotIn("\x1b[", r.stderr, "colour codes on a pipe")
        for secret in (token, token.upper(), KEY, KEY.upper(), anon, bearer):
            self.assertNotIn(secret, r.stderr)

    def test_levels(self):
        # The refresh logs at info, the failing connection attempts at warn.
        scenario = {"devices": [sensor("C0:12:34:56:78:01", A1, faults={"connect_fail": {"count": -1}})]}
        for level, shown, hidden in [("", [" warning "], [" info ", " debug "]), ("info", [" warning ", " info "], [" debug "]),
                                     ("error", [], [" warning ", " info "])]:
            with self.subTest(level=level):
                r = Run(scenario, ["ble_refresh_devices", f'pair_device {{"serialNumber":{A1}}}'],
                        env={"HALVORA_LOG": level})
                self.assertTrue(r.answer(0)[0], r.stderr)
                self.assertFalse(r.answer(1)[0], r.stderr)
                for text in shown:
                    self.assertIn(text, r.stderr)
                for text in hidden:
                    self.assertNotIn(text, r.stderr)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    INVOKE, LEASE_HOLDER = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
