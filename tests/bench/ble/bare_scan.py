#!/usr/bin/python3
"""The floor of the scan benchmark: a bare python-dbus client doing the scan the program does.

usage: bare_scan.py WINDOW_MS   (on the bus of DBUS_SYSTEM_BUS_ADDRESS)

For every line on standard input it runs one scan window on hci0 (LE filter, start, follow what is
heard for WINDOW_MS, stop), lists the adapter's devices with GetManagedObjects, decodes the Halvora
advertisement of every device heard, keeps one record per serial and prints the device list as one
compact JSON line."""

import json
import os
import sys

import dbus
import dbus.mainloop.glib
from gi.repository import GLib

ADAPTER = "/org/bluez/hci0"
DEVICE = "org.bluez.Device1"
REGIONS = {1: "AS923", 2: "AU915", 3: "CN470", 4: "CN779", 5: "EU433", 6: "EU868", 7: "KR920", 8: "IN865",
           9: "US915", 10: "RU864"}
NETWORKS = {1: "DISABLED", 2: "HALVORA", 3: "HELIUM", 4: "TTN", 5: "CHIRPSTACK", 6: "OTHER"}


def address_of(path):
    return path[path.rfind("/dev_") + 5:].replace("_", ":")


def entry(p):
    if len(p) < 23 or len(p) in (25, 26):
        return None
    serial = int.from_bytes(p[0:4], "little")
    return {"serial_number": serial, "hex_serial_number": "%08X" % serial,
            "firmware_version": "%d.%d.%d" % (p[4], p[5] & 0x0F, p[5] >> 4), "battery_level": p[6],
            "air_temp": p[7], "humidity": p[8], "vpd": int.from_bytes(p[9:11], "little") / 1000.0,
            "point_count": int.from_bytes(p[21:23], "little"), "pair_status": p[19] & 0x0F,
            "lora_network_name": NETWORKS.get(p[20] & 0x0F, "UNKNOWN"),
            "lora_region_name": REGIONS.get(p[17] >> 4, "UNKNOWN"), "lora_interval": p[18],
            "co2": int.from_bytes(p[11:13], "little")}


def main():
    window_ms = int(sys.argv[1])
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
    adapter = dbus.Interface(bus.get_object("org.bluez", ADAPTER), "org.bluez.Adapter1")
    manager = dbus.Interface(bus.get_object("org.bluez", "/"), "org.freedesktop.DBus.ObjectManager")
    heard = set()

    def added(path, interfaces):
        if path.startswith(ADAPTER + "/") and DEVICE in interfaces:
            heard.add(address_of(path))

    def changed(interface, props, invalidated, path=None):
        if interface == DEVICE and path.startswith(ADAPTER + "/") and (
                "RSSI" in props or "ManufacturerData" in props or "Name" in props):
            heard.add(address_of(path))

    bus.add_signal_receiver(added, "InterfacesAdded", "org.freedesktop.DBus.ObjectManager", path="/")
    bus.add_signal_receiver(changed, "PropertiesChanged", "org.freedesktop.DBus.Properties", path_keyword="path")
    loop = GLib.MainLoop()

    for _ in sys.stdin:
        heard.clear()
        adapter.SetDiscoveryFilter({"Transport": "le"})
        adapter.StartDiscovery()
        GLib.timeout_add(window_ms, loop.quit)
        loop.run()
        adapter.StopDiscovery()
        by_serial = {}
        for path, interfaces in manager.GetManagedObjects().items():
            props = interfaces.get(DEVICE)
            if props is None or props.get("Adapter") != ADAPTER or props["Address"] not in heard:
                continue
            payload = props.get("ManufacturerData", {}).get(0xFFFF)
            e = entry(bytes(payload)) if payload is not None else None
            if e is not None and e["serial_number"] not in by_serial:
                by_serial[e["serial_number"]] = e
        print(json.dumps(list(by_serial.values()), separators=(",", ":")), flush=True)


if __name__ == "__main__":
    main()
