#!/usr/bin/python3
"""The smart outlet commands as the page drives them, through halvora-invoke against the simulated
LW005-MP outlets of sim/bluez (tools/with-ble-sim): the scan, the link with its identity and
settings, every failure kind, link drops at each step, and the secrets kept out of the log.

usage: outlet_invoke_test.py HALVORA_INVOKE LEASE_HOLDER [unittest arguments]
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
from ble_sim_shell import adapter_faults_step  # noqa: E402
WITH_SIM = os.path.join(ROOT, "tools", "with-ble-sim")
INVOKE = LEASE_HOLDER = None
SCALE = "0.25"  # BLE waits shrunk fourfold: the 10 s reply wait lasts 2.5 s, the minimum scan window 0.25 s

OUTLET = "C0:11:22:33:44:01"
DATA_ONLY = "C0:11:22:33:44:02"
OTHER = "C0:11:22:33:44:03"
PASSWORD = "Aa3#5678"
DEV_EUI = "70b3d57ed0051234"
APP_EUI = "70b3d57ed0000001"
APP_KEY = "5ec7e7a1b2c3d4e5f60718293a4b5c6d"

SCAN = 'ble_outlet_scan {"windowMs":0}'


def outlet(address=OUTLET, **extra):
    spec = {"kind": "outlet", "address": address, "name": "lw005-mp-1234", "rssi": -50, "password": PASSWORD,
            "keys": {"0x02": DEV_EUI, "0x03": APP_EUI, "0x04": APP_KEY}}
    spec.update(extra)
    return spec


def site(**extra):
    """The outlet of the examples, another outlet that advertises only its 0xAA04 data, a stranger."""
    return {"devices": [outlet(**extra),
                        {"kind": "outlet", "address": DATA_ONLY, "rssi": -70, "manufacturer_data": {"0xAA04": "0a0b0c"}},
                        {"address": OTHER, "name": "Kitchen speaker", "rssi": -40}]}


def link(writes=(), password=PASSWORD, address=OUTLET):
    return "ble_outlet_link " + json.dumps({"peripheralId": address, "password": password, "writes": list(writes)})


def byte_list(hex_text):
    return list(bytes.fromhex(hex_text))


class Run:
    """One halvora-invoke session against one scenario: answers per line, the sim's stats and outlet state."""

    def __init__(self, scenario, lines, env=None, before=None, adapter_faults=None):
        self.dir = temp_folder.make("outlet-invoke-")
        path = os.path.join(self.dir, "scenario.json")
        with open(path, "w") as f:
            json.dump(scenario, f)
        after = os.path.join(self.dir, "after.json")
        outlets = [d["address"] for d in scenario["devices"] if d.get("kind") == "outlet"]
        probe = ("import dbus,json,os; b=dbus.bus.BusConnection(os.environ['DBUS_SYSTEM_BUS_ADDRESS']); "
                 "o=b.get_object('app.halvora.BleSim','/app/halvora/BleSim'); i='app.halvora.BleSim1'; "
                 f"print(json.dumps({{'stats': json.loads(o.Stats(dbus_interface=i)), 'state': "
                 f"{{a: json.loads(o.DeviceState(a, dbus_interface=i)) for a in {outlets!r}}}}}))")
        shell = (f'{INVOKE} --ble-time-scale={SCALE} --session; rc=$?; '
                 f'/usr/bin/python3 -c "{probe}" > {after}; exit $rc')
        if adapter_faults is not None:
            shell = adapter_faults_step(self.dir, adapter_faults) + shell
        run_env = dict(os.environ, XDG_DATA_HOME=os.path.join(self.dir, "data"), HOME=os.path.join(self.dir, "home"))
        run_env.pop("HALVORA_SENTRY_DSN", None)
        run_env.update(env or {})
        os.makedirs(run_env["HOME"], exist_ok=True)
        if before:
            before(run_env)
        p = subprocess.run([WITH_SIM, path, "--", "sh", "-c", shell], input="\n".join(lines) + "\n",
                           capture_output=True, text=True, env=run_env, timeout=240)
        self.rc, self.stderr = p.returncode, p.stderr
        self.answers = [json.loads(line) for line in p.stdout.splitlines() if line.startswith("{")]
        self.stats, self.state = {}, {}
        if os.path.exists(after) and os.path.getsize(after):
            with open(after) as f:
                doc = json.load(f)
            self.stats, self.state = doc["stats"], doc["state"]

    def answer(self, i):
        if i >= len(self.answers):
            raise AssertionError(f"no answer {i} (status {self.rc}); standard error:\n{self.stderr}")
        a = self.answers[i]
        return a["ok"], a["value"]

    def device(self, address=OUTLET):
        return self.stats["devices"][address]


