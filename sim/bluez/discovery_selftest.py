#!/usr/bin/python3
"""Self-test of discovery in the BlueZ look-alike, driven over D-Bus as a BlueZ client would: a known
device is announced again only as bluetoothd announces it (its signal strength when discovery comes
back, its data when it changed, or every advertisement for a client that asked for DuplicateData),
also while another client keeps discovery running."""

import json
import os
import subprocess
import sys
import time
import unittest

import dbus
import dbus.mainloop.glib
from gi.repository import GLib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import temp_folder  # noqa: E402
WITH_SIM = os.path.join(HERE, "..", "..", "tools", "with-ble-sim")
ADDRESSES = ["C0:12:34:56:78:01", "C0:12:34:56:78:02"]
SCENARIO = {"devices": [{"kind": "sensor", "address": a, "advert": {"serial": hex(0xA1000001 + i)}}
                        for i, a in enumerate(ADDRESSES)]}
LIMIT_S = 30  # only reached when a condition never holds

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)


class Sim:
    def __init__(self, scanning_client):
        self.folder = folder = temp_folder.make("discovery-selftest-")
        path = os.path.join(folder, "scenario.json")
        with open(path, "w") as f:
            json.dump(SCENARIO, f)
        options = ["--scanning-client"] if scanning_client else []
        self.proc = subprocess.Popen([WITH_SIM, *options, path, "--", "/bin/sh", "-c",
                                      'echo "$DBUS_SYSTEM_BUS_ADDRESS"; exec cat >/dev/null'],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        address = self.proc.stdout.readline().strip()
        if not address:
            raise RuntimeError("the BlueZ simulator did not start")
        self.bus = dbus.bus.BusConnection(address)
        self.adapter = dbus.Interface(self.bus.get_object("org.bluez", "/org/bluez/hci0"), "org.bluez.Adapter1")
        self.control = dbus.Interface(self.bus.get_object("app.halvora.BleSim", "/app/halvora/BleSim"),
                                      "app.halvora.BleSim1")
        self.changes = []  # (address, changed names, invalidated names)
        self.bus.add_signal_receiver(self._changed, signal_name="PropertiesChanged",
                                     dbus_interface="org.freedesktop.DBus.Properties", path_keyword="path")

    def _changed(self, iface, changed, invalidated, path=None):
        if iface != "org.bluez.Device1":
            return
        address = path.rsplit("/dev_", 1)[-1].replace("_", ":")
        self.changes.append((address, set(str(k) for k in changed), set(str(k) for k in invalidated)))

    def stats(self):
        return json.loads(self.control.Stats())

    def wait(self, condition, what):
        deadline = time.monotonic() + LIMIT_S
        ctx = GLib.MainContext.default()
        while not condition():
            if time.monotonic() > deadline:
                raise AssertionError(f"never: {what}")
            ctx.iteration(False) or time.sleep(0.005)

    def advertisements_after(self, count):
        """Waits until every device has advertised `count` more times; the signals they caused have
        arrived by then (they were sent before the answer to Stats)."""
        start = self.stats()["adapters"]["hci0"]["advertisements"]
        self.wait(lambda: self.stats()["adapters"]["hci0"]["advertisements"] >= start + count * len(ADDRESSES),
                  f"{count} advertisements of each device")
        ctx = GLib.MainContext.default()
        while ctx.iteration(False):
            pass

    def close(self):
        self.bus.close()
        self.proc.stdin.close()
        self.proc.wait(timeout=30)
        self.proc.stdout.close()
        temp_folder.remove(self.folder)


def heard(changes, names):
    return {a for a, changed, _ in changes if changed & names}


class WhileAnotherClientDiscovers(unittest.TestCase):
    def setUp(self):
        self.sim = Sim(scanning_client=True)
        self.sim.wait(lambda: all(self.sim.stats()["devices"][a]["present"] for a in ADDRESSES),
                      "both devices known to the adapter")

    def tearDown(self):
        self.sim.close()

    def test_known_devices_are_silent_without_duplicate_data(self):
        sim = self.sim
        sim.adapter.SetDiscoveryFilter(dbus.Dictionary({"Transport": "le"}, signature="sv"))
        sim.adapter.StartDiscovery()
        sim.changes.clear()
        sim.advertisements_after(3)
        self.assertEqual(heard(sim.changes, {"RSSI", "ManufacturerData", "ServiceData"}), set())
        sim.adapter.StopDiscovery()
        self.assertEqual(sim.stats()["adapters"]["hci0"]["window"], 1)

    def test_duplicate_data_reports_every_advertisement(self):
        sim = self.sim
        sim.adapter.SetDiscoveryFilter(dbus.Dictionary({"Transport": "le", "DuplicateData": True}, signature="sv"))
        sim.adapter.StartDiscovery()
        sim.changes.clear()
        sim.wait(lambda: heard(sim.changes, {"ManufacturerData"}) == set(ADDRESSES), "data of both devices")
        sim.adapter.StopDiscovery()
        # The filter ended with this client's discovery: the other client's gets no duplicates.
        sim.adapter.SetDiscoveryFilter(dbus.Dictionary({}, signature="sv"))
        sim.adapter.StartDiscovery()
        sim.changes.clear()
        sim.advertisements_after(3)
        self.assertEqual(heard(sim.changes, {"ManufacturerData"}), set())
        sim.adapter.StopDiscovery()


class AloneOnTheAdapter(unittest.TestCase):
    def test_signal_strength_is_forgotten_when_discovery_ends_and_announced_again(self):
        sim = Sim(scanning_client=False)
        try:
            sim.adapter.StartDiscovery()
            sim.wait(lambda: all(sim.stats()["devices"][a]["present"] for a in ADDRESSES), "both devices heard")
            sim.changes.clear()
            sim.adapter.StopDiscovery()
            sim.wait(lambda: {a for a, _, gone in sim.changes if "RSSI" in gone} == set(ADDRESSES),
                     "RSSI invalidated")
            sim.changes.clear()
            sim.adapter.StartDiscovery()
            sim.wait(lambda: heard(sim.changes, {"RSSI"}) == set(ADDRESSES), "RSSI announced again")
            sim.adapter.StopDiscovery()
        finally:
            sim.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
