#!/usr/bin/python3
"""Controller commands over the wire through halvora-invoke, against simulated Qel controllers on a
pseudo-terminal (sim/serial) and a fake Edge that authorizes the maintenance (sim/edge): the answer of
each command, the pending-mutation journal as secret-tool reads it, lost answers and their retries,
also from a new process and after the process was killed, and the refusals that send nothing.

usage: wired_execute_test.py HALVORA_INVOKE"""

import json
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "sim"))
import temp_folder  # noqa: E402
from edge.plain_edge import PlainFakeEdge  # noqa: E402
WITH_SIM = os.path.join(ROOT, "tools", "with-serial-sim")
DRIVER = os.path.join(HERE, "session_driver.py")
INVOKE = None
ANON_KEY = "wired-test-anon"

SERIAL = 0xF1001234
KEY = "00112233445566778899aabbccddeeff"
UNKNOWN_OUTCOME = ("invalid packet: A previous controller command has an unknown outcome. Retry that exact command "
                   "before sending a different mutation.")

CONFIG_SET = {"type": "config_set", "payload": {
    "ch": 1, "device_type": "relay", "load_kind": "large_pump", "accessory_type": "", "label": "Pump",
    "capabilities": {"can_level": False, "can_onoff": True, "can_pulse": True, "transport": "direct"}}}


def sensor_links(version):
    return {"type": "sensor_links_set", "payload": {"links": {
        "version": version, "updated_at": 999, "links": [{"zone_id": "z", "sensor_device_id": "A1b2C3d4", "ch": 0}]}}}


def output(kind="output_on", ch=1):
    return {"type": kind, "payload": {"ch": ch}}


def controller(**extra):
    spec = {"serial": "%08X" % SERIAL, "link_key": KEY,
            "device_info": {"provisioned": True, "hw_rev": 3, "dev_eui": "0a1b2c3d40001234", "fw_version": "2.1.0",
                            "mode": "ac", "rs485_role": "usb_app", "rs485_baud": 115200}}
    spec.update(extra)
    return spec


# The session of the fake Edge on this computer (recorded as its sign-in, with @signed-in).
TOKEN = "wired-execute-session-of-the-local-edge"


def execute(command, **kw):
    args = {"portName": "$PTY", "baudRate": 115200, "deviceId": "HALVORA-QEL-1234", "serialNumber": SERIAL,
            "accessToken": TOKEN, "command": command}
    args.update(kw)
    return {"cmd": "qel_usb_rs485_execute_command", "args": args}


def sim(op, **kw):
    return {"sim": dict(op=op, **kw)}


def script(**faults):
    return sim("set", controller="%08X" % SERIAL, faults=faults)


STATE = sim("state")
JOURNAL = {"journal": True}
KILL = {"kill": True}


class FakeEdge(PlainFakeEdge):
    def __init__(self):
        super().__init__("--anon-key", ANON_KEY)

    def target(self):
        return {"cmd": "set_storage_target", "args": {"timescaleApiUrl": self.base, "supabaseUrl": self.base,
                                                      "supabaseAnonKey": ANON_KEY}}


EDGE = None


def run(plan, controllers=None):
    d = temp_folder.make("wired-execute-")
    scenario = os.path.join(d, "scenario.json")
    with open(scenario, "w") as f:
        json.dump({"controllers": controllers or [controller()], "link_faults": {}}, f)
    plan_path, out = os.path.join(d, "plan.json"), os.path.join(d, "out.json")
    # Each process starts from a default service configuration and is pointed at the fake Edge first.
    full, targets = [EDGE.target(), {"signed_in": [TOKEN, EDGE.base]}], [0, 1]
    for step in plan:
        full.append(step)
        if step is KILL:
            targets.append(len(full))
            full.append(EDGE.target())
    with open(plan_path, "w") as f:
        json.dump(full, f)
    # The storage target is confirmed in a dialog; the harness answers it.
    env = dict(os.environ, WIRED_INVOKE_OPTIONS="--confirm=yes --service-config=default")
    r = subprocess.run(["/usr/bin/python3", WITH_SIM, scenario, "--", "/usr/bin/python3", DRIVER, INVOKE, plan_path,
                        out], env=env, timeout=600)
    if r.returncode != 0:
        raise AssertionError(f"the session ended with status {r.returncode}")
    with open(out) as f:
        results = json.load(f)
    for i in targets:
        assert results[i] is None or results[i]["ok"], results[i]
    return [r for i, r in enumerate(results) if i not in targets]


def ok(result):
    assert result["ok"], result
    return result["value"]


