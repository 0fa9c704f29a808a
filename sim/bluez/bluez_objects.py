"""The D-Bus face of the BlueZ look-alike: org.bluez objects shaped the way bluetoothd exports them
(ObjectManager at "/", Adapter1, Device1, GattService1, GattCharacteristic1, the Properties interface
with PropertiesChanged, and org.bluez.Error.* replies)."""

import dbus
import dbus.service
from gi.repository import GLib

from device_model import DeviceError, Faults

BLUEZ = "org.bluez"
OM_IFACE = "org.freedesktop.DBus.ObjectManager"
PROPS_IFACE = "org.freedesktop.DBus.Properties"
ADAPTER_IFACE = "org.bluez.Adapter1"
DEVICE_IFACE = "org.bluez.Device1"
SERVICE_IFACE = "org.bluez.GattService1"
CHAR_IFACE = "org.bluez.GattCharacteristic1"


class BluezError(dbus.exceptions.DBusException):
    def __init__(self, name, message):
        super().__init__(message, name=name)


def failed(message):
    return BluezError("org.bluez.Error.Failed", message)


def byte_array(data):
    return dbus.Array([dbus.Byte(b) for b in data], signature="y")


class PropObject(dbus.service.Object):
    """An exported object with properties per interface, change signals and ObjectManager bookkeeping."""

    def __init__(self, sim, path):
        self.sim = sim
        self.path = path
        self.props = {}
        super().__init__(sim.bus, path)

    def interfaces(self):
        return {iface: dict(values) for iface, values in self.props.items()}

    def set_props(self, iface, **changes):
        changed = {}
        for name, value in changes.items():
            if self.props[iface].get(name) != value or name in ("RSSI", "Value", "ManufacturerData"):
                self.props[iface][name] = value
                changed[name] = value
        if changed:
            self.PropertiesChanged(iface, dbus.Dictionary(changed, signature="sv"), dbus.Array([], signature="s"))

    def getall_hangs(self, iface):
        return False

    @dbus.service.method(PROPS_IFACE, in_signature="ss", out_signature="v")
    def Get(self, iface, name):
        if iface not in self.props or name not in self.props[iface]:
            raise BluezError("org.freedesktop.DBus.Error.InvalidArgs", f"No such property '{name}'")
        return self.props[iface][name]

    @dbus.service.method(PROPS_IFACE, in_signature="s", out_signature="a{sv}", async_callbacks=("ok", "err"))
    def GetAll(self, iface, ok, err):
        if iface not in self.props:
            err(BluezError("org.freedesktop.DBus.Error.InvalidArgs", f"No such interface '{iface}'"))
            return
        if self.getall_hangs(iface):
            return  # never answered
        ok(dbus.Dictionary(self.props[iface], signature="sv"))

    @dbus.service.method(PROPS_IFACE, in_signature="ssv", out_signature="")
    def Set(self, iface, name, value):
        raise BluezError("org.bluez.Error.NotSupported", "Property is read-only")

    @dbus.service.signal(PROPS_IFACE, signature="sa{sv}as")
    def PropertiesChanged(self, iface, changed, invalidated):
        pass


class Root(dbus.service.Object):
    """The object manager at "/", as bluetoothd has it."""

    def __init__(self, sim):
        self.sim = sim
        super().__init__(sim.bus, "/")

    @dbus.service.method(OM_IFACE, in_signature="", out_signature="a{oa{sa{sv}}}")
    def GetManagedObjects(self):
        return dbus.Dictionary({dbus.ObjectPath(o.path): o.interfaces() for o in self.sim.objects()},
                               signature="oa{sa{sv}}")

    @dbus.service.signal(OM_IFACE, signature="oa{sa{sv}}")
    def InterfacesAdded(self, path, interfaces):
        pass

    @dbus.service.signal(OM_IFACE, signature="oas")
    def InterfacesRemoved(self, path, interfaces):
        pass


