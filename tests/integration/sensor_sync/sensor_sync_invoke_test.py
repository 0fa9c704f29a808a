#!/usr/bin/python3
"""The sensor history commands as the page drives them, through halvora-invoke against a simulated
sensor (sim/bluez, tools/with-ble-sim), the fake Edge's bulk ingest (sim/edge) and the fake cloud's
upload function (sim/cloud): the whole sync with its events, uploads that fail and are resumed, the
erase that keeps points logged after the download, the refusals before the radio, the erase command
and the live monitor.

usage: sensor_sync_invoke_test.py HALVORA_INVOKE
The cloud functions' domain of the build comes from HALVORA_CLOUD_FUNCTIONS_DOMAIN.
"""

import json
import os
import shutil
import subprocess
import sys
import unittest
from datetime import datetime

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "sim"))
import temp_folder  # noqa: E402
from edge.plain_edge import PlainFakeEdge  # noqa: E402
sys.path.insert(0, os.path.join(ROOT, "sim", "cloud"))
from fake_cloud_client import FakeCloud, test_token  # noqa: E402

WITH_SIM = os.path.join(ROOT, "tools", "with-ble-sim")
INVOKE = None
DOMAIN = os.environ.get("HALVORA_CLOUD_FUNCTIONS_DOMAIN", "cloudfunctions.net")
BLE_SCALE = "0.2"

SERIAL = 0xA1000001  # 2701131777
ADDRESS = "C0:A1:00:00:00:01"
OLD_SERIAL = 0xA1000002
OLD_ADDRESS = "C0:A1:00:00:00:02"
LIVE_UUID = "90adacf8-9a89-4629-acee-8db50da3544d"
INTERRUPTED = "This sensor has an interrupted historical upload. Finish Sync Data before erasing its log."

PROBE = ("import dbus,os,json,sys; b=dbus.bus.BusConnection(os.environ['DBUS_SYSTEM_BUS_ADDRESS']); "
         "s=b.get_object('app.halvora.BleSim','/app/halvora/BleSim'); i='app.halvora.BleSim1'; "
         "st=json.loads(s.Stats(dbus_interface=i)); "
         "st['state']={a: json.loads(s.DeviceState(a, dbus_interface=i)) for a in sys.argv[1:]}; print(json.dumps(st))")


def sensor(address=ADDRESS, serial=SERIAL, major=4, minor=1, patch=2, **extra):
    spec = {"kind": "sensor", "address": address, "name": "Halvora sensor",
            "advert": {"serial": hex(serial), "firmware_major": major, "firmware_minor": minor,
                       "firmware_patch": patch}}
    spec.update(extra)
    return spec


# The session of the fake Edge (recorded as its sign-in with @signed-in where it is the destination).
TOKEN = "sensor-sync-session-of-the-local-edge"


def sync(serial=SERIAL, token=TOKEN):
    return "ble_sync_device " + json.dumps({"serialNumber": serial, "accessToken": token})


def erase(serial=SERIAL, token=TOKEN):
    return "ble_erase_logs " + json.dumps({"serialNumber": serial, "accessToken": token})


def edge_target(base):
    """Readings go to the Edge at BASE, signed in to it: two lines."""
    return ("set_storage_target " + json.dumps({"timescaleApiUrl": base, "supabaseUrl": base,
                                                "supabaseAnonKey": "anon-key"}) + f"\n@signed-in {TOKEN} {base}")


class FakeEdge(PlainFakeEdge):
    """sim/edge/fake_edge.py over plain HTTP; its ingest control calls."""

    def rows(self):
        return self.request("GET", "/ingest/rows")

    def calls(self):
        return self.request("GET", "/_sim/ingest/calls")

    def script(self, scripts):
        self.request("POST", "/_sim/ingest", scripts)