def err(result, step=None):
    """The failure's words; `step` is where it must have ended: "authorize" or "before-sending" (nothing
    went out) or "exchange" (the controller may have received the command)."""
    assert not result["ok"], result
    value = result["value"]
    # "status" only beside a refusal of the session, which the denial test reads.
    assert set(value) in ({"message", "step"}, {"message", "step", "status"}), value
    if step is not None:
        assert value["step"] == step, value
    return value["message"]


def ctl(state):
    return state["controllers"][0]


def frames(state, opcode):
    return [q for q in ctl(state)["requests"] if q["opcode"] == opcode]


class Executions(unittest.TestCase):
    def test_accepted_lost_busy_and_retried_from_a_new_process(self):
        r = run([
            execute(output()),                                    # 0
            STATE, JOURNAL,                                       # 1, 2
            script(results=["lose", "lose"]),                     # 3
            execute(output("output_off", 2)),                     # 4
            JOURNAL,                                              # 5
            execute(output("output_on", 3)),                      # 6 another change
            execute(output("output_off", 2), accessToken=" " + TOKEN),  # 7 refused before the journal
            KILL,                                                 # 8
            execute({"payload": {"ch": 2}, "type": "output_off"}),  # 9 the same command, keys reordered
            STATE, JOURNAL,                                       # 10, 11
            script(results=[19]),                                 # 12
            execute(output("output_level", 0) | {"payload": {"ch": 0, "value": 40}}),  # 13
            JOURNAL,                                              # 14
            execute(output("output_level", 0) | {"payload": {"ch": 0, "value": 40}}),  # 15
            JOURNAL, STATE,                                       # 16, 17
        ])
        first = ok(r[0])
        token = first["commandToken"]
        self.assertEqual(first, {"kind": "execution", "confirmed": True, "accepted": True, "commandToken": token,
                                 "commandOp": 0, "channel": 1, "reason": None})
        self.assertEqual(list(first), ["kind", "confirmed", "accepted", "commandToken", "commandOp", "channel",
                                       "reason"])
        self.assertEqual(list(ctl(r[1])["tokens"]), [str(token)])
        self.assertEqual(ctl(r[1])["outputs"], {"1": "on"})
        self.assertIsNone(r[2])

        err(r[4], "exchange")
        pending = r[5]
        self.assertEqual(list(pending), ["kind", "device_id", "serial_number", "command", "command_token"])
        self.assertEqual(pending["command"], output("output_off", 2))
        self.assertEqual((pending["kind"], pending["device_id"], pending["serial_number"]),
                         ("execution", "HALVORA-QEL-1234", SERIAL))
        lost = pending["command_token"]
        self.assertEqual(err(r[6], "before-sending"), UNKNOWN_OUTCOME)
        self.assertEqual(err(r[7], "authorize"), "a valid signed-in session is required for controller maintenance")

        retried = ok(r[9])
        self.assertEqual((retried["commandToken"], retried["accepted"], retried["channel"]), (lost, True, 2))
        seen = ctl(r[10])["tokens"][str(lost)]
        self.assertEqual((seen["runs"], seen["requests"]), (1, 3))  # lost twice, then answered from memory
        self.assertEqual(ctl(r[10])["executed"], [token, lost])
        self.assertIsNone(r[11])

        busy = ok(r[13])
        self.assertEqual((busy["accepted"], busy["reason"], busy["commandOp"]), (False, "COMMAND_BUSY", 3))
        self.assertEqual(r[14]["command_token"], busy["commandToken"])
        done = ok(r[15])
        self.assertEqual((done["accepted"], done["commandToken"], done["reason"]), (True, busy["commandToken"], None))
        self.assertIsNone(r[16])
        self.assertEqual(ctl(r[17])["outputs"]["0"], "level 40")

    def test_result_codes_and_mismatched_results(self):
        r = run([
            script(results=[1]), execute(output()), JOURNAL,                 # 0-2 a refusal ends the entry
            script(results=[-1]), execute(output("output_off")), JOURNAL,    # 3-5
            script(results=["wrong_channel"]), execute(output("output_on", 2)), JOURNAL,  # 6-8
            execute(output("output_on", 2)), JOURNAL,                        # 9-10 the retry is answered
            script(results=["wrong_token"]), execute({"type": "set_time", "payload": {"epoch": 1700000000}}),  # 11-12
            execute({"type": "set_time", "payload": {"epoch": 1700000000}}),  # 13
            execute({"type": "rs485_role_set", "payload": {"role": "usb_app"}}),  # 14
            STATE,
        ])
        refused = ok(r[1])
        self.assertEqual((refused["accepted"], refused["reason"]), (False, "INVALID_CHANNEL"))
        self.assertIsNone(r[2])
        self.assertEqual(ok(r[4])["reason"], "UNKNOWN")
        self.assertIsNone(r[5])
        mismatch = "invalid packet: wired execution result does not match token/op/channel of its request"
        self.assertEqual(err(r[7], "exchange"), mismatch)
        self.assertEqual(r[8]["command"], output("output_on", 2))
        self.assertTrue(ok(r[9])["accepted"])
        self.assertIsNone(r[10])
        self.assertEqual(err(r[12], "exchange"), mismatch)
        set_time = ok(r[13])
        self.assertEqual((set_time["commandOp"], set_time["channel"], set_time["accepted"]), (0x13, 0, True))
        role = ok(r[14])
        self.assertEqual((role["commandOp"], role["channel"]), (0x0E, 3))
        self.assertTrue(all(t["runs"] <= 1 for t in ctl(r[15])["tokens"].values()))

    def test_killed_after_the_journal_write_and_after_the_frame(self):
        r = run([
            # With a session open, the controller takes nothing in: the kill lands after the journal
            # write, before any effect.
            {"cmd": "qel_usb_rs485_read_status", "args": {k: v for k, v in execute(None)["args"].items()
                                                         if k in ("portName", "baudRate", "deviceId", "serialNumber")}},
            script(silence=True),
            dict(execute(output("output_on", 0)), background=True),
            {"wait_journal": True},
            KILL,
            JOURNAL,                                   # 5
            script(silence=None),
            execute(output("output_on", 0)),           # 7
            STATE, JOURNAL,                            # 8, 9
            # The controller acts and its answers are lost: the kill lands after the frame.
            script(results=["lose"] * 4),
            dict(execute(output("output_off", 0)), background=True),
            {"wait_state": ["executed", 2]},
            KILL,
            JOURNAL,                                   # 14
            script(results=None),
            execute(output("output_off", 0)),          # 16
            STATE, JOURNAL,                            # 17, 18
        ])
        ok(r[0])
        before = r[5]["command_token"]
        self.assertEqual(ok(r[7])["commandToken"], before)
        self.assertEqual(ctl(r[8])["tokens"][str(before)]["runs"], 1)
        self.assertIsNone(r[9])
        after = r[14]["command_token"]
        self.assertEqual(ok(r[16])["commandToken"], after)
        self.assertEqual(ctl(r[17])["tokens"][str(after)]["runs"], 1)
        self.assertEqual(ctl(r[17])["executed"].count(after), 1)
        self.assertIsNone(r[18])


