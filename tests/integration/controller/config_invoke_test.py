#!/usr/bin/python3
"""The controller configuration commands as the page drives them, through halvora-invoke against the
simulated Qel controller (sim/bluez, tools/with-ble-sim) with its pairing window open: a
configuration body pushed as an acknowledged transfer across a dropped link, the controller's
refusals, single frames and token commands, the channel snapshot read and the schedule sync.

usage: config_invoke_test.py HALVORA_INVOKE QEL_FRAME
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
INVOKE = None
QEL_FRAME = None
SCALE = "0.1"

SERIAL = 0xF1000001  # 4043309057
ADDRESS = "C0:12:34:56:00:01"
DEVICE_ID = "HALVORA-QEL-0001"

PROBE = ("import dbus,os,json,sys; b=dbus.bus.BusConnection(os.environ['DBUS_SYSTEM_BUS_ADDRESS']); "
         "s=b.get_object('app.halvora.BleSim','/app/halvora/BleSim'); i='app.halvora.BleSim1'; "
         "st=json.loads(s.Stats(dbus_interface=i)); "
         "st['state']={a: json.loads(s.DeviceState(a, dbus_interface=i)) for a in sys.argv[1:]}; print(json.dumps(st))")


def controller(**extra):
    spec = {"kind": "controller", "address": ADDRESS, "serial": hex(SERIAL), "pairing_window": True}
    spec.update(extra)
    return spec


def sensor_links(version=7, count=16):
    links = [{"zone_id": f"zone-{i:02d}", "sensor_device_id": f"A10000{i + 16:02X}", "ch": i % 4}
             for i in range(count)]
    return {"type": "sensor_links_set",
            "payload": {"links": {"version": version, "updated_at": 1760000000, "links": links}}}


def push(command, serial=SERIAL, device_id=DEVICE_ID):
    return "ble_qel_config_push " + json.dumps({"serialNumber": serial, "deviceId": device_id, "accessToken": "t",
                                                "command": command})


def read(serial=SERIAL):
    return "ble_qel_config_read " + json.dumps({"serialNumber": serial, "deviceId": DEVICE_ID, "accessToken": "t"})


def schedule(version, entries):
    return "ble_qel_push_schedule_sync " + json.dumps({"serialNumber": SERIAL, "deviceId": DEVICE_ID,
                                                       "accessToken": "t", "version": version, "entries": entries})


def entry(i):
    return {"ch": i % 4, "days_mask": 127, "hour": 6 + i % 12, "minute": i % 60, "action": "on", "duration_s": 60,
            "level": 0}


def encoded_body(command, transfer_id=1):
    """The body as qel-frame encodes it: the DATA frames' pieces in order."""
    out = subprocess.run([QEL_FRAME, "encode", "--transport", "ble", "--transfer-id", str(transfer_id),
                          json.dumps(command)], capture_output=True, text=True, check=True).stdout.split()
    frames = [bytes.fromhex(h) for h in out]
    return b"".join(f[4:] for f in frames if f[0] == 0x15).hex(), len(frames)


class Run:
    def __init__(self, devices, lines):
        self.dir = temp_folder.make("config-invoke-")
        path = os.path.join(self.dir, "scenario.json")
        with open(path, "w") as f:
            json.dump({"devices": devices}, f)
        stats = os.path.join(self.dir, "stats.json")
        events = os.path.join(self.dir, "events.jsonl")
        shell = (f'{INVOKE} --ble-time-scale={SCALE} --events={events} --session; rc=$?; '
                 f'/usr/bin/python3 -c "{PROBE}" {ADDRESS} > {stats}; exit $rc')
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(self.dir, "data"), HOME=os.path.join(self.dir, "home"))
        env.pop("HALVORA_SENTRY_DSN", None)
        os.makedirs(env["HOME"], exist_ok=True)
        p = subprocess.run([WITH_SIM, "--time-scale", SCALE, path, "--", "sh", "-c", shell],
                           input="\n".join(lines) + "\n", capture_output=True, text=True, env=env, timeout=240)
        self.rc, self.stderr = p.returncode, p.stderr
        self.lines = [json.loads(line) for line in p.stdout.splitlines() if line.strip()]
        self.answers = [a for a in self.lines if isinstance(a, dict) and "command" in a]
        with open(stats) as f:
            self.stats = json.load(f)
        self.events = []
        if os.path.exists(events):
            with open(events) as f:
                self.events = [json.loads(line) for line in f if line.strip()]

    def answer(self, i):
        a = self.answers[i]
        return a["ok"], a["value"]

    def state(self):
        return self.stats["state"][ADDRESS]

    def config(self):
        return self.state()["config"]

    def disconnected(self):
        return not self.stats["devices"][ADDRESS]["connected"]

    def progress(self):
        return [e["payload"] for e in self.events if e.get("event") == "qel-config-push-progress"]