class Adapter(PropObject):
    def __init__(self, sim, name, address):
        super().__init__(sim, f"/org/bluez/{name}")
        self.name = name
        self.window = 0
        self.discovering_clients = set()
        self.devices = {}  # address -> DeviceObject
        self.epoch = 0  # bumped when a window ends, so advertisements scheduled for it are dropped
        self.stats = {"start_discovery": 0, "stop_discovery": 0, "set_filter": 0, "last_filter": {},
                      "advertisements": 0}
        self.filters = {}  # client -> its discovery filter, as bluetoothd keeps one per client
        self.props[ADAPTER_IFACE] = {
            "Address": dbus.String(address), "AddressType": dbus.String("public"), "Name": dbus.String(name),
            "Alias": dbus.String(name), "Class": dbus.UInt32(0), "Powered": dbus.Boolean(True),
            "Discoverable": dbus.Boolean(False), "Pairable": dbus.Boolean(True),
            "Discovering": dbus.Boolean(False), "UUIDs": dbus.Array([], signature="s"),
            "Modalias": dbus.String("usb:v1D6Bp0246d0542"),
        }

    # --- discovery ---------------------------------------------------------------------------------
    @dbus.service.method(ADAPTER_IFACE, in_signature="a{sv}", out_signature="", sender_keyword="sender")
    def SetDiscoveryFilter(self, filt, sender=None):
        self.stats["set_filter"] += 1
        allowed = {"UUIDs", "RSSI", "Pathloss", "Transport", "DuplicateData", "Discoverable", "Pattern"}
        for key in filt:
            if key not in allowed:
                raise BluezError("org.bluez.Error.InvalidArguments", "Invalid arguments in method call")
        transport = filt.get("Transport", "auto")
        if transport not in ("auto", "le", "bredr"):
            raise BluezError("org.bluez.Error.InvalidArguments", "Invalid arguments in method call")
        if filt:
            self.filters[sender] = {str(k): v for k, v in filt.items()}
        else:
            self.filters.pop(sender, None)  # an empty filter clears the client's filter
        self.stats["last_filter"] = {str(k): (bool(v) if isinstance(v, dbus.Boolean) else
                                              [str(u) for u in v] if isinstance(v, dbus.Array) else
                                              int(v) if isinstance(v, (dbus.Int16, dbus.UInt16)) else str(v))
                                     for k, v in filt.items()}

    def duplicate_data(self):
        """bluetoothd reports every advertisement of a known device when any client that discovers now
        asked for DuplicateData; otherwise only what changed."""
        return any(bool(self.filters.get(c, {}).get("DuplicateData", False)) for c in self.discovering_clients)

    @dbus.service.method(ADAPTER_IFACE, in_signature="", out_signature="as")
    def GetDiscoveryFilters(self):
        return ["UUIDs", "RSSI", "Pathloss", "Transport", "DuplicateData", "Discoverable", "Pattern"]

    @dbus.service.method(ADAPTER_IFACE, in_signature="", out_signature="", sender_keyword="sender")
    def StartDiscovery(self, sender=None):
        self.stats["start_discovery"] += 1
        fault = self.sim.adapter_faults.get("start_discovery_error")
        if fault:
            raise BluezError(fault.get("error", "org.bluez.Error.Failed"), fault.get("message", "Operation failed"))
        if sender in self.discovering_clients:
            raise BluezError("org.bluez.Error.InProgress", "Operation already in progress")
        self.discovering_clients.add(sender)
        if len(self.discovering_clients) == 1:
            self.window += 1
            self.set_props(ADAPTER_IFACE, Discovering=dbus.Boolean(True))
            self.begin_window()

    @dbus.service.method(ADAPTER_IFACE, in_signature="", out_signature="", sender_keyword="sender",
                         async_callbacks=("ok", "err"))
    def StopDiscovery(self, ok, err, sender=None):
        self.stats["stop_discovery"] += 1
        if self.sim.adapter_faults.get("stop_discovery_hang"):
            return
        if sender not in self.discovering_clients:
            err(failed("No discovery started"))
            return
        self.discovering_clients.discard(sender)
        self.filters.pop(sender, None)  # a client's filter ends with its discovery
        if not self.discovering_clients:
            self.end_window()
        ok()

    def client_vanished(self, name):
        """bluetoothd ends the discovery session of a client that leaves the bus."""
        self.filters.pop(name, None)
        if name in self.discovering_clients:
            self.discovering_clients.discard(name)
            if not self.discovering_clients:
                self.end_window()

    def begin_window(self):
        for dev in self.sim.devices:
            if dev.departed or dev.heard_in_window > self.window:
                continue
            silent = dev.faults.silent_from_window
            if silent is not None and self.window >= silent:
                continue  # still known to the adapter, but no longer advertising
            GLib.timeout_add(max(0, dev.advertise_delay_ms), self._heard, dev, self.epoch)

    def end_window(self):
        self.epoch += 1
        self.set_props(ADAPTER_IFACE, Discovering=dbus.Boolean(False))
        # bluetoothd forgets the signal strength of the devices it found once discovery ends; the
        # first advertisement of the next discovery announces it again.
        for obj in self.devices.values():
            if obj.props[DEVICE_IFACE].pop("RSSI", None) is not None:
                obj.PropertiesChanged(DEVICE_IFACE, dbus.Dictionary({}, signature="sv"),
                                      dbus.Array(["RSSI"], signature="s"))

    def _heard(self, dev, epoch):
        if epoch != self.epoch or not self.discovering_clients or dev.departed:
            return False
        if not dev.is_advertising():
            known = self.devices.get(dev.address)
            if known is not None and dev.forget_when_silent and not known.connected:
                del self.devices[dev.address]
                self.sim.unexport(known)
            GLib.timeout_add(max(1, dev.advertise_interval_ms), self._heard, dev, epoch)
            return False
        self.stats["advertisements"] += 1
        obj = self.devices.get(dev.address)
        if obj is None:
            obj = DeviceObject(self.sim, self, dev)
            self.devices[dev.address] = obj
            self.sim.root.InterfacesAdded(dbus.ObjectPath(obj.path), obj.interfaces())
            if dev.faults.leave_after_ms is not None:
                GLib.timeout_add(dev.faults.leave_after_ms, self._leave, dev)
        else:
            # An advertisement of a known device, as bluetoothd reports it: the signal strength when
            # it comes back (discovery had ended) or changed, the manufacturer data when it changed (a
            # device that changed its state), and with DuplicateData the data of every advertisement,
            # changed or not. Without DuplicateData a device that another client keeps discovering
            # sends nothing more.
            props = obj.props[DEVICE_IFACE]
            changes = {}
            if props.get("RSSI") != dev.rssi:
                changes["RSSI"] = dbus.Int16(dev.rssi)
            data = manufacturer_data_property(dev)
            if data is not None and (self.duplicate_data() or props.get("ManufacturerData") != data):
                changes["ManufacturerData"] = data
            if changes:
                obj.set_props(DEVICE_IFACE, **changes)
        # The device goes on advertising for as long as the adapter listens.
        GLib.timeout_add(max(1, dev.advertise_interval_ms), self._heard, dev, epoch)
        return False

    def _leave(self, dev):
        dev.departed = True
        obj = self.devices.pop(dev.address, None)
        if obj is not None:
            obj.drop_link()
            self.sim.unexport(obj)
        return False

    @dbus.service.method(ADAPTER_IFACE, in_signature="o", out_signature="")
    def RemoveDevice(self, path):
        for address, obj in list(self.devices.items()):
            if obj.path == path:
                obj.drop_link()
                del self.devices[address]
                self.sim.unexport(obj)
                return
        raise BluezError("org.bluez.Error.DoesNotExist", "Does Not Exist")


