#!/usr/bin/python3
"""BlueZ look-alike for tests: serves org.bluez on the bus named by DBUS_SYSTEM_BUS_ADDRESS (or --bus)
with the adapters and devices of a scenario file, and a small control interface for tests.

Prints "ready" on standard output once the name org.bluez is owned. See README.md."""

import argparse
import json
import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import dbus  # noqa: E402
import dbus.mainloop.glib  # noqa: E402
import dbus.service  # noqa: E402
from gi.repository import GLib  # noqa: E402

from bluez_objects import Adapter, Root, BluezError, byte_array  # noqa: E402
from device_model import ScenarioError, Faults, load_scenario, make_device, normalize_address  # noqa: E402
import sensor  # noqa: E402,F401  (registers the "sensor" device kind)
import sensor_history  # noqa: E402
import controller  # noqa: E402,F401  (registers the "controller" device kind)
import outlet  # noqa: E402  (registers the "outlet" device kind)
import sensor_bootloader  # noqa: E402,F401  (registers the "sensor_bootloader" device kind)

CONTROL_NAME = "app.halvora.BleSim"
CONTROL_PATH = "/app/halvora/BleSim"
CONTROL_IFACE = "app.halvora.BleSim1"


class Sim:
    def __init__(self, bus, scenario):
        self.bus = bus
        adapters, devices = load_scenario(scenario)
        self.adapter_faults = {}
        self.devices = devices
        self.root = Root(self)
        self.adapters = []
        for a in adapters:
            adapter = Adapter(self, a["name"], a["address"])
            self.adapters.append(adapter)
        bus.add_signal_receiver(self._owner_changed, signal_name="NameOwnerChanged",
                                dbus_interface="org.freedesktop.DBus", path="/org/freedesktop/DBus")

    def objects(self):
        # Devices and GATT objects live in their adapter's and device's lists; collect them in tree order.
        out = []
        for adapter in self.adapters:
            out.append(adapter)
            for dev in adapter.devices.values():
                out.append(dev)
                out.extend(dev.gatt_objects)
        return out

    def unexport(self, obj):
        ifaces = list(obj.props.keys())
        obj.remove_from_connection()
        self.root.InterfacesRemoved(dbus.ObjectPath(obj.path), dbus.Array(ifaces, signature="s"))

    def _owner_changed(self, name, old, new):
        if name.startswith(":") and new == "":
            for adapter in self.adapters:
                adapter.client_vanished(name)

    def find_device(self, address):
        address = normalize_address(address)
        for d in self.devices:
            if d.address == address:
                return d
        raise BluezError("app.halvora.BleSim.Error.UnknownDevice", f"no simulated device {address}")

    def stats(self):
        out = {"adapters": {}, "devices": {}}
        for a in self.adapters:
            out["adapters"][a.name] = dict(a.stats, window=a.window, discovering=bool(a.discovering_clients))
        for d in self.devices:
            present = None
            for a in self.adapters:
                present = present or a.devices.get(d.address)
            out["devices"][d.address] = dict(d.stats, present=present is not None,
                                             connected=bool(present and present.connected), departed=d.departed)
        return out