class Transfer(unittest.TestCase):
    def test_a_drop_after_the_first_data_frame_is_survived(self):
        command = sensor_links()
        body, frames = encoded_body(command)
        self.assertEqual(frames, 4, "BEGIN, two DATA frames, COMMIT")
        r = Run([controller(config={"transfer": {"drop_after": [2]}})], [push(command)])
        ok, value = r.answer(0)
        self.assertTrue(ok, (value, r.stderr[-3000:]))
        self.assertEqual(list(value), ["serialNumber", "kind", "accepted", "framesWritten", "status", "appliedVersion"])
        self.assertEqual((value["serialNumber"], value["kind"], value["accepted"], value["status"],
                          value["appliedVersion"]), (SERIAL, "transfer", True, "applied", 7))
        self.assertEqual(value["framesWritten"], 2 + 4)
        applied = r.config()["applied"]
        self.assertEqual(len(applied), 1)
        self.assertEqual(applied[0]["hex"], body)
        self.assertEqual(applied[0]["tag"], 7)
        progress = r.progress()
        self.assertEqual(len(progress), value["framesWritten"])
        self.assertEqual(progress[0], {"serialNumber": SERIAL, "commandType": "sensor_links_set", "deliveredBytes": 0,
                                       "totalBytes": len(body) // 2, "transport": "ble"})
        self.assertEqual(progress[2]["deliveredBytes"], 0, "the restart counts from 0 again")
        self.assertEqual(progress[-1]["deliveredBytes"], len(body) // 2)
        ids = [int(f["hex"][2:4], 16) for f in r.config()["transfer_frames"]]
        self.assertEqual(ids[2:], [(ids[0] + 1) % 256] * 4, "the full pass goes under the next transfer id")
        self.assertNotEqual(ids[0], 0)
        self.assertTrue(r.disconnected())

    def test_refusals_and_the_dropped_body(self):
        command = sensor_links()
        r = Run([controller(config={"transfer": {"final": ["stale_version", "transfer_id"]}})],
                [push(command), push(command)])
        self.assertEqual(r.answer(0), (False, (
            "'sensor_links_set' over Bluetooth failed: BLE error: controller rejected the transfer: payload version is "
            "not newer than the stored one. The body reached it intact, so retrying changes nothing — fix the payload.")))
        ok, value = r.answer(1)
        self.assertTrue(ok, value)
        self.assertEqual(value["framesWritten"], 8)
        frames = r.config()["transfer_frames"][4:]
        ids = [int(f["hex"][2:4], 16) for f in frames]
        self.assertEqual(ids[4:], [(ids[0] + 1) % 256] * 4)
        self.assertEqual(len(r.config()["applied"]), 1)
        self.assertTrue(r.disconnected())

    def test_a_stalled_write_and_a_lost_ack_are_recovered(self):
        command = sensor_links()
        r = Run([controller(config={"transfer": {"stall": [3], "stall_ms": 3000}})], [push(command)])
        ok, value = r.answer(0)
        self.assertTrue(ok, (value, r.stderr[-2000:]))
        self.assertEqual(len(r.config()["applied"]), 1)
        r = Run([controller(config={"transfer": {"final": [{"lost": True}]}})], [push(command)])
        ok, value = r.answer(0)
        self.assertTrue(ok, (value, r.stderr[-2000:]))
        self.assertEqual(value["framesWritten"], 8)

    def test_before_the_radio(self):
        r = Run([controller()], [
            push(sensor_links(), serial=4294967296),
            push(sensor_links(), serial=0xA1000001),
            push({"payload": {}}),
            push({"type": "warp_drive"}),
            push({"type": "output_bind_set", "payload": {"ch": 9, "point_id": 1}}),
            push(sensor_links(), device_id="HALVORA-QEL-0002")])
        texts = [r.answer(i)[1] for i in range(6)]
        self.assertEqual(texts[:4], ["Controller serial number is invalid",
                                     "Selected Bluetooth device is not a Controller",
                                     "Controller command has no type", "'warp_drive' is not a controller command"])
        self.assertTrue(texts[4].startswith("Could not encode 'output_bind_set': "), texts[4])
        self.assertEqual(texts[5], "Controller identity is invalid")
        self.assertEqual(r.stats["devices"][ADDRESS]["connect"], 0)


WAIT = ("import dbus,os,json,sys,time; b=dbus.bus.BusConnection(os.environ['DBUS_SYSTEM_BUS_ADDRESS']); "
        "s=b.get_object('app.halvora.BleSim','/app/halvora/BleSim'); i='app.halvora.BleSim1'; end=time.time()+60\n"
        "while time.time()<end:\n"
        " c=json.loads(s.DeviceState(sys.argv[1], dbus_interface=i))['config']\n"
        " if eval(sys.argv[2]): sys.exit(0)\n"
        " time.sleep(0.05)\n"
        "sys.exit(1)")


class Reliability(unittest.TestCase):
    def test_a_push_killed_mid_transfer_leaves_nothing_applied_and_the_next_one_succeeds(self):
        command = sensor_links()
        body, _ = encoded_body(command)
        d = temp_folder.make("config-kill-")
        scenario = os.path.join(d, "scenario.json")
        # The third frame write is never answered while the process is killed; the partial body is
        # dropped 30 s (scaled) later.
        with open(scenario, "w") as f:
            json.dump({"devices": [controller(config={"transfer": {"stall": [3], "stall_ms": 600000}})]}, f)
        first, second, stats = (os.path.join(d, n) for n in ("first.txt", "second.txt", "stats.json"))
        shell = (f"echo '{push(command)}' > {d}/push.txt; "
                 f"{INVOKE} --ble-time-scale={SCALE} --session < {d}/push.txt > {first} 2>&1 & pid=$!; "
                 f"/usr/bin/python3 -c \"{WAIT}\" {ADDRESS} 'len(c[\"transfer_frames\"]) >= 3' || exit 3; "
                 f"kill -9 $pid; wait $pid; "
                 f"/usr/bin/python3 -c \"{WAIT}\" {ADDRESS} 'c[\"dropped_partials\"] and not c[\"partials\"]' || exit 4; "
                 f"{INVOKE} --ble-time-scale={SCALE} --session < {d}/push.txt > {second}; "
                 f"/usr/bin/python3 -c \"{PROBE}\" {ADDRESS} > {stats}")
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(d, "data"), HOME=d)
        p = subprocess.run([WITH_SIM, "--time-scale", SCALE, scenario, "--", "sh", "-c", shell], capture_output=True,
                           text=True, env=env, timeout=240)
        self.assertEqual(p.returncode, 0, p.stderr[-2000:])
        with open(second) as f:
            answer = json.loads(f.read().strip().splitlines()[-1])
        self.assertTrue(answer["ok"], answer)
        self.assertEqual(answer["value"]["status"], "applied")
        with open(stats) as f:
            st = json.load(f)
        config = st["state"][ADDRESS]["config"]
        self.assertEqual([a["hex"] for a in config["applied"]], [body], "only the whole body is applied")
        self.assertEqual(len(config["dropped_partials"]), 1)
        self.assertFalse(st["devices"][ADDRESS]["connected"])


class Frames(unittest.TestCase):
    RADIO = {"type": "radio_mode_set", "payload": {"owner": "lorawan", "user_pinned": True}}

    def test_single_frame_answers(self):
        cases = [({"code": 19, "noise": True}, (False, "COMMAND_BUSY")), ({"code": None}, (True, "delivered")),
                 ({"code": 0}, (True, "confirmed")), ({"code": -1}, (False, "UNKNOWN"))]
        for refusal, (accepted, status) in cases:
            r = Run([controller(config={"refusal": refusal})], [push(self.RADIO)])
            ok, value = r.answer(0)
            self.assertTrue(ok, value)
            self.assertEqual(value, {"serialNumber": SERIAL, "kind": "execution", "accepted": accepted,
                                     "framesWritten": 1, "status": status, "appliedVersion": 0})
            self.assertEqual(r.config()["untokened"], ["140101"])
            self.assertTrue(r.disconnected())

    def test_a_token_command_of_the_bind_kinds_is_delivered_with_a_token(self):
        r = Run([controller()], [push({"type": "output_bind_set", "payload": {"ch": 2, "point_id": 513}})])
        ok, value = r.answer(0)
        self.assertTrue(ok, value)
        self.assertEqual((value["kind"], value["status"], value["framesWritten"]), ("execution", "delivered", 1))
        frames = r.state()["frames"]
        self.assertEqual(len(frames), 1)
        self.assertNotIn(frames[0]["token"], (0, 0xFFFFFFFE, 0xFFFFFFFF))

    def test_nothing_is_written_before_authorization(self):
        r = Run([controller(pairing_window=False)], [push(self.RADIO), read()])
        for i in range(2):
            ok, text = r.answer(i)
            self.assertFalse(ok)
            self.assertTrue(text.startswith("qel-link-error:window-closed: "), text)
        self.assertEqual(r.config()["untokened"], [])
        self.assertEqual(r.config()["snapshot_reads"], 0)


class Snapshot(unittest.TestCase):
    def test_the_channels_and_the_refusals(self):
        channels = [{"device_type": 2, "valve_type": 1, "stroke_ds": 15}, {"device_type": 4, "rs485_address": 7},
                    {}, {"device_type": 9, "load_kind": 3}]
        r = Run([controller(config={"snapshot": {"channels": channels, "device_flags": 5, "records": 16}})], [read()])
        ok, value = r.answer(0)
        self.assertTrue(ok, value)
        self.assertEqual(value["deviceFlags"], 5)
        self.assertEqual([c["deviceType"] for c in value["channels"]], ["solenoid_valve", "pump", "unconfigured", None])
        self.assertEqual(value["channels"][0]["strokeDs"], 15)
        self.assertEqual(value["channels"][3]["deviceTypeCode"], 9)

        r = Run([controller(config={"snapshot": {"length": 56}})], [read()])
        self.assertEqual(r.answer(0), (False, "The channel configuration could not be read: invalid packet: config "
                                              "snapshot did not decode: invalid length 56, expected 57"))
        r = Run([controller(config={"snapshot": {"att": 6}})], [read()])
        ok, text = r.answer(0)
        self.assertEqual(text, "The channel configuration could not be read: BLE error: config read failed (firmware "
                               "without the snapshot read rejects it): BLE error: read failed: "
                               "the device or the Bluetooth adapter does not support this operation")
        self.assertTrue(r.disconnected())


class Schedule(unittest.TestCase):
    def test_the_controller_keeps_a_whole_schedule(self):
        r = Run([controller()], [schedule(3, [entry(i) for i in range(3)]),
                                 schedule(4, [entry(i) for i in range(256)])])
        self.assertEqual(r.answer(0), (True, {"serialNumber": SERIAL, "version": 3, "framesWritten": 5,
                                              "success": True}))
        self.assertEqual(r.config()["schedule"]["version"], 3)
        self.assertEqual(len(r.config()["schedule"]["entries"]), 3)
        ok, text = r.answer(1)
        self.assertFalse(ok)
        self.assertTrue(text.startswith("Could not encode schedule sync: invalid packet: schedule sync encode failed: "),
                        text)
        self.assertEqual(r.stats["devices"][ADDRESS]["connect"], 1, "the second one never touched the radio")

    def test_a_failed_write_keeps_the_old_schedule(self):
        old = {"version": 2, "entries": ["00"]}
        r = Run([controller(config={"schedule": old, "refuse_frames": [3]})], [schedule(3, [entry(i) for i in range(3)])])
        ok, text = r.answer(0)
        self.assertFalse(ok)
        self.assertTrue(text.startswith("Schedule sync over BLE failed: BLE error: write failed: "), text)
        self.assertEqual(r.config()["schedule"], old)
        self.assertEqual(len(r.config()["untokened"]), 3)
        self.assertTrue(r.disconnected())


if __name__ == "__main__":
    INVOKE = sys.argv.pop(1)
    QEL_FRAME = sys.argv.pop(1)
    unittest.main()
