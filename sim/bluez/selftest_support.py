"""What the simulator's self-tests share: the simulator under tools/with-ble-sim on a private system
bus, its control interface, BlueZ's object list, and waiting for a condition with a deadline while
the GLib main context delivers signals."""

import json
import os
import subprocess
import sys
import time

import dbus
import dbus.mainloop.glib
from gi.repository import GLib

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "sim"))
import temp_folder  # noqa: E402
WITH_SIM = os.path.join(ROOT, "tools", "with-ble-sim")


class Sim:
    """The simulator running SCENARIO until stop(); `bus` is a connection to its system bus."""

    def __init__(self, scenario, prefix, *sim_args):
        folder = temp_folder.make(prefix)
        path = os.path.join(folder, "scenario.json")
        with open(path, "w") as f:
            json.dump(scenario, f)
        self.proc = subprocess.Popen([WITH_SIM, *sim_args, path, "--", "/bin/sh", "-c",
                                      'echo "$DBUS_SYSTEM_BUS_ADDRESS"; exec cat >/dev/null'],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        address = self.proc.stdout.readline().strip()
        if not address:
            raise RuntimeError("the BlueZ simulator did not start")
        dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
        self.bus = dbus.bus.BusConnection(address)

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=20)

    def control(self):
        return dbus.Interface(self.bus.get_object("app.halvora.BleSim", "/app/halvora/BleSim"), "app.halvora.BleSim1")

    def managed(self):
        om = dbus.Interface(self.bus.get_object("org.bluez", "/"), "org.freedesktop.DBus.ObjectManager")
        return om.GetManagedObjects()


def wait_for(cond, what, timeout=10.0):
    """The first true value of cond(), checked as signals arrive; fails after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    ctx = GLib.MainContext.default()
    while True:
        while ctx.pending():
            ctx.iteration(False)
        value = cond()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        ctx.iteration(False)
        time.sleep(0.005)