class Transfers(unittest.TestCase):
    def test_lost_acks_recovery_busy_and_wrong_id(self):
        r = run([
            execute(CONFIG_SET), JOURNAL,                              # 0, 1
            script(acks=["lose", "lose"]), execute(CONFIG_SET), JOURNAL,  # 2-4
            execute(output()),                                         # 5 refused while pending
            execute(CONFIG_SET), JOURNAL,                              # 6, 7
            script(acks=["lose", "lose"]), execute(sensor_links(5)), JOURNAL,  # 8-10
            execute(sensor_links(5)), JOURNAL,                         # 11, 12 recovered
            execute(sensor_links(5)),                                  # 13 a first attempt of an old version
            script(acks=["busy"]), execute(sensor_links(6)), JOURNAL,  # 14-16
            script(acks=["wrong_id"]), execute(sensor_links(7)), JOURNAL,  # 17-19
            execute(sensor_links(7)), JOURNAL,                         # 20, 21
            STATE,                                                     # 22
        ])
        first = ok(r[0])
        self.assertEqual(list(first), ["kind", "confirmed", "accepted", "recovered", "transferId", "status", "detail",
                                       "appliedVersion"])
        self.assertEqual((first["accepted"], first["recovered"], first["status"]), (True, False, "ok"))
        self.assertIsNone(r[1])

        err(r[3], "exchange")
        pending = r[4]
        self.assertEqual(list(pending), ["kind", "device_id", "serial_number", "command", "canonical_body",
                                         "transfer_id", "requested_version"])
        self.assertEqual((pending["kind"], pending["requested_version"]), ("transfer", None))
        self.assertEqual(err(r[5], "before-sending"), UNKNOWN_OUTCOME)
        again = ok(r[6])
        # The body names no version, so the retry is answered as the same transfer, not as a recovery.
        self.assertEqual((again["transferId"], again["accepted"], again["recovered"]),
                         (pending["transfer_id"], True, False))
        self.assertIsNone(r[7])

        err(r[9], "exchange")
        versioned = r[10]
        self.assertEqual(versioned["requested_version"], 5)
        recovered = ok(r[11])
        self.assertEqual((recovered["transferId"], recovered["accepted"], recovered["recovered"], recovered["status"],
                          recovered["appliedVersion"]), (versioned["transfer_id"], True, True, "stale_version", 5))
        self.assertIsNone(r[12])
        stale = ok(r[13])
        self.assertEqual((stale["accepted"], stale["recovered"], stale["status"]), (False, False, "stale_version"))

        busy = ok(r[15])
        self.assertEqual((busy["accepted"], busy["status"]), (False, "busy"))
        self.assertIsNone(r[16])  # every acknowledgement ends the entry

        wrong = r[19]["transfer_id"]
        self.assertEqual(err(r[18], "exchange"), "invalid packet: wired ACK transfer %d does not match request %d"
                         % ((wrong + 1) & 0xFF, wrong))
        self.assertEqual(ok(r[20])["transferId"], wrong)
        self.assertIsNone(r[21])

        # Each change was applied once: the first configuration, the one whose answers were lost (its
        # retry was answered from memory), and versions 5 and 7.
        applied = [t for t in ctl(r[22])["transfers"] if t["applied"]]
        self.assertEqual([(t["opcode"], t["tag"]) for t in applied], [(0x20, 0), (0x20, 0), (0x21, 5), (0x21, 7)])
        self.assertEqual([t["id"] for t in applied][1], pending["transfer_id"])
        self.assertEqual(ctl(r[22])["versions"], {"0x21": 7})

    def test_data_before_the_terminal_frame_keeps_the_entry(self):
        r = run([script(data_reply=True), execute(CONFIG_SET), JOURNAL])
        self.assertEqual(err(r[1], "exchange"), "invalid packet: wired 'config_set' returned data before its terminal frame")
        self.assertEqual(r[2]["command"], CONFIG_SET)


