#!/usr/bin/python3
"""The floor of the sensor LoRaWAN benchmark: a bare client doing what one ble_configure_lora does
apart from its two fixed 500 ms pauses: the maintenance check (one POST to the Edge), one scan
window, Connect, the live read, the network, interval and restart writes, Disconnect.

usage: bare_sensor_configure.py SERIAL_HEX WINDOW_MS EDGE_BASE ANON_KEY TOKEN
(on the bus of DBUS_SYSTEM_BUS_ADDRESS)

Each line on standard input ("configure CODE MINUTES") answers one compact JSON line {"ok"}."""

import http.client
import json
import os
import sys
import urllib.parse

import dbus
import dbus.mainloop.glib
from gi.repository import GLib

ADAPTER = "/org/bluez/hci0"
DEVICE = "org.bluez.Device1"
CHAR = "org.bluez.GattCharacteristic1"
PROPS = "org.freedesktop.DBus.Properties"
LIVE = "90adacf8-9a89-4629-acee-8db50da3544d"
CONTROL = "05ec0245-c62c-4bfd-af1d-ee8106832f3b"


class Client:
    def __init__(self, serial, window_ms, edge, anon_key, token):
        self.serial, self.window_ms = serial, window_ms
        self.edge, self.anon_key, self.token = urllib.parse.urlsplit(edge), anon_key, token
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

    def authorize(self):
        conn = http.client.HTTPConnection(self.edge.hostname, self.edge.port, timeout=10)
        try:
            conn.request("POST", "/functions/v1/timescale-authorize", body=b"", headers={
                "Authorization": "Bearer " + self.token, "apikey": self.anon_key,
                "x-halvora-scope": "timescale:ingest", "x-original-method": "POST",
                "x-original-uri": f"/api/v1/data/bulk?serialNumbers={self.serial}"})
            answer = conn.getresponse()
            answer.read()
            if answer.status != 204:
                raise RuntimeError(f"maintenance check answered {answer.status}")
        finally:
            conn.close()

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

    def configure(self, code, minutes):
        self.authorize()
        path = self.scan()
        device, chars = self.connect(path)
        try:
            chars[LIVE].ReadValue({})
            for value in (bytes([0x4C, 0x43, code]), bytes([0x56, minutes]), b"Z"):
                chars[CONTROL].WriteValue(dbus.Array(value, signature="y"), {"type": "request"})
        finally:
            try:
                device.Disconnect()
            except dbus.exceptions.DBusException:
                pass  # the restart may have dropped the link already


def main():
    client = Client(int(sys.argv[1], 16), int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5])
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        try:
            client.configure(int(words[1]), int(words[2]))
            print(json.dumps({"ok": True}), flush=True)
        except Exception as e:  # noqa: BLE001 - the benchmark reports it
            print(json.dumps({"ok": False, "error": str(e)}), flush=True)


if __name__ == "__main__":
    main()
