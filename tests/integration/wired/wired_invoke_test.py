#!/usr/bin/python3
"""The USB-RS485 commands as the page drives them, through halvora-invoke against simulated Qel
controllers on a pseudo-terminal (sim/serial, tools/with-serial-sim): the adapter list, the session
kept between commands, device information and status, and every failure a person can meet.

usage: wired_invoke_test.py HALVORA_INVOKE
WIRED_RELIABILITY_READS sets the length of the long run under random faults (default 1000)."""

import json
import os
import random
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "sim"))
import temp_folder  # noqa: E402
WITH_SIM = os.path.join(ROOT, "tools", "with-serial-sim")
DRIVER = os.path.join(HERE, "session_driver.py")
INVOKE = None

SERIAL = 0xF1001234
KEY = "00112233445566778899aabbccddeeff"
OTHER = 0xF1005678
OTHER_KEY = "ffeeddccbbaa99887766554433221100"
STATUS = "00020100000000000064000000F401" + "00" * 8


def controller(serial=SERIAL, key=KEY, eui="0a1b2c3d40001234", **extra):
    spec = {"serial": "%08X" % serial, "link_key": key,
            "device_info": {"provisioned": True, "hw_rev": 3, "dev_eui": eui, "fw_version": "2.1.0", "mode": "ac",
                            "rs485_role": "usb_app", "rs485_baud": 115200},
            "probe": {"model": "QEL-4", "outputs": 4}, "status": STATUS}
    spec.update(extra)
    return spec


def other_controller(**extra):
    return controller(OTHER, OTHER_KEY, "0a1b2c3d40005678", **extra)


def target(serial=SERIAL, device_id=None, baud=115200, port="$PTY"):
    return {"portName": port, "baudRate": baud, "deviceId": device_id or "HALVORA-QEL-%04X" % (serial & 0xFFFF),
            "serialNumber": serial}


def cmd(name, **kw):
    return {"cmd": name, "args": target(**kw)}


def sim(op, **kw):
    return {"sim": dict(op=op, **kw)}


STATE = sim("state")
NOT_LINKED = ("configuration error: this computer is not linked to QEL-F1001234 for wired control: ")
INVALID = "invalid packet: USB-RS485 session invalid: "


def run(controllers, plan, link_faults=None, scale=None):
    d = temp_folder.make("wired-invoke-")
    scenario = os.path.join(d, "scenario.json")
    with open(scenario, "w") as f:
        json.dump({"controllers": controllers, "link_faults": link_faults or {}}, f)
    plan_path, out = os.path.join(d, "plan.json"), os.path.join(d, "out.json")
    with open(plan_path, "w") as f:
        json.dump(plan, f)
    env = dict(os.environ)
    if scale:
        env["WIRED_TEST_TIME_SCALE"] = scale
    r = subprocess.run(["/usr/bin/python3", WITH_SIM, scenario, "--", "/usr/bin/python3", DRIVER, INVOKE, plan_path,
                        out], env=env, timeout=600)
    if r.returncode != 0:
        raise AssertionError(f"the session ended with status {r.returncode}")
    with open(out) as f:
        return json.load(f)


def ok(result):
    assert result["ok"], result
    return result["value"]


def err(result):
    assert not result["ok"], result
    return result["value"]


def requests(state, serial=SERIAL):
    return next(c for c in state["controllers"] if c["serial"] == "%08X" % serial)["requests"]


def controller_state(state, serial=SERIAL):
    return next(c for c in state["controllers"] if c["serial"] == "%08X" % serial)