class Run:
    """One halvora-invoke session against one scenario."""

    def __init__(self, devices, lines, data=None, cloud=None, confirm="yes", sim_scale="1"):
        self.dir = temp_folder.make("sensor-sync-")
        self.data = data or os.path.join(self.dir, "data")
        path = os.path.join(self.dir, "scenario.json")
        with open(path, "w") as f:
            json.dump({"devices": devices}, f)
        stats = os.path.join(self.dir, "stats.json")
        self.events_path = os.path.join(self.dir, "events.jsonl")
        opts = [f"--ble-time-scale={BLE_SCALE}", f"--confirm={confirm}", f"--events={self.events_path}"]
        if cloud:
            opts.append("--connect-to=" + cloud.connect_to(f"us-central1-halvora-test.{DOMAIN}"))
        addresses = " ".join(d["address"] for d in devices)
        shell = (f'{INVOKE} {" ".join(opts)} --session; rc=$?; '
                 f'/usr/bin/python3 -c "{PROBE}" {addresses} > {stats}; exit $rc')
        env = dict(os.environ, XDG_DATA_HOME=self.data, HOME=os.path.join(self.dir, "home"))
        env.pop("HALVORA_SENTRY_DSN", None)
        if cloud:
            env["SSL_CERT_FILE"] = cloud.ca
        os.makedirs(env["HOME"], exist_ok=True)
        p = subprocess.run([WITH_SIM, "--time-scale", sim_scale, path, "--", "sh", "-c", shell],
                           input="\n".join(lines) + "\n", capture_output=True, text=True, env=env, timeout=300)
        self.rc, self.stderr = p.returncode, p.stderr
        self.lines = [json.loads(line) for line in p.stdout.splitlines() if line.strip().startswith("{")]
        self.answers = [a for a in self.lines if isinstance(a, dict) and "command" in a]
        with open(stats) as f:
            self.stats = json.load(f)
        self.events = []
        if os.path.exists(self.events_path):
            with open(self.events_path) as f:
                self.events = [json.loads(line) for line in f if line.strip()]

    def answer(self, i):
        a = self.answers[i]
        return a["ok"], a["value"]

    def state(self, address=ADDRESS):
        return self.stats["state"][address]

    def history(self, address=ADDRESS):
        return self.state(address)["history"]

    def manifests(self):
        folder = os.path.join(self.data, "app.halvora.desktop", "pending-ble-sync")
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []

    def named(self, name):
        return [e["payload"] for e in self.events if e["event"] == name]

    def connections(self, address=ADDRESS):
        return self.history(address)["connections"]


def row_times(rows):
    return [datetime.fromisoformat(r["time"].replace("Z", "+00:00")) for r in rows["rows"]]