class Control(dbus.service.Object):
    """Test-side handle on the simulation: statistics, devices and faults changed while it runs."""

    def __init__(self, sim):
        self.sim = sim
        super().__init__(sim.bus, CONTROL_PATH)

    @dbus.service.method(CONTROL_IFACE, in_signature="", out_signature="s")
    def Stats(self):
        return json.dumps(self.sim.stats())

    @dbus.service.method(CONTROL_IFACE, in_signature="s", out_signature="")
    def AddDevice(self, spec_json):
        try:
            dev = make_device(json.loads(spec_json))
        except (ScenarioError, ValueError) as e:
            raise BluezError("app.halvora.BleSim.Error.InvalidScenario", str(e))
        self.sim.devices.append(dev)
        self.sim.devices.extend(dev.companions)

    @dbus.service.method(CONTROL_IFACE, in_signature="s", out_signature="")
    def RemoveDevice(self, address):
        dev = self.sim.find_device(address)
        for adapter in self.sim.adapters:
            adapter._leave(dev)

    @dbus.service.method(CONTROL_IFACE, in_signature="ss", out_signature="")
    def SetFaults(self, address, faults_json):
        try:
            faults = Faults(json.loads(faults_json))
        except (ScenarioError, ValueError) as e:
            raise BluezError("app.halvora.BleSim.Error.InvalidScenario", str(e))
        self.sim.find_device(address).faults = faults

    @dbus.service.method(CONTROL_IFACE, in_signature="s", out_signature="")
    def SetAdapterFaults(self, faults_json):
        self.sim.adapter_faults = json.loads(faults_json)

    @dbus.service.method(CONTROL_IFACE, in_signature="ssay", out_signature="")
    def Notify(self, address, char_uuid, value):
        self.sim.find_device(address).notify(char_uuid, bytes(value))

    @dbus.service.method(CONTROL_IFACE, in_signature="s", out_signature="s")
    def DeviceState(self, address):
        """The device's own state (what a controller was sent, its bonds, its outputs) as JSON."""
        return json.dumps(self.sim.find_device(address).device_state())

    @dbus.service.method(CONTROL_IFACE, in_signature="ss", out_signature="")
    def SetDeviceState(self, address, changes_json):
        dev = self.sim.find_device(address)
        try:
            changes = json.loads(changes_json)
            if not isinstance(changes, dict):
                raise ScenarioError("device state changes are a JSON object")
            dev.set_device_state(changes)
        except (ScenarioError, ValueError) as e:
            raise BluezError("app.halvora.BleSim.Error.InvalidScenario", str(e))

    @dbus.service.method(CONTROL_IFACE, in_signature="su", out_signature="u")
    def LogPoints(self, address, count):
        """A sensor logs `count` new points now; answers its log size."""
        dev = self.sim.find_device(address)
        if not hasattr(dev, "log_points"):
            raise BluezError("app.halvora.BleSim.Error.InvalidScenario", f"{address} keeps no history log")
        try:
            return dev.log_points(int(count))
        except ScenarioError as e:
            raise BluezError("app.halvora.BleSim.Error.InvalidScenario", str(e))

    @dbus.service.method(CONTROL_IFACE, in_signature="s", out_signature="s")
    def HistoryLog(self, address):
        """A sensor's history log as JSON, newest point first."""
        dev = self.sim.find_device(address)
        if not hasattr(dev, "history"):
            raise BluezError("app.halvora.BleSim.Error.InvalidScenario", f"{address} keeps no history log")
        return json.dumps(dev.history.log_json())

    @dbus.service.method(CONTROL_IFACE, in_signature="ay", out_signature="ay")
    def Echo(self, data):
        """A bare round trip, the floor against which client overheads are measured."""
        return byte_array(bytes(data))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--scenario", required=True, help="scenario JSON file (see README.md)")
    parser.add_argument("--bus", help="bus address (default: $DBUS_SYSTEM_BUS_ADDRESS)")
    parser.add_argument("--time-scale", type=float, default=1.0,
                        help="factor on the devices' own clocks (a sensor's log growth and link delays)")
    args = parser.parse_args()
    if not args.time_scale > 0:
        print("bluez_sim: --time-scale takes a positive factor", file=sys.stderr)
        return 2
    sensor_history.time_scale = args.time_scale
    outlet.time_scale = args.time_scale

    address = args.bus or os.environ.get("DBUS_SYSTEM_BUS_ADDRESS")
    if not address:
        print("bluez_sim: no bus address (set DBUS_SYSTEM_BUS_ADDRESS or pass --bus)", file=sys.stderr)
        return 2
    try:
        with open(args.scenario, encoding="utf-8") as f:
            scenario = json.load(f)
    except (OSError, ValueError) as e:
        print(f"bluez_sim: cannot read scenario {args.scenario}: {e}", file=sys.stderr)
        return 2

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(address)
    try:
        sim = Sim(bus, scenario)
    except ScenarioError as e:
        print(f"bluez_sim: invalid scenario {args.scenario}: {e}", file=sys.stderr)
        return 2
    Control(sim)
    names = [dbus.service.BusName("org.bluez", bus, do_not_queue=True),
             dbus.service.BusName(CONTROL_NAME, bus, do_not_queue=True)]

    loop = GLib.MainLoop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_HIGH, sig, lambda: (loop.quit(), False)[1])
    print("ready", flush=True)
    loop.run()
    del names
    return 0


if __name__ == "__main__":
    sys.exit(main())