class Reads(unittest.TestCase):
    def test_ports_device_info_and_status_over_one_session(self):
        r = run([controller()], [
            {"cmd": "qel_usb_rs485_list_ports", "args": {}},
            cmd("qel_usb_rs485_read_device_info"),
            cmd("qel_usb_rs485_read_status"),
            cmd("qel_usb_rs485_read_status"),
            cmd("qel_usb_rs485_probe"),
            STATE,
        ])
        pty = None
        ports = ok(r[0])
        unknown = [p for p in ports if p["portType"] == "unknown" and p["name"].startswith("/dev/pts/")]
        self.assertEqual(len(unknown), 1, ports)
        pty = unknown[0]
        self.assertEqual(list(pty), ["name", "portType", "vendorId", "productId", "serialNumber", "manufacturer",
                                     "product"])
        self.assertEqual([pty[k] for k in list(pty)[2:]], [None] * 5)
        self.assertEqual(ok(r[1]), {"device_id": "HALVORA-QEL-1234", "serial": "F1001234", "hw_rev": "RevC",
                                    "fw_version": "2.1.0", "mode": "ac", "provisioned": True,
                                    "dev_eui": "0a1b2c3d40001234", "rs485_role": "usb_app", "rs485_baud": 115200})
        self.assertEqual(list(ok(r[1])), ["device_id", "serial", "hw_rev", "fw_version", "mode", "provisioned",
                                          "dev_eui", "rs485_role", "rs485_baud"])
        status = ok(r[2])
        self.assertEqual(status["deviceFault"], "none")
        self.assertEqual(status["channels"][0], {"state": "on", "fault": "none", "levelPct": 100, "currentMa": 500})
        self.assertEqual(status["channels"][1]["state"], "off")
        self.assertEqual(ok(r[3]), status)
        self.assertEqual(ok(r[4]), {"model": "QEL-4", "outputs": 4})
        st = r[5]
        self.assertEqual(controller_state(st)["hellos"], 1)
        # confirmation 1, device information for the check 2, device information 3, status 4 and 5, probe 6
        self.assertEqual([(q["opcode"], q["counter"]) for q in requests(st)],
                         [(4, 1), (2, 2), (2, 3), (3, 4), (3, 5), (1, 6)])

    def test_status_counters_follow_the_session_open(self):
        r = run([controller()], [cmd("qel_usb_rs485_read_status"), cmd("qel_usb_rs485_read_status"), STATE])
        ok(r[0])
        ok(r[1])
        self.assertEqual(controller_state(r[2])["hellos"], 1)
        self.assertEqual([q["counter"] for q in requests(r[2]) if q["opcode"] == 3], [3, 4])

    def test_probe_answers_that_are_not_objects(self):
        r = run([controller(probe="[1,2]")], [
            cmd("qel_usb_rs485_probe"),
            sim("set", spec={"probe": ""}),
            cmd("qel_usb_rs485_probe"),
            cmd("qel_usb_rs485_read_status"),
            STATE,
        ])
        self.assertEqual(err(r[0]), "invalid packet: wired Controller probe must be a JSON object")
        self.assertTrue(err(r[2]).startswith("invalid packet: wired Controller probe is not valid JSON: "), r[2])
        ok(r[3])
        self.assertEqual(controller_state(r[4])["hellos"], 1)  # neither closed the session


class Refusals(unittest.TestCase):
    def test_arguments_keys_and_ports(self):
        r = run([controller()], [
            cmd("qel_usb_rs485_read_status", baud=9600),
            cmd("qel_usb_rs485_disconnect", baud=9600),
            cmd("qel_usb_rs485_read_status", port="/dev/halvora-no-such-port"),
            cmd("qel_usb_rs485_read_status", port=" $PTY"),
            cmd("qel_usb_rs485_read_status", serial=0x1F1001234),
            cmd("qel_usb_rs485_read_status", device_id="HALVORA QEL"),
            {"cmd": "qel_usb_rs485_read_status", "args": {"portName": "$PTY"}},
            STATE,
        ])
        baud = "configuration error: USB-RS485 baud rate 9600 is not supported"
        self.assertEqual(err(r[0]), baud)
        self.assertEqual(err(r[1]), baud)
        self.assertEqual(err(r[2]), "configuration error: USB-RS485 adapter '/dev/halvora-no-such-port' is not connected")
        self.assertEqual(err(r[3]), "configuration error: USB-RS485 port name is invalid")
        self.assertEqual(err(r[4]), "configuration error: Controller serial is invalid")
        self.assertEqual(err(r[5]), "configuration error: Controller identity is invalid")
        self.assertTrue(err(r[6]).startswith("invalid args `baudRate` for command `qel_usb_rs485_read_status`"), r[6])
        self.assertEqual(controller_state(r[7])["hellos"], 0)

    def test_credential_entries(self):
        cases = [
            (None, NOT_LINKED),
            ("00112233445566778899aabbccddee", "configuration error: the saved controller link key is invalid; "
                                               "link the controller again"),
            ("00" * 16, "configuration error: the saved controller link key is invalid; link the controller again"),
        ]
        for stored, text in cases:
            with self.subTest(stored=stored):
                r = run([controller(stored_key=stored)], [cmd("qel_usb_rs485_read_status"), STATE])
                self.assertTrue(err(r[0]).startswith(text), r[0])
                self.assertEqual(controller_state(r[1])["hellos"], 0)
        self.assertIn("ask your installer to link this computer to the controller", NOT_LINKED + err(
            run([controller(stored_key=None)], [cmd("qel_usb_rs485_read_status")])[0]))

    def test_wrong_key_is_refused_by_authentication(self):
        r = run([controller(stored_key=OTHER_KEY, faults={"wrong_key": True})], [cmd("qel_usb_rs485_read_status")])
        self.assertEqual(err(r[0]), "invalid packet: USB-RS485 frame: authenticated decryption failed")

    def test_hello_faults(self):
        cases = [
            ({"hello_status": 7}, "invalid packet: USB-RS485 session hello does not correlate to its request"),
            ({"bad_echo": True}, "invalid packet: USB-RS485 session hello did not echo the host challenge"),
            ({"bad_device_info": True}, "invalid packet: invalid wired Controller device info: invalid wire field value"),
            ({"identity_mismatch": True}, INVALID + "Controller authenticated identity mismatch: selected F1001234, "
                                                    "controller reported HALVORA-QEL-1235/F1001235"),
            ({"silence": True}, INVALID + "reply ended before its frame delimiter: Operation timed out"),
        ]
        for faults, text in cases:
            with self.subTest(faults=faults):
                r = run([controller(faults=faults)], [cmd("qel_usb_rs485_read_status")])
                self.assertEqual(err(r[0]), text)

    def test_session_id_one_when_the_value_has_no_low_bits(self):
        r = run([controller(faults={"v_low_zero": True})], [cmd("qel_usb_rs485_read_status"), STATE])
        ok(r[0])
        self.assertEqual({q["session_id"] for q in requests(r[1])}, {1})