class EdgeCase(unittest.TestCase):
    def setUp(self):
        self.edge = FakeEdge()
        self.addCleanup(self.edge.stop)

    def test_full_sync_saves_every_reading_and_clears_the_log(self):
        r = Run([sensor(history={"points": 5000, "interval_s": 900}),
                 sensor(OLD_ADDRESS, OLD_SERIAL, major=3, minor=0, patch=1, history={"points": 30, "interval_s": 60})],
                [edge_target(self.edge.base), sync(), sync(OLD_SERIAL)])
        self.assertEqual(r.answer(1), (True, {"pointsSynced": 5000, "pointsPersisted": 5000, "totalPoints": 5000,
                                              "firmwareVersion": "4.1.2", "downloadComplete": True,
                                              "logsCleared": True}), r.stderr)
        ok, old = r.answer(2)
        self.assertTrue(ok, old)
        self.assertEqual((old["pointsSynced"], old["firmwareVersion"], old["logsCleared"]), (30, "3.0.1", True))

        rows = self.edge.request("GET", f"/ingest/rows?serialNumber={SERIAL}")
        self.assertEqual(rows["count"], 5000)
        times = row_times(rows)
        gaps = {int((a - b).total_seconds()) for a, b in zip(times, times[1:])}
        self.assertEqual(gaps, {900})
        self.assertEqual(self.edge.request("GET", f"/ingest/rows?serialNumber={OLD_SERIAL}")["count"], 30)
        self.assertEqual([c["readings"] for c in self.edge.calls()][:5], [1000] * 5)

        self.assertEqual(r.history()["log_size"], 0)
        self.assertEqual(r.history(OLD_ADDRESS)["log_size"], 0)
        self.assertEqual(r.manifests(), [])
        self.assertTrue(any(c.startswith("4d08") for c in r.history()["commands"]))
        self.assertFalse(any(c.startswith("4d") for c in r.history(OLD_ADDRESS)["commands"]),
                         r.history(OLD_ADDRESS)["commands"])

        mine = [e for e in r.events if e["event"].startswith("sync-") and e["payload"]["serialNumber"] == SERIAL]
        names = [e["event"] for e in mine]
        self.assertEqual(names[0], "sync-started")
        self.assertEqual(names[-1], "sync-complete")
        self.assertEqual(set(names[1:-1]), {"sync-progress"})
        progress = [e["payload"] for e in mine[1:-1]]
        self.assertEqual((progress[0]["received"], progress[0]["total"]), (0, 5000))
        self.assertEqual((progress[-1]["received"], progress[-1]["total"]), (5000, 5000))
        self.assertEqual(mine[-1]["payload"], {"serialNumber": SERIAL, "pointsSynced": 5000})
        # The download's events, then one that says the readings now go to the Edge at its address.
        self.assertEqual({p["phase"] for p in progress[:-1]}, {"downloading"})
        self.assertEqual(progress[-1], {"serialNumber": SERIAL, "received": 5000, "total": 5000, "phase": "saving",
                                        "saving": 5000, "destination": "edge", "address": self.edge.base})
        # The confirmation names where the readings go, after its own question, by the name every screen
        # gives an Edge that is not saved.
        self.assertIn("to your account? The sensor log is cleared only after every reading is saved. They go to "
                      f"Edge {self.edge.base}.\"", r.stderr)

    def test_the_dialogs_call_a_saved_edge_by_its_saved_name(self):
        # A saved name that begins with "Edge" is used as it stands: never "Edge Edge ...".
        data = os.path.join(temp_folder.make("sensor-sync-names-"), "data")
        os.makedirs(os.path.join(data, "app.halvora.desktop"))
        with open(os.path.join(data, "app.halvora.desktop", "edge-servers.json"), "w") as f:
            json.dump({"version": 1, "activeId": "n", "servers": [
                {"id": "n", "name": "Edge B north greenhouse", "origin": self.edge.base}]}, f)
        r = Run([sensor(history={"points": 30, "interval_s": 60})], [edge_target(self.edge.base), sync()], data=data)
        self.assertTrue(r.answer(1)[0], r.stderr)
        # Asked without a session: about the sensor data alone, and what syncing needs.
        self.assertIn("sensor data to Edge B north greenhouse (" + self.edge.base + ")? Syncing needs a sign-in to "
                      "Edge B north greenhouse.\"", r.stderr)
        self.assertIn("every reading is saved. They go to Edge B north greenhouse.\"", r.stderr)
        self.assertNotIn("Edge Edge", r.stderr)

    def test_a_failed_batch_keeps_the_log_and_the_next_sync_resumes(self):
        self.edge.script({"batch": 2, "status": 503, "body": "busy"})
        r = Run([sensor(history={"points": 2500, "interval_s": 600})],
                [edge_target(self.edge.base), sync(), erase(), sync()])
        self.assertEqual(r.answer(1), (False, "sensor data downloaded but storage write failed: storage error: bulk "
                                              "insert returned 503 Service Unavailable: busy"))
        self.assertEqual(r.answer(2), (False, INTERRUPTED))
        self.assertNotIn("Erase Halvora sensor log", r.stderr, "the erase asks nothing while an upload is pending")
        ok, second = r.answer(3)
        self.assertTrue(ok, second)
        self.assertEqual((second["pointsPersisted"], second["logsCleared"]), (2500, True))
        rows = self.edge.rows()
        self.assertEqual(rows["count"], 2500)
        self.assertEqual(rows["inserted"], 2500, "every reading is stored once, under the time it was staged with")
        self.assertEqual(r.history()["log_size"], 0)
        self.assertEqual(r.manifests(), [])
        failed = r.named("sync-failed")
        self.assertEqual(len(failed), 1)
        self.assertEqual(failed[0]["error"], r.answer(1)[1])
        # Each sync said it was saving before the storage answered, the one that failed too.
        order = [(e["event"], e["payload"].get("phase")) for e in r.events if e["event"].startswith("sync-")]
        self.assertEqual([o for o in order if o[1] != "downloading"],
                         [("sync-started", None), ("sync-progress", "saving"), ("sync-failed", None),
                          ("sync-started", None), ("sync-progress", "saving"), ("sync-complete", None)])

    def test_an_erase_while_the_sensor_syncs_says_the_sync_runs(self):
        r = Run([sensor(history={"points": 2500, "interval_s": 600})],
                [edge_target(self.edge.base), "@spawn " + sync(), "@wait sync-started", erase()])
        answers = {a["command"]: (a["ok"], a["value"]) for a in r.answers}
        self.assertEqual(answers["ble_erase_logs"],
                         (False, "A sync of sensor A1000001 is running. Its log can be erased once the sync has ended; "
                                 "the sync clears it itself once every reading is saved."))
        self.assertNotIn("Erase Halvora sensor log", r.stderr, "the erase asks nothing while the sync runs")
        ok, synced = answers["ble_sync_device"]
        self.assertTrue(ok, synced)
        self.assertEqual((synced["pointsPersisted"], synced["logsCleared"]), (2500, True))

    def test_points_logged_before_the_erase_are_kept_and_saved_next_time(self):
        r = Run([sensor(history={"points": 40, "interval_s": 300, "log_on_connection": {"2": 3}})],
                [edge_target(self.edge.base), sync(), sync()])
        ok, first = r.answer(1)
        self.assertTrue(ok, first)
        self.assertEqual((first["pointsPersisted"], first["downloadComplete"], first["logsCleared"]), (40, True, False))
        self.assertEqual(len(r.history()["erases"]), 1, "only the second sync erased")
        ok, second = r.answer(2)
        self.assertTrue(ok, second)
        self.assertEqual((second["pointsSynced"], second["pointsPersisted"], second["logsCleared"]), (43, 43, True))
        rows = self.edge.rows()
        self.assertEqual((rows["count"], rows["inserted"]), (43, 43))
        self.assertEqual(r.history()["log_size"], 0)

    def test_refusals_before_the_radio(self):
        cases = [
            ("blank token", [edge_target(self.edge.base), sync(token="  ")],
             "authentication is required for BLE data ingestion"),
            ("no target", [sync()], "no storage target configured: sign in to Halvora Cloud, or connect an Edge server"),
            ("remote http", ["@edge-target http://10.20.30.40:3001", sync()], "Remote Edge connections require HTTPS"),
        ]
        for name, lines, text in cases:
            with self.subTest(name):
                r = Run([sensor(history={"points": 5})], lines)
                self.assertEqual(r.answers[-1]["value"], text, r.stderr)
                self.assertEqual(r.connections(), 0)
                self.assertEqual(r.named("sync-failed")[0]["error"], text)

    def test_overshooting_last_frame_is_saved_without_an_erase(self):
        r = Run([sensor(history={"points": 20, "overshoot": 3})], [edge_target(self.edge.base), sync()])
        ok, answer = r.answer(1)
        self.assertTrue(ok, answer)
        self.assertEqual((answer["pointsSynced"], answer["totalPoints"], answer["pointsPersisted"],
                          answer["downloadComplete"], answer["logsCleared"]), (23, 20, 23, False, False))
        self.assertEqual(len(r.manifests()), 1)

    def test_download_faults(self):
        cases = [
            ("short description", {"points": 5, "description_length": 11},
             "sync failed: invalid packet: invalid packet: sync description too short: 11 bytes (need 12)"),
            ("stall", {"points": 30, "stall_after": 10}, "sync failed: BLE sync stalled after 8s"),
            ("above the limit", {"points": 3, "declared_total": 50001},
             "sync failed: invalid packet: historical sync declared 50001 points, above the 50000 point safety limit"),
            # The sensor goes away mid-download: the lost-peripheral text, not the bus's error name and words.
            ("link dropped", {"points": 30, "drop_after": 10},
             "sync failed: BLE error: read failed: peripheral %s no longer available" % ADDRESS),
        ]
        for name, history, text in cases:
            with self.subTest(name):
                r = Run([sensor(history=history)], [edge_target(self.edge.base), sync()])
                self.assertEqual(r.answer(1), (False, text))
                self.assertEqual(r.manifests(), [])
                self.assertFalse(r.state()["connected"])

    def test_incomplete_download_is_saved_and_the_log_kept(self):
        r = Run([sensor(major=3, history={"points": 12, "declared_total": 15, "no_end_marker": False})],
                [edge_target(self.edge.base), sync()])
        ok, answer = r.answer(1)
        self.assertTrue(ok, answer)
        self.assertEqual((answer["pointsSynced"], answer["totalPoints"], answer["downloadComplete"],
                          answer["logsCleared"]), (12, 15, False, False))
        self.assertEqual(self.edge.rows()["count"], 12)
        self.assertEqual(r.history()["log_size"], 12)
        self.assertEqual(len(r.manifests()), 1)