class Scan(unittest.TestCase):
    def test_lists_the_outlets_strongest_first(self):
        r = Run(site(), [SCAN, 'ble_outlet_scan {"windowMs":60000.5}'])
        ok, listed = r.answer(0)
        self.assertTrue(ok, r.stderr)
        self.assertEqual(listed, [
            {"peripheral_id": OUTLET, "name": "lw005-mp-1234", "rssi": -50, "manufacturer_data": []},
            {"peripheral_id": DATA_ONLY, "name": None, "rssi": -70, "manufacturer_data": [10, 11, 12]},
        ])
        self.assertEqual(list(listed[0]), ["peripheral_id", "name", "rssi", "manufacturer_data"])
        self.assertEqual(r.stats["adapters"]["hci0"]["start_discovery"], 1)
        self.assertFalse(r.stats["adapters"]["hci0"]["discovering"])
        # A fraction is no window length: the dispatcher refuses it before any scan.
        ok, text = r.answer(1)
        self.assertFalse(ok)
        self.assertTrue(text.startswith("invalid args `windowMs` for command `ble_outlet_scan`"), text)

    def test_names_need_the_whole_prefix_in_any_case(self):
        devices = [outlet("C0:11:22:33:44:0%d" % i, name=name, rssi=rssi)
                   for i, (name, rssi) in enumerate([("LW005-MP", -80), ("Lw005-Mp-99", -60), ("LW005-M", -30),
                                                      ("LW005", -20)], start=1)]
        r = Run({"devices": devices}, [SCAN])
        ok, listed = r.answer(0)
        self.assertTrue(ok, r.stderr)
        self.assertEqual([(e["name"], e["rssi"]) for e in listed], [("Lw005-Mp-99", -60), ("LW005-MP", -80)])


class ScanFailures(unittest.TestCase):
    def test_failures_are_texts(self):
        r = Run({"adapters": [], "devices": []}, [SCAN, link()])
        self.assertEqual(r.answer(0), (False, "Bluetooth is unavailable: BLE error: no BLE adapter found"))
        self.assertEqual(r.answer(1), (False, {"kind": "not_found",
                                               "message": "Bluetooth is unavailable: BLE error: no BLE adapter found"}))
        r = Run(site(), [SCAN], adapter_faults={"start_discovery_error": {"error": "org.bluez.Error.NotReady",
                                                                          "message": "Resource Not Ready"}})
        self.assertEqual(r.answer(0), (False, "Outlet scan failed: BLE error: scan start failed: "
                                              "the Bluetooth adapter is not ready (it may be switched off); switch Bluetooth on and try again"))

    def test_a_stop_that_fails_does_not_fail_the_scan(self):
        r = Run(site(), [SCAN], adapter_faults={"stop_discovery_hang": True}, env={"HALVORA_LOG": "warn"})
        ok, listed = r.answer(0)
        self.assertTrue(ok, r.stderr)
        self.assertEqual([e["peripheral_id"] for e in listed], [OUTLET, DATA_ONLY])
        self.assertIn("outlet scan stop failed", r.stderr)


