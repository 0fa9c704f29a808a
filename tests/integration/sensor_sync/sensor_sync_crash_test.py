#!/usr/bin/python3
"""The history sync killed with SIGKILL while it downloads, while it uploads (a batch held by the
Edge) and while it erases (the sensor never answers 'G'); a new sync afterwards must leave every
logged reading on the Edge exactly once, and no erase may happen before the Edge held them all.

usage: sensor_sync_crash_test.py HALVORA_INVOKE
"""

import json
import os
import subprocess
import sys
import time
import unittest

import dbus

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "sim"))
import temp_folder  # noqa: E402
from edge.plain_edge import PlainFakeEdge  # noqa: E402
WITH_SIM = os.path.join(ROOT, "tools", "with-ble-sim")
INVOKE = None
SERIAL = 0xA1000001
ADDRESS = "C0:A1:00:00:00:01"
WAIT_S = 120.0


def wait_for(what, check):
    deadline = time.monotonic() + WAIT_S
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError(f"timed out waiting for {what}")


class Sim:
    """The BlueZ look-alike kept running across several harness processes."""

    def __init__(self, history, folder):
        path = os.path.join(folder, "scenario.json")
        with open(path, "w") as f:
            json.dump({"devices": [{"kind": "sensor", "address": ADDRESS, "advert": {
                "serial": hex(SERIAL), "firmware_major": 4, "firmware_minor": 1, "firmware_patch": 2},
                "history": history}]}, f)
        self.proc = subprocess.Popen([WITH_SIM, path, "--", "/bin/sh", "-c",
                                      'echo "$DBUS_SYSTEM_BUS_ADDRESS"; exec cat >/dev/null'],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.address = self.proc.stdout.readline().strip()
        bus = dbus.bus.BusConnection(self.address)
        self.device = dbus.Interface(bus.get_object("org.bluez", "/org/bluez/hci0/dev_" + ADDRESS.replace(":", "_")),
                                     "org.bluez.Device1")
        self.control = dbus.Interface(bus.get_object("app.halvora.BleSim", "/app/halvora/BleSim"),
                                      "app.halvora.BleSim1")

    def history(self):
        return json.loads(self.control.DeviceState(ADDRESS))["history"]

    def drop_link(self):
        """The link of a killed process ends (a connected sensor does not advertise until it does)."""
        if json.loads(self.control.DeviceState(ADDRESS))["connected"]:
            self.device.Disconnect()

    def set_history(self, changes):
        self.control.SetDeviceState(ADDRESS, json.dumps({"history": changes}))

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)
        self.proc.stdout.close()