class CloudCase(unittest.TestCase):
    def setUp(self):
        self.cloud = FakeCloud({})
        self.addCleanup(self.cloud.stop)

    def test_cloud_upload_of_same_second_readings_is_not_taken_as_saved(self):
        token = test_token(user_id="u1")
        r = Run([sensor(history={"points": 20, "interval_s": 0})],
                ["@cloud-target halvora-test", sync(token=token)], cloud=self.cloud)
        self.assertEqual(r.answer(0), (False, "sensor data downloaded but storage confirmed 1 of 20 readings"),
                         r.stderr)
        self.assertEqual(r.history()["log_size"], 20)
        self.assertEqual(len(r.manifests()), 1)
        uploads = self.cloud.uploads()
        self.assertEqual(len(uploads), 1)
        self.assertEqual(uploads[0]["serialNumber"], "A1000001")

    def test_cloud_upload_saves_and_clears(self):
        token = test_token(user_id="u1")
        r = Run([sensor(history={"points": 30, "interval_s": 900})],
                ["@cloud-target halvora-test", sync(token=token)], cloud=self.cloud)
        ok, answer = r.answer(0)
        self.assertTrue(ok, answer)
        self.assertEqual((answer["pointsPersisted"], answer["logsCleared"]), (30, True))
        self.assertEqual(r.named("sync-progress")[-1], {"serialNumber": SERIAL, "received": 30, "total": 30,
                                                        "phase": "saving", "saving": 30, "destination": "cloud"})
        self.assertIn("every reading is saved. They go to the Halvora cloud.\"", r.stderr)
        points = self.cloud.uploads()[0]["points"]
        ages = [p["seconds_in_past"] for p in points]
        self.assertEqual([b - a for a, b in zip(ages, ages[1:])], [900] * 29)

    def test_a_project_that_is_no_host_label_is_refused_before_the_radio(self):
        r = Run([sensor(history={"points": 3})], ["@cloud-target evil.example.org/x", sync()], cloud=self.cloud)
        self.assertEqual(r.answer(0), (False, "unsupported Firebase project or region"))
        self.assertEqual(r.connections(), 0)