class Link(unittest.TestCase):
    def test_links_reads_the_identity_and_writes_the_settings(self):
        writes = [{"key": 0x10, "bytes": [1, 2, 3], "verify": True, "label": "region"},
                  [0x61, [5], False, "interval"],
                  {"key": 0x20, "bytes": [7] * 255, "ignored": "extra keys are ignored"}]
        r = Run(site(), [SCAN, link(writes)])
        ok, identity = r.answer(1)
        self.assertTrue(ok, r.stderr)
        self.assertEqual(identity, {"dev_eui": byte_list(DEV_EUI), "app_eui": byte_list(APP_EUI),
                                    "app_key": byte_list(APP_KEY)})
        self.assertEqual(list(identity), ["dev_eui", "app_eui", "app_key"])
        state = r.state[OUTLET]
        self.assertEqual(state["keys"]["0x10"], "010203")
        self.assertEqual(state["keys"]["0x61"], "05")
        self.assertEqual(state["keys"]["0x20"], "07" * 255)
        self.assertEqual(state["logins"], [{"accepted": True, "length": 8}])
        self.assertEqual(state["reads"], ["0x02", "0x03", "0x04", "0x10"], "the verify read-back, and only that")
        self.assertEqual(state["protocol_errors"], [])
        # The password on 0xAA00, keys up to 0x60 on 0xAA02, above on 0xAA03, all written with response.
        chars = [(f["hex"][4:6], f["characteristic"], f["type"]) for f in state["frames"]]
        self.assertEqual(chars, [("01", "aa00", "request"), ("02", "aa02", "request"), ("03", "aa02", "request"),
                                 ("04", "aa02", "request"), ("10", "aa02", "request"), ("10", "aa02", "request"),
                                 ("61", "aa03", "request"), ("20", "aa02", "request")])
        self.assertEqual(state["frames"][0]["hex"], "ed010108" + PASSWORD.encode().hex())
        self.assertEqual(state["frames"][1]["hex"], "ed000200")
        self.assertFalse(state["connected"], "the link ends disconnected")

    def test_an_empty_list_links_and_answers_the_identity_only(self):
        r = Run(site(), [SCAN, link([])])
        ok, identity = r.answer(1)
        self.assertTrue(ok, r.stderr)
        self.assertEqual(identity["app_key"], byte_list(APP_KEY))
        self.assertEqual(r.state[OUTLET]["writes"], [])

    def test_falls_back_to_writes_without_response(self):
        r = Run(site(script={"write_request_fails": True}), [SCAN, link([{"key": 0x10, "bytes": [9], "verify": True}])])
        self.assertTrue(r.answer(1)[0], r.stderr)
        self.assertEqual({f["type"] for f in r.state[OUTLET]["frames"]}, {"command"})
        self.assertEqual(r.state[OUTLET]["keys"]["0x10"], "09")

    def test_ignores_replies_for_other_keys_and_late_replies(self):
        r = Run(site(script={"other_replies_first": 2, "reply_delay_ms": 300}),
                [SCAN, link([{"key": 0x10, "bytes": [4], "verify": True}])])
        ok, identity = r.answer(1)
        self.assertTrue(ok, r.stderr)
        self.assertEqual(identity["dev_eui"], byte_list(DEV_EUI))

    def test_other_notifications_do_not_extend_the_wait(self):
        # Chatter every 100 ms for the whole 2.5 s (scaled) wait: the wait still ends.
        r = Run(site(script={"silent": [2], "chatter_ms": 100}), [SCAN, link()])
        self.assertEqual(r.answer(1), (False, {"kind": "timeout", "message": "key 0x02 got no reply"}))


