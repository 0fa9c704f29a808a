#!/usr/bin/python3
"""The floor of the sensor sync benchmark: a bare python-dbus client that makes the D-Bus calls and
fixed waits of one history sync (the download and the erase afterwards), without staging or upload.

usage: bare_sensor_sync.py SERIAL_HEX WINDOW_MS
(on the bus of DBUS_SYSTEM_BUS_ADDRESS)

Each line on standard input ("sync") answers one compact JSON line {"ok", "points"}.
Download: scan window, Connect, 400 ms, live read, 'M' 8, 100 ms, 'S', 1 s, description read, 1 s,
point frames (1 ms after data, 50 ms after an empty read) until the declared total, Disconnect.
Erase: 800 ms, Connect, 400 ms, live read, 'S', 1 s, description read, 'G', 800 ms, Disconnect."""

import json
import os
import struct
import sys
import time

import dbus
import dbus.mainloop.glib
from gi.repository import GLib

ADAPTER = "/org/bluez/hci0"
DEVICE = "org.bluez.Device1"
CHAR = "org.bluez.GattCharacteristic1"
PROPS = "org.freedesktop.DBus.Properties"
LIVE = "90adacf8-9a89-4629-acee-8db50da3544d"
CONTROL = "3fb731fc-58da-4793-b5bd-d9140ae59d27"
DATA = "cd5ce90d-c3ab-4445-8599-948f654da63c"


class Client:
    def __init__(self, serial, window_ms):
        self.serial, self.window_ms = serial, window_ms
        dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
        self.bus = dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
        self.adapter = dbus.Interface(self.bus.get_object("org.bluez", ADAPTER), "org.bluez.Adapter1")
        self.manager = dbus.Interface(self.bus.get_object("org.bluez", "/"), "org.freedesktop.DBus.ObjectManager")
        self.context = GLib.MainContext.default()
        self.resolved = set()
        self.bus.add_signal_receiver(self.changed, "PropertiesChanged", PROPS, path_keyword="path")

    def changed(self, interface, props, invalidated, path=None):
        if interface == DEVICE and props.get("ServicesResolved"):
            self.resolved.add(path)

    def scan(self):
        self.adapter.SetDiscoveryFilter({"Transport": "le"})
        self.adapter.StartDiscovery()
        loop = GLib.MainLoop()
        GLib.timeout_add(self.window_ms, loop.quit)
        loop.run()
        self.adapter.StopDiscovery()
        for path, interfaces in self.manager.GetManagedObjects().items():
            props = interfaces.get(DEVICE)
            payload = props.get("ManufacturerData", {}).get(0xFFFF) if props else None
            if payload is not None and len(payload) >= 4 and int.from_bytes(bytes(payload[0:4]), "little") == self.serial:
                return path
        raise RuntimeError("sensor not heard")

    def connect(self, path):
        device = self.bus.get_object("org.bluez", path)
        self.resolved.discard(path)
        dbus.Interface(device, DEVICE).Connect()
        if not device.Get(DEVICE, "ServicesResolved", dbus_interface=PROPS):
            while path not in self.resolved:
                self.context.iteration(True)
        chars = {}
        for p, interfaces in self.manager.GetManagedObjects().items():
            c = interfaces.get(CHAR)
            if c is not None and p.startswith(path + "/"):
                chars[str(c["UUID"])] = dbus.Interface(self.bus.get_object("org.bluez", p), CHAR)
        return dbus.Interface(device, DEVICE), chars

    @staticmethod
    def read(char):
        return bytes(char.ReadValue({}))

    @staticmethod
    def write(char, value):
        char.WriteValue(dbus.Array(value, signature="y"), {"type": "request"})

    def sync(self):
        path = self.scan()
        device, chars = self.connect(path)
        received = 0
        try:
            time.sleep(0.4)
            self.read(chars[LIVE])
            self.write(chars[CONTROL], b"M\x08")
            time.sleep(0.1)
            self.write(chars[CONTROL], b"S")
            time.sleep(1.0)
            total = struct.unpack_from("<I", self.read(chars[DATA]), 2)[0]
            time.sleep(1.0)
            while received < total:
                frame = self.read(chars[DATA])
                if frame and frame[0] == 1:
                    received += frame[3]
                    time.sleep(0.001)
                elif len(frame) < 20:
                    time.sleep(0.05)
                else:
                    received += 1
                    time.sleep(0.001)
        finally:
            device.Disconnect()
        time.sleep(0.8)
        device, chars = self.connect(path)
        try:
            time.sleep(0.4)
            self.read(chars[LIVE])
            self.write(chars[CONTROL], b"S")
            time.sleep(1.0)
            self.read(chars[DATA])
            self.write(chars[CONTROL], b"G")
            time.sleep(0.8)
        finally:
            device.Disconnect()
        return received


def main():
    serial, window_ms = sys.argv[1:3]
    client = Client(int(serial, 16), int(window_ms))
    for _ in sys.stdin:
        try:
            print(json.dumps({"ok": True, "points": client.sync()}, separators=(",", ":")), flush=True)
        except Exception as e:  # the benchmark reports it and stops
            print(json.dumps({"ok": False, "value": str(e)}), flush=True)


if __name__ == "__main__":
    main()
