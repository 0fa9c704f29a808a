#!/usr/bin/python3
"""The floor of the firmware benchmark: a bare python-dbus client updating a Qel controller and a sensor
with the D-Bus calls the program makes, the same chunks, the same pauses and the same acknowledgement
waits.

usage: bare_firmware.py CONTROLLER_SERIAL_HEX SENSOR_SERIAL_HEX TIME_SCALE
(on the bus of DBUS_SYSTEM_BUS_ADDRESS)

Each line on standard input is "controller IMAGE SIGNATURE" or "sensor IMAGE"; each answers one
compact JSON line, {"ok": true} or {"ok": false, "error": TEXT}.
controller: scan, Connect, 'S', StartNotify on OTA control, BEGIN and its acknowledgement, 96-byte
chunks written with response with the scaled 22 ms pause and a data acknowledgement awaited after
every 8th, END and its acknowledgement, Disconnect.
sensor: scan, Connect, reboot command, Disconnect, scan for the bootloader, Connect, begin, 96-byte
chunks written with response with the scaled 12 ms pause, end, Disconnect."""

import json
import struct
import sys
import time
import zlib
import os

import dbus
import dbus.mainloop.glib
from gi.repository import GLib

ADAPTER = "/org/bluez/hci0"
DEVICE = "org.bluez.Device1"
CHAR = "org.bluez.GattCharacteristic1"
PROPS = "org.freedesktop.DBus.Properties"
SECURITY_CONTROL = "52133f54-0877-43a0-a4a7-a214f0e20995"
OTA_CONTROL = "4a48616c-766f-7261-0008-000000000000"
OTA_DATA = "4a48616c-766f-7261-0006-000000000000"
SILABS_SERVICE = "1d14d6ee-fd63-4fa1-bfa4-8f47b42119f0"
SILABS_CONTROL = "f7bf3564-fb6d-4e53-88a4-5e37e0326063"
SILABS_DATA = "984227f3-34fc-4045-a5d0-2c581f81a153"
CHUNK = 96