class Failures(unittest.TestCase):
    def test_failures_by_kind(self):
        region = {"key": 0x10, "bytes": [1], "verify": True, "label": "region"}
        cases = [
            ("wrong password", {}, link(password="Aa3#5679"),
             {"kind": "password", "message": "the outlet refused the password"}),
            ("refused setting", {"script": {"refuse": [0x10]}}, link([region]),
             {"kind": "rejected", "message": "the outlet refused: region"}),
            ("not kept", {"script": {"not_kept": ["0x10"]}}, link([region]),
             {"kind": "rejected", "message": "the outlet did not keep: region"}),
            ("not kept, no label", {"script": {"not_kept": [0x10]}}, link([[0x10, [1], True]]),
             {"kind": "rejected", "message": "the outlet did not keep: setting"}),
            ("no 0xAA03", {"missing_characteristics": ["aa03"]}, link(),
             {"kind": "protocol", "message": "this device is not an LW005-MP outlet"}),
            ("no reply", {"script": {"silent": [3]}}, link(), {"kind": "timeout", "message": "key 0x03 got no reply"}),
            ("closing notice", {"script": {"close_on": [4]}}, link(),
             {"kind": "disconnected", "message": "the outlet is closing the link"}),
            ("closing notice on an earlier write", {"script": {"close_on": [0x10]}}, link([region, [0x11, [2]]]),
             {"kind": "disconnected", "message": "the outlet is closing the link"}),
        ]
        for name, extra, line, expected in cases:
            with self.subTest(name):
                r = Run(site(**extra), [SCAN, line])
                self.assertEqual(r.answer(1), (False, expected), r.stderr)
                self.assertFalse(r.device()["connected"], "the link ends disconnected")

    def test_a_refused_connection(self):
        r = Run(site(faults={"connect_fail": {"count": -1}}), [SCAN, link(), SCAN])
        ok, err = r.answer(1)
        self.assertEqual((ok, err["kind"]), (False, "connect"), err)
        self.assertTrue(err["message"].startswith("BLE connection failed after 3 attempts: "), err)
        self.assertEqual(r.device()["connect"], 3)
        self.assertTrue(r.answer(2)[0], "the lease is free for the next command")

    def test_checked_before_the_radio(self):
        # No scan: the outlet is unknown, so only checks made before the lookup can answer these.
        # Another process holds the radio lease meanwhile: they are made before the lease too.
        holder = {}

        def hold(env):
            holder["p"] = subprocess.Popen([LEASE_HOLDER, "1000"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                           text=True, env=env)
            holder["line"] = holder["p"].stdout.readline().strip()

        r = Run(site(), [link([{"key": 0x26, "bytes": [1]}]), link([{"key": 2, "bytes": []}]),
                         link([{"key": 0x10, "bytes": [0] * 256}]),
                         link([{"key": 0x10, "bytes": [1]}, {"key": 0x01, "bytes": [1]}])], before=hold)
        holder["p"].stdin.close()
        holder["p"].wait(timeout=10)
        holder["p"].stdout.close()
        self.assertEqual(holder["line"], "held")
        self.assertEqual(r.answer(0), (False, {"kind": "protocol", "message": "key 0x26 is not a network setting"}))
        self.assertEqual(r.answer(1), (False, {"kind": "protocol", "message": "key 0x02 is not a network setting"}))
        self.assertEqual(r.answer(2), (False, {"kind": "protocol", "message": "key 0x10 payload is too long"}))
        self.assertEqual(r.answer(3), (False, {"kind": "protocol", "message": "key 0x01 is not a network setting"}))

    def test_password_checked_after_the_lookup_and_before_connecting(self):
        r = Run(site(), [link(password="1234567"), SCAN, link(password="1234567"), link(password="123456789"),
                         link(password="1234567\u00e9")])
        ok, err = r.answer(0)
        self.assertEqual((ok, err["kind"]), (False, "not_found"), "the lookup comes first")
        for i in (2, 3, 4):
            self.assertEqual(r.answer(i), (False, {"kind": "password", "message": "the outlet password is 8 characters"}))
        self.assertEqual(r.device()["connect"], 0)

    def test_argument_errors_are_texts(self):
        r = Run(site(), ['ble_outlet_link {"peripheralId":"C0:11:22:33:44:01","password":"12345678"}',
                         link([{"bytes": [1]}]), link([[0x10]]), link([{"key": 256, "bytes": []}]),
                         link([{"key": 16, "bytes": [1, 300]}]), link([{"key": 16, "bytes": [1], "verify": "yes"}])])
        texts = [r.answer(i) for i in range(6)]
        for ok, text in texts:
            self.assertFalse(ok)
            self.assertIsInstance(text, str)
        self.assertTrue(texts[0][1].startswith("invalid args `writes` for command `ble_outlet_link`: "), texts[0][1])
        for ok, text in texts[1:]:
            self.assertTrue(text.startswith("invalid args `writes` for command `ble_outlet_link`: element 0: "), text)


class LinkDrops(unittest.TestCase):
    """The link drops at each step of the exchange, one run each; a scan afterwards shows the lease free."""

    STEPS = [(0x01, "password"), (0x02, "DevEUI read"), (0x03, "AppEUI read"), (0x04, "AppKey read"),
             (0x10, "first write"), (0x61, "last write")]

    def test_a_drop_at_every_step(self):
        writes = [{"key": 0x10, "bytes": [1], "label": "region"}, {"key": 0x61, "bytes": [2], "label": "interval"}]
        for key, step in self.STEPS:
            with self.subTest(step):
                r = Run(site(script={"drop_on": [key]}), [SCAN, link(writes), SCAN], env={"HALVORA_LOG": "info"})
                ok, value = r.answer(1)
                if key == 0x61:
                    self.assertTrue(ok, r.stderr)
                    self.assertEqual(value["dev_eui"], byte_list(DEV_EUI))
                    self.assertIn("outlet dropped the link on its last write", r.stderr)
                else:
                    self.assertEqual((ok, value), (False, {"kind": "disconnected", "message": "the outlet disconnected"}),
                                     r.stderr)
                self.assertFalse(r.device()["connected"])
                self.assertTrue(r.answer(2)[0], "the lease is free for the next command")

    def test_a_drop_on_a_last_write_that_asks_for_verify(self):
        r = Run(site(script={"drop_on": [0x61]}), [SCAN, link([{"key": 0x61, "bytes": [2], "verify": True}]), SCAN])
        ok, err = r.answer(1)
        self.assertFalse(ok, "the read-back is still made, and fails")
        # The link is gone by then, so the read request cannot be written.
        self.assertEqual(err["kind"], "protocol", err)
        self.assertTrue(err["message"].startswith("write failed: "), err)
        self.assertTrue(r.answer(2)[0])

    def test_a_drop_before_the_write_is_acknowledged(self):
        r = Run(site(script={"drop_instead_of_answer": [0x10]}), [SCAN, link([[0x10, [1]], [0x11, [1]]]), SCAN])
        ok, err = r.answer(1)
        self.assertFalse(ok)
        self.assertEqual(err["kind"], "protocol")
        self.assertTrue(err["message"].startswith("write failed: "), err)
        self.assertTrue(r.answer(2)[0])


class Logs(unittest.TestCase):
    def test_the_most_verbose_run_carries_neither_password_nor_appkey(self):
        r = Run(site(), [SCAN, link([{"key": 0x10, "bytes": [1], "verify": True}])], env={"HALVORA_LOG": "debug"})
        self.assertTrue(r.answer(1)[0], r.stderr)
        self.assertIn("outlet ->", r.stderr)
        self.assertIn("outlet <-", r.stderr)
        self.assertIn("ed000200", r.stderr, "other frames are traced whole")
        self.assertIn("ble_outlet_link: outlet linked", r.stderr)
        pw_hex = PASSWORD.encode().hex()
        for secret in (PASSWORD, pw_hex, pw_hex.upper(), APP_KEY, APP_KEY.upper()):
            self.assertNotIn(secret, r.stderr)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    INVOKE, LEASE_HOLDER = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
