"""Shell steps that talk to the BLE simulator's control interface inside a with-ble-sim session."""

import json
import os


def adapter_faults_step(folder, faults):
    """A shell step, ending in " && ", that gives the adapters `faults` before the rest of the line runs."""
    path = os.path.join(folder, "adapter-faults.json")
    with open(path, "w") as f:
        json.dump(faults, f)
    return ('/usr/bin/python3 -c "import dbus,os; b=dbus.bus.BusConnection(os.environ[\'DBUS_SYSTEM_BUS_ADDRESS\']); '
            "b.get_object('app.halvora.BleSim','/app/halvora/BleSim').SetAdapterFaults("
            f"open('{path}').read(), dbus_interface='app.halvora.BleSim1')\" && ")