class Exchange(unittest.TestCase):
    def test_link_faults_after_the_session_opened(self):
        frame = INVALID + "invalid packet: USB-RS485 frame: "
        cases = [
            ({"leading_zeros": 40}, None),
            ({"dribble": True}, None),
            ({"oversize": 1065}, frame),
            ({"oversize": 1066}, INVALID + "reply exceeds the protocol frame limit"),
            ({"garbage": 1}, frame),
        ]
        for faults, text in cases:
            with self.subTest(faults=faults):
                r = run([controller()], [cmd("qel_usb_rs485_read_status"), sim("set", link_faults=faults),
                                         cmd("qel_usb_rs485_read_status"), sim("set", link_faults={k: None for k in faults}),
                                         cmd("qel_usb_rs485_read_status"), STATE])
                ok(r[0])
                if text is None:
                    ok(r[2])
                    self.assertEqual(controller_state(r[5])["hellos"], 1)
                else:
                    self.assertTrue(err(r[2]).startswith(text), r[2])
                    ok(r[4])
                    self.assertEqual(controller_state(r[5])["hellos"], 2)  # the session was dropped

    def test_one_dropped_reply_is_retried_with_the_same_counter(self):
        r = run([controller()], [cmd("qel_usb_rs485_read_status"), sim("set", faults={"drop": 1}),
                                 cmd("qel_usb_rs485_read_status"), STATE])
        ok(r[0])
        ok(r[2])
        status = [(q["counter"], q["retry"]) for q in requests(r[3]) if q["opcode"] == 3]
        self.assertEqual(status, [(3, False), (4, False), (4, True)])

    def test_controller_statuses(self):
        texts = {2: INVALID + "the controller rejected this device link key",
                 3: INVALID + "the controller rejected a repeated request id",
                 4: "invalid packet: the controller is busy with another wired request",
                 5: "invalid packet: the controller firmware does not support this wired operation",
                 6: "invalid packet: the controller RS-485 port is assigned to Modbus or BACnet; select USB app mode "
                    "first",
                 7: "invalid packet: the controller rejected the requested operation",
                 8: "invalid packet: the controller failed while processing the wired request"}
        plan = []
        for status in texts:
            plan += [sim("set", faults={"status": status}), cmd("qel_usb_rs485_read_status"),
                     cmd("qel_usb_rs485_read_status"), STATE]
        r = run([controller()], plan)
        hellos = 0
        for i, (status, text) in enumerate(texts.items()):
            with self.subTest(status=status):
                self.assertEqual(err(r[4 * i + 1]), text)
                ok(r[4 * i + 2])
                now = controller_state(r[4 * i + 3])["hellos"]
                # the first round opens the session; a session-invalid status costs one more hello
                self.assertEqual(now - hellos, (i == 0) + text.startswith(INVALID))
                hellos = now

    def test_late_reply_does_not_correlate(self):
        r = run([controller()], [cmd("qel_usb_rs485_read_status"), sim("set", faults={"late": 1}),
                                 cmd("qel_usb_rs485_read_status")])
        ok(r[0])
        self.assertEqual(err(r[2]), INVALID + "reply does not correlate to its request")

    def test_reboot_costs_one_failure_then_a_new_hello(self):
        r = run([controller()], [cmd("qel_usb_rs485_read_status"), sim("reboot"), cmd("qel_usb_rs485_read_status"),
                                 cmd("qel_usb_rs485_read_status"), STATE])
        ok(r[0])
        self.assertEqual(err(r[2]), INVALID + "reply ended before its frame delimiter: Operation timed out")
        ok(r[3])
        self.assertEqual(controller_state(r[4])["hellos"], 2)