def manufacturer_data_property(dev):
    if not dev.manufacturer_data:
        return None
    return dbus.Dictionary(
        {dbus.UInt16(k): dbus.Array([dbus.Byte(b) for b in v], signature="y", variant_level=1)
         for k, v in dev.manufacturer_data.items()}, signature="qv")


class DeviceObject(PropObject):
    def __init__(self, sim, adapter, dev):
        super().__init__(sim, f"{adapter.path}/dev_{dev.address.replace(':', '_')}")
        self.adapter = adapter
        self.dev = dev
        self.gatt_objects = []
        self.hanging_connects = []
        self.hanging_calls = []  # replies we never send, kept so their callbacks stay alive
        dev.notifier = self._notify
        dev.link_dropper = lambda: self.drop_link("le-connection-abort-by-remote")
        props = {
            "Address": dbus.String(dev.address), "AddressType": dbus.String(dev.address_type),
            "Alias": dbus.String(dev.name or dev.address.replace(":", "-")),
            "Paired": dbus.Boolean(False), "Bonded": dbus.Boolean(False), "Trusted": dbus.Boolean(False),
            "Blocked": dbus.Boolean(False), "LegacyPairing": dbus.Boolean(False),
            "RSSI": dbus.Int16(dev.rssi), "Connected": dbus.Boolean(False),
            "UUIDs": dbus.Array(dev.advertised_uuids(), signature="s"),
            "Adapter": dbus.ObjectPath(adapter.path), "ServicesResolved": dbus.Boolean(False),
        }
        if dev.name is not None:
            props["Name"] = dbus.String(dev.name)
        if dev.manufacturer_data:
            props["ManufacturerData"] = manufacturer_data_property(dev)
        self.props[DEVICE_IFACE] = props

    @property
    def connected(self):
        return bool(self.props[DEVICE_IFACE]["Connected"])

    def getall_hangs(self, iface):
        if iface == DEVICE_IFACE and self.dev.faults.properties_hang:
            self.dev.stats["properties"] += 1
            return True
        if iface == DEVICE_IFACE:
            self.dev.stats["properties"] += 1
        return False

    @dbus.service.method(DEVICE_IFACE, in_signature="", out_signature="", async_callbacks=("ok", "err"))
    def Connect(self, ok, err):
        dev = self.dev
        dev.stats["connect"] += 1
        if self.connected:
            ok()
            return
        fires, dev.faults.connect_hang_count = Faults.take(dev.faults.connect_hang_count)
        if fires:
            self.hanging_connects.append((ok, err))
            return
        fires, dev.faults.connect_fail_count = Faults.take(dev.faults.connect_fail_count)
        if fires:
            error = BluezError(dev.faults.connect_fail_error, dev.faults.connect_fail_message)
            GLib.timeout_add(dev.faults.connect_delay_ms, lambda: (err(error), False)[1])
            return

        def up():
            if dev.departed:
                err(failed("Device disappeared"))
                return False
            self.set_props(DEVICE_IFACE, Connected=dbus.Boolean(True))
            dev.central = str(self.adapter.props[ADAPTER_IFACE]["Address"])
            dev.on_connect()
            ok()
            if not dev.faults.services_never_resolved:
                GLib.timeout_add(10, self._resolve_services)
            return False

        GLib.timeout_add(dev.faults.connect_delay_ms, up)

    def _resolve_services(self):
        if not self.connected or self.gatt_objects:
            return False
        handle = 0x10
        for service in self.dev.services:
            sobj = GattServiceObject(self.sim, f"{self.path}/service{handle:04x}", self, service)
            self.gatt_objects.append(sobj)
            self.sim.root.InterfacesAdded(dbus.ObjectPath(sobj.path), sobj.interfaces())
            handle += 1
            for char in service.characteristics:
                cobj = GattCharacteristicObject(self.sim, f"{sobj.path}/char{handle:04x}", sobj, char)
                self.gatt_objects.append(cobj)
                self.sim.root.InterfacesAdded(dbus.ObjectPath(cobj.path), cobj.interfaces())
                handle += 2
        self.set_props(DEVICE_IFACE, ServicesResolved=dbus.Boolean(True))
        return False

    @dbus.service.method(DEVICE_IFACE, in_signature="", out_signature="")
    def Disconnect(self):
        self.dev.stats["disconnect"] += 1
        self.drop_link()

    def drop_link(self, reason="le-connection-abort-by-local"):
        for _, err in self.hanging_connects:
            err(failed(reason))
        self.hanging_connects = []
        if not self.connected:
            return
        for obj in reversed(self.gatt_objects):
            self.sim.unexport(obj)
        self.gatt_objects = []
        self.set_props(DEVICE_IFACE, ServicesResolved=dbus.Boolean(False))
        self.set_props(DEVICE_IFACE, Connected=dbus.Boolean(False))
        self.dev.on_disconnect()
        self.dev.central = None

    @dbus.service.method(DEVICE_IFACE, in_signature="", out_signature="")
    def Pair(self):
        raise BluezError("org.bluez.Error.NotSupported", "Operation is not supported")

    @dbus.service.method(DEVICE_IFACE, in_signature="", out_signature="")
    def CancelPairing(self):
        raise BluezError("org.bluez.Error.DoesNotExist", "Does Not Exist")

    def _notify(self, char_uuid, value):
        for obj in self.gatt_objects:
            if isinstance(obj, GattCharacteristicObject) and obj.char.uuid == char_uuid:
                obj.char.value = value
                if obj.char.notifying:
                    obj.set_props(CHAR_IFACE, Value=byte_array(value))
                return