class Client:
    def __init__(self, controller, sensor, scale):
        self.controller, self.sensor, self.scale = controller, sensor, scale
        dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
        self.bus = dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
        self.adapter = dbus.Interface(self.bus.get_object("org.bluez", ADAPTER), "org.bluez.Adapter1")
        self.manager = dbus.Interface(self.bus.get_object("org.bluez", "/"), "org.freedesktop.DBus.ObjectManager")
        self.context = GLib.MainContext.default()
        self.resolved = set()
        self.values = []
        self.bus.add_signal_receiver(self.changed, "PropertiesChanged", PROPS, path_keyword="path")

    def changed(self, interface, props, invalidated, path=None):
        if interface == DEVICE and props.get("ServicesResolved"):
            self.resolved.add(path)
        elif interface == CHAR and "Value" in props:
            self.values.append(bytes(props["Value"]))

    def until(self, done, limit_s=30):
        deadline = time.monotonic() + limit_s
        while not done():
            if time.monotonic() > deadline:
                raise RuntimeError("timed out")
            self.context.iteration(True)

    def pause(self, ms):
        time.sleep(ms * self.scale / 1000)

    def scan(self, match, window_ms=300, windows=40):
        for _ in range(windows):
            self.adapter.StartDiscovery()
            loop = GLib.MainLoop()
            GLib.timeout_add(window_ms, loop.quit)
            loop.run()
            self.adapter.StopDiscovery()
            for path, interfaces in self.manager.GetManagedObjects().items():
                props = interfaces.get(DEVICE)
                if props is not None and props.get("Adapter") == ADAPTER and match(props):
                    return path
        raise RuntimeError("device not heard")

    def by_serial(self, serial):
        def match(props):
            payload = props.get("ManufacturerData", {}).get(0xFFFF)
            return payload is not None and len(payload) >= 4 and int.from_bytes(bytes(payload[0:4]), "little") == serial
        return match

    def connect(self, path):
        device = self.bus.get_object("org.bluez", path)
        self.resolved.discard(path)
        dbus.Interface(device, DEVICE).Connect()
        if not device.Get(DEVICE, "ServicesResolved", dbus_interface=PROPS):
            self.until(lambda: path in self.resolved)
        chars = {}
        for p, interfaces in self.manager.GetManagedObjects().items():
            c = interfaces.get(CHAR)
            if c is not None and p.startswith(path + "/"):
                chars[str(c["UUID"])] = dbus.Interface(self.bus.get_object("org.bluez", p), CHAR)
        return dbus.Interface(device, DEVICE), chars

    @staticmethod
    def write(char, value):
        char.WriteValue(dbus.Array(value, signature="y"), {"type": "request"})

    def control_ack(self, prefix):
        def found():
            for i, v in enumerate(self.values):
                if v[:len(prefix)] == prefix:
                    del self.values[:i + 1]
                    return True
            return False
        self.until(found)

    def update_controller(self, image, signature):
        device, chars = self.connect(self.scan(self.by_serial(self.controller)))
        try:
            self.write(chars[SECURITY_CONTROL], b"S")
            control, data = chars[OTA_CONTROL], chars[OTA_DATA]
            control.StartNotify()
            self.values.clear()
            self.write(control, struct.pack("<BBII", 1, 0xFE, 1, len(image)))
            self.control_ack(b"\x01\x00")
            offset, since_ack = 0, 0
            while offset < len(image):
                chunk = image[offset:offset + CHUNK]
                self.write(data, struct.pack("<I", offset) + chunk)
                since_ack += 1
                if since_ack == 8:
                    since_ack = 0
                    self.until(lambda: any(v[:1] == b"\x10" for v in self.values))
                    ack = next(v for v in self.values if v[:1] == b"\x10")
                    self.values.remove(ack)
                    offset = struct.unpack_from("<I", ack, 2)[0]
                else:
                    offset += len(chunk)
                self.pause(22)
            self.write(control, struct.pack("<BIB", 2, zlib.crc32(image) & 0xFFFFFFFF, 64) + signature)
            self.control_ack(b"\x02\x00")
            control.StopNotify()
        finally:
            device.Disconnect()

    def update_sensor(self, image):
        device, chars = self.connect(self.scan(self.by_serial(self.sensor)))
        try:
            self.write(chars[SILABS_CONTROL], b"\x00")
        except dbus.exceptions.DBusException:
            pass  # the sensor may drop the link as it reboots
        try:
            device.Disconnect()
        except dbus.exceptions.DBusException:
            pass
        boot = self.scan(lambda props: SILABS_SERVICE in [str(u) for u in props.get("UUIDs", [])])
        device, chars = self.connect(boot)
        try:
            self.write(chars[SILABS_CONTROL], b"\x00")
            self.pause(200)
            data = chars[SILABS_DATA]
            for offset in range(0, len(image), CHUNK):
                self.write(data, image[offset:offset + CHUNK])
                if offset + CHUNK < len(image):
                    self.pause(12)
            try:
                self.write(chars[SILABS_CONTROL], b"\x03")
            except dbus.exceptions.DBusException:
                pass
        finally:
            try:
                device.Disconnect()
            except dbus.exceptions.DBusException:
                pass


def main(argv):
    client = Client(int(argv[1], 16), int(argv[2], 16), float(argv[3]))
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        try:
            if words[0] == "controller":
                with open(words[1], "rb") as f:
                    image = f.read()
                with open(words[2], "rb") as f:
                    signature = f.read()
                client.update_controller(image, signature)
            elif words[0] == "sensor":
                with open(words[1], "rb") as f:
                    client.update_sensor(f.read())
            else:
                raise ValueError("unknown request " + words[0])
            answer = {"ok": True}
        except Exception as e:  # noqa: BLE001 - every failure is answered, the benchmark decides
            answer = {"ok": False, "error": str(e)}
        print(json.dumps(answer, separators=(",", ":")), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