class Sessions(unittest.TestCase):
    def test_two_controllers_on_one_adapter(self):
        a, b = target(), target(OTHER)
        r = run([controller(), other_controller()], [
            {"cmd": "qel_usb_rs485_read_status", "args": a},
            {"cmd": "qel_usb_rs485_read_device_info", "args": b},
            {"cmd": "qel_usb_rs485_disconnect", "args": a},
            {"cmd": "qel_usb_rs485_read_status", "args": b},
            {"cmd": "qel_usb_rs485_disconnect", "args": b},
            {"cmd": "qel_usb_rs485_read_status", "args": b},
            STATE,
        ])
        ok(r[0])
        self.assertEqual(ok(r[1])["serial"], "F1005678")
        self.assertIsNone(ok(r[2]))
        ok(r[3])
        self.assertIsNone(ok(r[4]))
        ok(r[5])
        st = r[6]
        self.assertEqual(controller_state(st, SERIAL)["hellos"], 1)
        self.assertEqual(controller_state(st, OTHER)["hellos"], 2)  # only the matching disconnect closed it

    def test_the_kept_session_is_told_as_the_cache_holds_it(self):
        # The page asks this before it offers Disconnect: nothing; the session a read opened; nothing once
        # an open for another controller on the same adapter closed it (the port is held exclusively),
        # even though that open failed; the same after a disconnect that matched nothing; then nothing.
        a, b = target(), target(OTHER)
        session = {"cmd": "qel_usb_rs485_session", "args": {}}
        r = run([controller(), other_controller(stored_key=None)], [
            session,
            {"cmd": "qel_usb_rs485_read_status", "args": a},
            session,
            {"cmd": "qel_usb_rs485_read_status", "args": b},
            session,
            {"cmd": "qel_usb_rs485_read_status", "args": a},
            {"cmd": "qel_usb_rs485_disconnect", "args": b},
            session,
            {"cmd": "qel_usb_rs485_disconnect", "args": a},
            session,
            STATE,
        ])
        self.assertIsNone(ok(r[0]))
        ok(r[1])
        kept = ok(r[2])
        self.assertEqual((kept["deviceId"], kept["serialNumber"]), ("HALVORA-QEL-1234", SERIAL), kept)
        self.assertTrue(kept["portName"].startswith("/dev/pts/"), kept)
        self.assertEqual(sorted(kept), ["deviceId", "portName", "serialNumber"])
        self.assertTrue(err(r[3]).startswith("configuration error: this computer is not linked to QEL-F1005678"))
        self.assertIsNone(ok(r[4]))
        ok(r[5])
        self.assertIsNone(ok(r[6]))
        self.assertEqual(ok(r[7]), kept)
        self.assertIsNone(ok(r[8]))
        self.assertIsNone(ok(r[9]))
        self.assertEqual(controller_state(r[10], SERIAL)["hellos"], 2)  # asking opened and closed nothing

    def test_killed_mid_exchange_the_next_process_opens_afresh(self):
        r = run([controller()], [
            cmd("qel_usb_rs485_read_status"),
            sim("set", faults={"silence": True}),
            dict(cmd("qel_usb_rs485_read_status"), background=True),
            {"wait_requests": 4},
            {"kill": True},
            sim("set", faults={"silence": None}),
            cmd("qel_usb_rs485_read_status"),
            STATE,
        ])
        ok(r[0])
        ok(r[6])
        self.assertEqual(controller_state(r[7])["hellos"], 2)


class Reliability(unittest.TestCase):
    def test_reads_under_random_drops_and_garbage(self):
        reads = int(os.environ.get("WIRED_RELIABILITY_READS", "1000"))
        r = run([controller()], [cmd("qel_usb_rs485_read_status") for _ in range(reads)] + [STATE],
                link_faults={"drop_rate": 0.03, "garbage_rate": 0.03, "seed": 7}, scale="0.02")
        status = None
        allowed = (INVALID + "reply ended before its frame delimiter: ", INVALID + "invalid packet: USB-RS485 frame: ",
                   INVALID + "reply does not correlate to its request",
                   "invalid packet: USB-RS485 frame: ", "invalid packet: USB-RS485 session hello")
        good = 0
        for result in r[:-1]:
            if result["ok"]:
                status = status or result["value"]
                self.assertEqual(result["value"], status)
                good += 1
            else:
                self.assertTrue(result["value"].startswith(allowed), result)
        self.assertGreater(good, reads // 2)
        # No counter is used twice in a session, except by a retry of the same request.
        seen = {}
        for q in requests(r[-1]):
            key = (q["session_id"], q["counter"])
            if key in seen:
                self.assertTrue(q["retry"], q)
                self.assertEqual(seen[key], q["opcode"])
            seen[key] = q["opcode"]


if __name__ == "__main__":
    INVOKE = sys.argv.pop(1)
    unittest.main()