class EraseAndLive(unittest.TestCase):
    def test_erase_command_needs_maintenance_rights(self):
        r = Run([sensor(history={"points": 5})], [erase(token="")])
        self.assertEqual(r.answer(0), (False, "a valid signed-in session is required for device maintenance"))
        self.assertEqual(r.history()["log_size"], 5)

    def test_live_monitor_reports_readings_and_stops_once(self):
        live = {"battery": 88, "air_temp": 23, "humidity": 61, "cal_vwc": 410, "cal_ec": 220}
        r = Run([sensor(live=live)],
                ['ble_start_live_monitor {"serialNumber": %d, "sessionId": 7}' % SERIAL,
                 "@wait ble-live-reading",
                 'ble_start_live_monitor {"serialNumber": %d, "sessionId": 8}' % SERIAL,
                 'ble_stop_live_monitor {"sessionId": 9}',
                 'ble_stop_live_monitor {}',
                 "@wait ble-live-stopped",
                 'ble_stop_live_monitor {}'])
        self.assertEqual(r.answer(0), (True, None), r.stderr)
        self.assertEqual(r.answer(1), (False, "live monitor is already running"))
        self.assertEqual(r.answer(2), (True, None))
        self.assertEqual(r.answer(3), (True, None))
        self.assertEqual(r.answer(4), (False, "no live monitor is running"))
        reading = r.named("ble-live-reading")[0]
        self.assertEqual(list(reading)[:3], ["sessionId", "serialNumber", "batteryLevel"])
        self.assertEqual((reading["sessionId"], reading["serialNumber"], reading["batteryLevel"], reading["airTemp"],
                          reading["humidity"], reading["calVwc"], reading["calEc"]), (7, SERIAL, 88, 23, 61, 410, 220))
        self.assertEqual(r.named("ble-live-stopped"), [{"sessionId": 7, "serialNumber": SERIAL, "reason": "stopped"}])
        self.assertFalse(r.state()["connected"])

    def test_live_monitor_ends_after_five_failed_reads(self):
        r = Run([sensor(faults={"read_fail": {"uuids": [LIVE_UUID]}})],
                ['ble_start_live_monitor {"serialNumber": %d, "sessionId": 1}' % SERIAL,
                 "@wait ble-live-stopped", 'ble_stop_live_monitor {"sessionId": 1}'])
        self.assertEqual(r.answer(0), (True, None), r.stderr)
        self.assertEqual(r.named("ble-live-stopped"),
                         [{"sessionId": 1, "serialNumber": SERIAL, "reason": "too_many_failures"}])
        self.assertEqual(r.answer(1), (False, "no live monitor is running"))
        self.assertEqual(r.named("ble-live-reading"), [])


if __name__ == "__main__":
    INVOKE = sys.argv.pop(1)
    unittest.main()