class NothingSent(unittest.TestCase):
    def test_refusals_reach_no_controller(self):
        modbus = {"type": "modbus_config_set", "payload": {}}
        r = run([
            execute(modbus, deviceId="not an id"),                              # 0
            execute(output(), deviceId="HALVORA QEL"),                           # 1
            execute({"type": "mode_set", "payload": {"mode": "ac"}}),           # 2
            execute({"type": "lora_p2p_config_set", "payload": {}}),            # 3
            execute({"payload": {}}),                                            # 4
            STATE, JOURNAL,
        ])
        self.assertEqual(err(r[0], "before-sending"), "Modbus configuration ships through the durable service queue, not this direct "
                                    "USB command")
        self.assertEqual(err(r[1], "before-sending"), "configuration error: Controller identity is invalid")
        self.assertTrue(err(r[2], "before-sending").startswith("invalid packet: command 'mode_set' cannot be sent over 'usb_rs485'"),
                        r[2])
        self.assertEqual(err(r[3], "before-sending"),
                         "invalid packet: wired 'lora_p2p_config_set' has no typed terminal result decoder")
        self.assertEqual(err(r[4], "before-sending"), "invalid packet: Controller command has no type")
        # The session was opened for the planned ones; no command or transfer frame went out.
        self.assertEqual(frames(r[5], 0x10) + frames(r[5], 0x11), [])
        self.assertIsNone(r[6])

    def test_edge_denial_touches_no_adapter(self):
        # A session the Edge refuses (401) and an account it does not allow (403): the command fails at
        # its authorization step, and says so.
        for status, reason in ((401, "Unauthorized"), (403, "Forbidden")):
            with self.subTest(status=status):
                EDGE.request("POST", "/_sim/functions", {"function": "qel-native-authorize", "status": status})
                try:
                    r = run([execute(output()), STATE, JOURNAL])
                finally:
                    EDGE.request("DELETE", "/_sim/functions")
                self.assertEqual(err(r[0], "authorize"), f"Edge Server denied controller maintenance ({status} {reason})")
                # The refused session reaches the page as a status beside the words; a refused account does not.
                self.assertEqual(r[0]["value"].get("status"), 401 if status == 401 else None, r[0])
                self.assertEqual((ctl(r[1])["hellos"], ctl(r[1])["requests"]), (0, []))
                self.assertIsNone(r[2])
                calls = EDGE.request("GET", "/_sim/functions/calls")
                self.assertTrue(any(c["function"] == "qel-native-authorize" and c["status"] == status for c in calls),
                                calls)


if __name__ == "__main__":
    INVOKE = os.path.abspath(sys.argv.pop(1))
    EDGE = FakeEdge()
    try:
        unittest.main()
    finally:
        EDGE.stop()