class CrashCase(unittest.TestCase):
    def setUp(self):
        self.dir = temp_folder.make("sensor-sync-crash-")
        self.data = os.path.join(self.dir, "data")
        self.edge = PlainFakeEdge()
        self.addCleanup(self.edge.stop)

    def start_sim(self, history):
        sim = Sim(history, self.dir)
        self.addCleanup(sim.stop)
        return sim

    def harness(self, sim, events):
        env = dict(os.environ, XDG_DATA_HOME=self.data, HOME=self.dir, DBUS_SYSTEM_BUS_ADDRESS=sim.address)
        env.pop("HALVORA_SENTRY_DSN", None)
        return subprocess.Popen([INVOKE, "--ble-time-scale=0.2", "--confirm=yes", f"--events={events}", "--session"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                env=env)

    def sync_line(self):
        target = json.dumps({"timescaleApiUrl": self.edge.base, "supabaseUrl": self.edge.base,
                             "supabaseAnonKey": "anon-key"})
        # The local Edge's session, as its sign-in through the program records it.
        token = "sensor-sync-crash-session-of-the-local-edge"
        return (f"set_storage_target {target}\n"
                f"@signed-in {token} {self.edge.base}\n"
                f'ble_sync_device {{"serialNumber": {SERIAL}, "accessToken": "{token}"}}\n')

    def killed_sync(self, sim, moment):
        """A sync that is killed with SIGKILL once `moment()` holds."""
        events = os.path.join(self.dir, "killed-events.jsonl")
        p = self.harness(sim, events)
        p.stdin.write(self.sync_line())
        p.stdin.flush()
        try:
            wait_for("the moment to kill", lambda: p.poll() is not None or moment(events))
            self.assertIsNone(p.poll(), "the sync ended before it could be killed")
        finally:
            p.kill()
            p.wait()
            p.stdin.close()
            p.stdout.close()
            sim.drop_link()

    def finishing_sync(self, sim):
        p = self.harness(sim, os.path.join(self.dir, "events.jsonl"))
        out, _ = p.communicate(self.sync_line(), timeout=300)
        answers = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
        return answers[-1]

    def assert_every_reading_once(self, logged):
        rows = self.edge.request("GET", "/ingest/rows")
        self.assertEqual(rows["count"], logged)
        self.assertEqual(len({r["cal_vwc"] for r in rows["rows"]}), logged)
        self.assertEqual(len({r["time"] for r in rows["rows"]}), logged)

    def manifests(self):
        folder = os.path.join(self.data, "app.halvora.desktop", "pending-ble-sync")
        return [n for n in os.listdir(folder) if n.endswith(".json")] if os.path.isdir(folder) else []

    def test_killed_while_downloading(self):
        sim = self.start_sim({"points": 2400, "interval_s": 900})
        sim.control.SetDeviceState(ADDRESS, json.dumps({"link": {"read_ms": 4}}))

        def downloading(events):
            if not os.path.exists(events):
                return False
            with open(events) as f:
                return any('"sync-progress"' in line and '"received":0,' not in line for line in f)

        self.killed_sync(sim, downloading)
        self.assertEqual(sim.history()["erases"], [])
        self.assertEqual(self.edge.request("GET", "/ingest/rows")["count"], 0)
        sim.control.SetDeviceState(ADDRESS, json.dumps({"link": {"read_ms": 0}}))
        answer = self.finishing_sync(sim)
        self.assertTrue(answer["ok"], answer)
        self.assertEqual((answer["value"]["pointsPersisted"], answer["value"]["logsCleared"]), (2400, True))
        self.assert_every_reading_once(2400)
        self.assertEqual(sim.history()["log_size"], 0)

    def test_killed_while_a_batch_is_held(self):
        sim = self.start_sim({"points": 3500, "interval_s": 600})
        self.edge.request("POST", "/_sim/ingest", {"batch": 3, "hold": True})

        def held(_events):
            return any(c["status"] == "held" for c in self.edge.request("GET", "/_sim/ingest/calls"))

        self.killed_sync(sim, held)
        self.assertEqual(sim.history()["erases"], [], "no erase before the Edge held every reading")
        self.assertEqual(len(self.manifests()), 1)
        self.edge.request("POST", "/_sim/ingest/release")
        answer = self.finishing_sync(sim)
        self.assertTrue(answer["ok"], answer)
        self.assertEqual((answer["value"]["pointsPersisted"], answer["value"]["logsCleared"]), (3500, True))
        self.assert_every_reading_once(3500)
        self.assertEqual(sim.history()["log_size"], 0)
        self.assertEqual(self.manifests(), [])

    def test_killed_while_erasing(self):
        sim = self.start_sim({"points": 1200, "interval_s": 900, "erase": "hang"})

        def erasing(_events):
            return any(c.startswith("47") for c in sim.history()["commands"])

        self.killed_sync(sim, erasing)
        self.assertEqual(sim.history()["log_size"], 1200)
        self.assertEqual(len(self.manifests()), 1, "the manifest stays until the erase succeeded")
        self.assert_every_reading_once(1200)
        sim.set_history({"erase": "ok"})
        answer = self.finishing_sync(sim)
        self.assertTrue(answer["ok"], answer)
        self.assertEqual((answer["value"]["pointsPersisted"], answer["value"]["logsCleared"]), (1200, True))
        self.assert_every_reading_once(1200)
        self.assertEqual(sim.history()["log_size"], 0)
        self.assertEqual(self.manifests(), [])


if __name__ == "__main__":
    INVOKE = sys.argv.pop(1)
    unittest.main()
