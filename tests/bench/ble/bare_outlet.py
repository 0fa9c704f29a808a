#!/usr/bin/python3
"""The floor of the outlet benchmark: a bare python-dbus client linking a simulated LW005-MP outlet
with the D-Bus calls the program makes: Connect, the four StartNotify calls, the settle wait, the
password frame, the three identity reads and the setting writes, each written with response and
answered by a notification, then Disconnect.

usage: bare_outlet.py ADDRESS PASSWORD SETTLE_MS WRITES
(on the bus of DBUS_SYSTEM_BUS_ADDRESS; the adapter must already know the outlet)

Each line on standard input asks for one link and answers one compact JSON line with the identity."""

import json
import os
import sys

import dbus
import dbus.mainloop.glib
from gi.repository import GLib

ADAPTER = "/org/bluez/hci0"
DEVICE = "org.bluez.Device1"
CHAR = "org.bluez.GattCharacteristic1"
PROPS = "org.freedesktop.DBus.Properties"


def short(n):
    return "0000%04x-0000-1000-8000-00805f9b34fb" % n


PASSWORD_CHAR, CLOSING_CHAR, LOW_CHAR, HIGH_CHAR = short(0xAA00), short(0xAA01), short(0xAA02), short(0xAA03)


class Client:
    def __init__(self, address, password, settle_ms, writes):
        self.path = ADAPTER + "/dev_" + address.replace(":", "_")
        self.password, self.settle_ms, self.writes = password.encode(), settle_ms, writes
        dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
        self.bus = dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
        self.manager = dbus.Interface(self.bus.get_object("org.bluez", "/"), "org.freedesktop.DBus.ObjectManager")
        self.context = GLib.MainContext.default()
        self.resolved = False
        self.values = []
        self.bus.add_signal_receiver(self.changed, "PropertiesChanged", PROPS, path_keyword="path")

    def changed(self, interface, props, invalidated, path=None):
        if interface == DEVICE and path == self.path and props.get("ServicesResolved"):
            self.resolved = True
        elif interface == CHAR and "Value" in props:
            self.values.append(bytes(props["Value"]))

    def until(self, done):
        while not done():
            self.context.iteration(True)

    def drain(self):
        """Handles the signals already queued (the program's link in between sends many)."""
        while self.context.iteration(False):
            pass

    def exchange(self, char, frame):
        self.drain()
        self.values.clear()
        char.WriteValue(dbus.Array(frame, signature="y"), {"type": "request"})
        key = frame[2]
        self.until(lambda: any(len(v) >= 4 and v[0] == 0xED and v[2] == key and len(v) >= v[3] + 4 for v in self.values))
        return next(v for v in self.values if len(v) >= 4 and v[0] == 0xED and v[2] == key)

    def link(self):
        device = self.bus.get_object("org.bluez", self.path)
        self.drain()
        self.resolved = False
        dbus.Interface(device, DEVICE).Connect()
        if not device.Get(DEVICE, "ServicesResolved", dbus_interface=PROPS):
            self.until(lambda: self.resolved)
        chars = {}
        for p, interfaces in self.manager.GetManagedObjects().items():
            c = interfaces.get(CHAR)
            if c is not None and p.startswith(self.path + "/"):
                chars[str(c["UUID"])] = dbus.Interface(self.bus.get_object("org.bluez", p), CHAR)
        try:
            for uuid in (PASSWORD_CHAR, CLOSING_CHAR, LOW_CHAR, HIGH_CHAR):
                chars[uuid].StartNotify()
            loop = GLib.MainLoop()
            GLib.timeout_add(self.settle_ms, loop.quit)
            loop.run()
            reply = self.exchange(chars[PASSWORD_CHAR], bytes([0xED, 1, 1, len(self.password)]) + self.password)
            if reply[4] != 1:
                raise RuntimeError("password refused")
            identity = [self.exchange(chars[LOW_CHAR], bytes([0xED, 0, k, 0]))[4:] for k in (2, 3, 4)]
            for i in range(self.writes):
                key = 0x10 + i
                reply = self.exchange(chars[LOW_CHAR if key <= 0x60 else HIGH_CHAR], bytes([0xED, 1, key, 1, i & 0xFF]))
                if reply[4] != 1:
                    raise RuntimeError("setting refused")
        finally:
            dbus.Interface(device, DEVICE).Disconnect()
        return {"dev_eui": list(identity[0]), "app_eui": list(identity[1]), "app_key": list(identity[2])}


def main():
    address, password, settle_ms, writes = sys.argv[1:5]
    client = Client(address, password, int(settle_ms), int(writes))
    for _ in sys.stdin:
        try:
            print(json.dumps({"ok": True, "value": client.link()}, separators=(",", ":")), flush=True)
        except Exception as e:  # the benchmark reports it and stops
            print(json.dumps({"ok": False, "value": str(e)}), flush=True)


if __name__ == "__main__":
    main()