class GattServiceObject(PropObject):
    def __init__(self, sim, path, device, service):
        super().__init__(sim, path)
        self.device = device
        self.service = service
        self.props[SERVICE_IFACE] = {
            "UUID": dbus.String(service.uuid), "Device": dbus.ObjectPath(device.path),
            "Primary": dbus.Boolean(service.primary), "Includes": dbus.Array([], signature="o"),
        }


class GattCharacteristicObject(PropObject):
    def __init__(self, sim, path, service_obj, char):
        super().__init__(sim, path)
        self.service_obj = service_obj
        self.char = char
        char.notifying = False
        self.props[CHAR_IFACE] = {
            "UUID": dbus.String(char.uuid), "Service": dbus.ObjectPath(service_obj.path),
            "Value": byte_array(char.value), "Notifying": dbus.Boolean(False),
            "Flags": dbus.Array(char.flags, signature="s"),
        }

    @property
    def dev(self):
        return self.service_obj.device.dev

    def _check_link(self):
        if not self.service_obj.device.connected:
            raise failed("Not connected")

    @dbus.service.method(CHAR_IFACE, in_signature="a{sv}", out_signature="ay", async_callbacks=("ok", "err"))
    def ReadValue(self, options, ok, err):
        dev = self.dev
        dev.stats["read"] += 1
        try:
            self._check_link()
            if "read" not in self.char.flags:
                raise BluezError("org.bluez.Error.NotPermitted", "Read not permitted")
            if Faults.hits(dev.faults.read_hang, self.char.uuid):
                self.service_obj.device.hanging_calls.append((ok, err))
                return
            if dev.faults.read_fail and Faults.hits(dev.faults.read_fail[0], self.char.uuid):
                raise BluezError(dev.faults.read_fail[1], dev.faults.read_fail[2])
            value = dev.on_read(self.char, options)
        except DeviceError as e:
            error = BluezError(e.name, e.message)
            self._answer("read", lambda: err(error), err)
            return
        except dbus.exceptions.DBusException as e:
            err(e)
            return

        def done():
            self.props[CHAR_IFACE]["Value"] = byte_array(value)
            ok(byte_array(value))
        self._answer("read", done, err)

    @dbus.service.method(CHAR_IFACE, in_signature="aya{sv}", out_signature="", async_callbacks=("ok", "err"))
    def WriteValue(self, value, options, ok, err):
        dev = self.dev
        dev.stats["write"] += 1
        write_type = str(options.get("type", "request"))
        try:
            self._check_link()
            if write_type not in ("request", "command", "reliable"):
                raise BluezError("org.bluez.Error.InvalidArguments", "Invalid arguments in method call")
            needed = "write-without-response" if write_type == "command" else "write"
            if needed not in self.char.flags:
                raise BluezError("org.bluez.Error.NotPermitted", "Write not permitted")
            if write_type != "command" and Faults.hits(dev.faults.write_hang, self.char.uuid):
                self.service_obj.device.hanging_calls.append((ok, err))
                return
            dev.on_write(self.char, bytes(value), write_type, options)
        except DeviceError as e:
            error = BluezError(e.name, e.message)
            self._answer("write", lambda: err(error), err)
            return
        except dbus.exceptions.DBusException as e:
            err(e)
            return
        self._answer("write", ok, err)

    def _answer(self, op, send, err):
        """Sends an answer now or after the device's delay; a link lost meanwhile fails the call, as
        bluetoothd fails a request whose ATT channel went away."""
        dev = self.dev
        device_obj = self.service_obj.device

        def fire():
            if not device_obj.connected:
                err(failed("Operation failed"))
                return False
            send()
            dev.after_answer(self.char, op)
            return False

        delay = dev.answer_delay_ms(self.char, op)
        if delay > 0:
            GLib.timeout_add(delay, fire)
        else:
            fire()

    @dbus.service.method(CHAR_IFACE, in_signature="", out_signature="")
    def StartNotify(self):
        self._check_link()
        if "notify" not in self.char.flags and "indicate" not in self.char.flags:
            raise BluezError("org.bluez.Error.NotSupported", "Operation is not supported")
        if self.char.notifying:
            return
        self.char.notifying = True
        self.set_props(CHAR_IFACE, Notifying=dbus.Boolean(True))
        self.dev.on_start_notify(self.char)

    @dbus.service.method(CHAR_IFACE, in_signature="", out_signature="")
    def StopNotify(self):
        if not self.char.notifying:
            raise failed("No notify session started")
        self.char.notifying = False
        self.set_props(CHAR_IFACE, Notifying=dbus.Boolean(False))
