#!/usr/bin/python3
"""Another BlueZ client that keeps discovery running, as a desktop's Bluetooth settings panel does
while it is open: it sets a filter of its own (without DuplicateData), starts discovery on the
adapter, prints "scanning" and keeps its discovery session until SIGTERM or SIGINT.

usage: scanning_client.py [--bus ADDRESS] [--adapter NAME]
The bus defaults to $DBUS_SYSTEM_BUS_ADDRESS, the adapter to hci0."""

import argparse
import os
import signal
import sys

import dbus
import dbus.mainloop.glib
from gi.repository import GLib


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--bus", help="bus address (default: $DBUS_SYSTEM_BUS_ADDRESS)")
    parser.add_argument("--adapter", default="hci0")
    args = parser.parse_args()
    address = args.bus or os.environ.get("DBUS_SYSTEM_BUS_ADDRESS")
    if not address:
        print("scanning_client: no bus address", file=sys.stderr)
        return 2
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(address)
    adapter = dbus.Interface(bus.get_object("org.bluez", f"/org/bluez/{args.adapter}"), "org.bluez.Adapter1")
    try:
        adapter.SetDiscoveryFilter(dbus.Dictionary({"Transport": dbus.String("le")}, signature="sv"))
        adapter.StartDiscovery()
    except dbus.exceptions.DBusException as e:
        print(f"scanning_client: {e.get_dbus_name()}: {e.get_dbus_message()}", file=sys.stderr)
        return 1
    loop = GLib.MainLoop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_HIGH, sig, lambda: (loop.quit(), False)[1])
    print("scanning", flush=True)
    loop.run()
    try:
        adapter.StopDiscovery()
    except dbus.exceptions.DBusException:
        pass  # the simulator may be gone already
    return 0


if __name__ == "__main__":
    sys.exit(main())
