"""Device model of the BlueZ look-alike: what a simulated peripheral advertises, which GATT services it
offers, how it answers reads and writes, and which faults it injects.

Later device simulators (sensor, controller, bootloader, outlet) subclass SimDevice and override the
behaviour hooks (on_connect, on_read, on_write, on_start_notify); the D-Bus side never changes.
"""

import struct

HALVORA_COMPANY_ID = 0xFFFF


class ScenarioError(Exception):
    pass


def parse_hex(text):
    cleaned = "".join(ch for ch in str(text) if ch not in " :-_")
    try:
        return bytes.fromhex(cleaned)
    except ValueError as e:
        raise ScenarioError(f"not a hex byte string: {text!r}") from e


def parse_int(value, what):
    if isinstance(value, bool):
        raise ScenarioError(f"{what}: expected a number, got {value!r}")
    if isinstance(value, int):
        return value
    if isinstance(value, str):
        try:
            return int(value, 0)
        except ValueError:
            pass
    raise ScenarioError(f"{what}: expected a number, got {value!r}")


def normalize_address(text):
    parts = str(text).split(":")
    if len(parts) != 6 or any(len(p) != 2 for p in parts):
        raise ScenarioError(f"not a Bluetooth address: {text!r}")
    try:
        [int(p, 16) for p in parts]
    except ValueError as e:
        raise ScenarioError(f"not a Bluetooth address: {text!r}") from e
    return ":".join(p.upper() for p in parts)


def normalize_uuid(text):
    t = str(text).strip().lower()
    if len(t) == 4:  # 16-bit short form
        t = f"0000{t}-0000-1000-8000-00805f9b34fb"
    hexpart = t.replace("-", "")
    if len(hexpart) != 32 or any(c not in "0123456789abcdef" for c in hexpart):
        raise ScenarioError(f"not a UUID: {text!r}")
    return f"{hexpart[0:8]}-{hexpart[8:12]}-{hexpart[12:16]}-{hexpart[16:20]}-{hexpart[20:32]}"


def vendor_uuid(index):
    """The maker's 128-bit GATT identifiers: ASCII "JHalvora", a 16-bit big-endian index, six zeros."""
    raw = b"JHalvora" + struct.pack(">H", index) + bytes(6)
    return normalize_uuid(raw.hex())


# Advertisement payload of a Halvora device, built from its readable fields. This encoder is written
# apart from the program's decoder on purpose, so tests never check the decoder with itself.
ADVERT_FIELDS = {
    "serial", "firmware_major", "firmware_minor", "firmware_patch", "battery", "air_temp", "humidity",
    "vpd", "co2", "word_13", "byte_15", "byte_16", "region", "low_nibble_17", "interval", "substrate",
    "pair_status", "network", "high_nibble_20", "point_count", "length", "byte_23", "hundredths_23",
    "hundredths_25", "tail",
}


def build_advert(fields):
    unknown = set(fields) - ADVERT_FIELDS
    if unknown:
        raise ScenarioError(f"unknown advert fields: {sorted(unknown)}")

    def num(name, default=0, bits=8):
        v = parse_int(fields.get(name, default), name)
        if not 0 <= v < (1 << bits):
            raise ScenarioError(f"advert field {name} out of range: {v}")
        return v

    # Any length is allowed, also the invalid ones: they exercise the refusal paths.
    length = num("length", 23, 16)
    out = bytearray(27)
    struct.pack_into("<I", out, 0, num("serial", 0, 32))
    out[4] = num("firmware_major", 1)
    out[5] = (num("firmware_patch", 0, 4) << 4) | num("firmware_minor", 0, 4)
    out[6] = num("battery", 100)
    out[7] = num("air_temp", 20)
    out[8] = num("humidity", 50)
    vpd_milli = round(float(fields.get("vpd", 0.0)) * 1000)
    if not 0 <= vpd_milli <= 0xFFFF:
        raise ScenarioError(f"advert field vpd out of range: {fields.get('vpd')}")
    struct.pack_into("<H", out, 9, vpd_milli)
    struct.pack_into("<H", out, 11, num("co2", 400, 16))
    struct.pack_into("<H", out, 13, num("word_13", 0, 16))
    out[15] = num("byte_15")
    out[16] = num("byte_16")
    out[17] = (num("region", 0, 4) << 4) | num("low_nibble_17", 0, 4)
    out[18] = num("interval", 15)
    out[19] = (num("substrate", 0, 4) << 4) | num("pair_status", 0, 4)
    out[20] = (num("high_nibble_20", 0, 4) << 4) | num("network", 0, 4)
    struct.pack_into("<H", out, 21, num("point_count", 0, 16))

    def hundredths(name):
        v = fields.get(name)
        if v is None:
            return 0xFFFF
        h = round(float(v) * 100)
        if not 0 <= h < 0xFFFF:
            raise ScenarioError(f"advert field {name} out of range: {v}")
        return h

    if length == 24:
        out[23] = num("byte_23")
    else:
        struct.pack_into("<H", out, 23, hundredths("hundredths_23"))
        struct.pack_into("<H", out, 25, hundredths("hundredths_25"))
    payload = bytes(out)
    if length <= 27:
        return payload[:length]
    tail = parse_hex(fields.get("tail", "")) if "tail" in fields else b""
    return (payload + tail + bytes(length))[:length]


class Characteristic:
    def __init__(self, uuid, flags, value=b""):
        self.uuid = normalize_uuid(uuid)
        self.flags = list(flags)
        self.value = bytes(value)
        self.notifying = False


class Service:
    def __init__(self, uuid, characteristics, primary=True):
        self.uuid = normalize_uuid(uuid)
        self.characteristics = characteristics
        self.primary = primary


class Faults:
    """Injected misbehaviour. Counts say how many calls misbehave; -1 means every call."""

    KEYS = {"connect_fail", "connect_hang", "connect_delay_ms", "services_never_resolved", "read_hang",
            "write_hang", "read_fail", "properties_hang", "leave_after_ms", "silent_from_window"}

    def __init__(self, spec=None):
        spec = spec or {}
        unknown = set(spec) - self.KEYS
        if unknown:
            raise ScenarioError(f"unknown faults: {sorted(unknown)}")
        cf = spec.get("connect_fail")
        self.connect_fail_count = parse_int(cf.get("count", -1), "connect_fail.count") if cf else 0
        self.connect_fail_error = (cf or {}).get("error", "org.bluez.Error.Failed")
        self.connect_fail_message = (cf or {}).get("message", "le-connection-abort-by-remote")
        ch = spec.get("connect_hang")
        self.connect_hang_count = parse_int(ch.get("count", -1), "connect_hang.count") if ch else 0
        self.connect_delay_ms = parse_int(spec.get("connect_delay_ms", 0), "connect_delay_ms")
        self.services_never_resolved = bool(spec.get("services_never_resolved", False))
        self.read_hang = self._uuid_set(spec.get("read_hang"))
        self.write_hang = self._uuid_set(spec.get("write_hang"))
        rf = spec.get("read_fail")
        self.read_fail = None
        if rf:
            self.read_fail = (self._uuid_set(rf.get("uuids", True)), rf.get("error", "org.bluez.Error.Failed"),
                              rf.get("message", "Operation failed"))
        self.properties_hang = bool(spec.get("properties_hang", False))
        la = spec.get("leave_after_ms")
        self.leave_after_ms = None if la is None else parse_int(la, "leave_after_ms")
        sw = spec.get("silent_from_window")
        self.silent_from_window = None if sw is None else parse_int(sw, "silent_from_window")

    @staticmethod
    def _uuid_set(value):
        if value is None or value is False:
            return set()
        if value is True:
            return {"*"}
        return {normalize_uuid(u) for u in value}

    @staticmethod
    def hits(uuid_set, uuid):
        return "*" in uuid_set or uuid in uuid_set

    @staticmethod
    def take(count_attr_value):
        """Returns (fires, new_count) for a countdown fault."""
        if count_attr_value == 0:
            return False, 0
        if count_attr_value < 0:
            return True, count_attr_value
        return True, count_attr_value - 1


class SimDevice:
    """One simulated peripheral. Subclasses override the hooks to model a real device's GATT protocol."""

    kind = "generic"
    # Scenario keys of a subclass beyond the common ones.
    extra_keys = set()

    def __init__(self, spec):
        known = {"kind", "address", "name", "rssi", "heard_in_window", "advertise_delay_ms", "advertise_interval_ms",
                 "manufacturer_data", "advert", "services", "faults", "address_type"} | self.extra_keys
        unknown = set(spec) - known
        if unknown:
            raise ScenarioError(f"unknown device keys: {sorted(unknown)}")
        if "address" not in spec:
            raise ScenarioError("a device needs an address")
        self.address = normalize_address(spec["address"])
        self.name = spec.get("name")
        self.rssi = parse_int(spec.get("rssi", -60), "rssi")
        self.heard_in_window = parse_int(spec.get("heard_in_window", 1), "heard_in_window")
        self.advertise_delay_ms = parse_int(spec.get("advertise_delay_ms", 20), "advertise_delay_ms")
        self.advertise_interval_ms = parse_int(spec.get("advertise_interval_ms", 100), "advertise_interval_ms")
        self.address_type = spec.get("address_type", "public")
        self.manufacturer_data = {}
        for company, data in (spec.get("manufacturer_data") or {}).items():
            self.manufacturer_data[parse_int(company, "manufacturer_data key")] = parse_hex(data)
        if "advert" in spec:
            self.manufacturer_data[HALVORA_COMPANY_ID] = build_advert(spec["advert"])
        self.services = []
        for s in spec.get("services", []):
            chars = [Characteristic(c["uuid"], c.get("flags", ["read"]), parse_hex(c.get("value", "")))
                     for c in s.get("characteristics", [])]
            self.services.append(Service(s["uuid"], chars, s.get("primary", True)))
        self.faults = Faults(spec.get("faults"))
        self.stats = {"connect": 0, "disconnect": 0, "read": 0, "write": 0, "properties": 0}
        self.departed = False  # left the air for good (the leave fault)
        # set by the D-Bus side so hooks can push notifications and drop the link
        self.notifier = None
        self.link_dropper = None
        # address of the adapter (the central) on the current link; None while not connected
        self.central = None

    # --- behaviour hooks -------------------------------------------------------------------------
    def on_connect(self):
        """Called when a link comes up, before services are resolved."""

    def on_disconnect(self):
        """Called when the link goes down."""

    def on_read(self, char, options):
        """Returns the bytes a read of `char` gives."""
        return char.value

    def on_write(self, char, value, write_type, options):
        """Handles a write; the default stores the value. Raise DeviceError to answer with an error."""
        char.value = bytes(value)

    def on_start_notify(self, char):
        """Called when the central subscribes to `char`."""

    def answer_delay_ms(self, char, op):
        """How long the answer to a read ("read") or write ("write") of `char` takes; 0 is at once."""
        return 0

    def after_answer(self, char, op):
        """Called once a read or write of `char` has been answered (for faults such as a link drop)."""

    def device_state(self):
        """The device's own state as a JSON-able object (the control interface's DeviceState)."""
        return {}

    def is_advertising(self):
        """Whether the device advertises now (a device that has left for a while answers False)."""
        return True

    # A device that went silent is dropped from the adapter's list at its next advertising slot (as
    # bluetoothd drops temporary devices it no longer hears).
    forget_when_silent = False

    def advertised_uuids(self):
        """The service UUIDs the device lists while it advertises."""
        return [s.uuid for s in self.services]

    # Further devices that a device brings along (a sensor's bootloader, at its own address).
    companions = ()

    def set_device_state(self, changes):
        """Changes the device's state (the control interface's SetDeviceState); raise ScenarioError."""
        raise ScenarioError(f"a {self.kind} device has no state to set")

    def drop_link(self):
        """The device ends the link (as when it resets or walks out of range for a moment)."""
        if self.link_dropper is not None:
            self.link_dropper()

    def notify(self, char_uuid, value):
        """Sends a notification on one of this device's characteristics (when subscribed)."""
        if self.notifier is not None:
            self.notifier(normalize_uuid(char_uuid), bytes(value))

    def find_characteristic(self, uuid):
        uuid = normalize_uuid(uuid)
        for s in self.services:
            for c in s.characteristics:
                if c.uuid == uuid:
                    return c
        return None


class DeviceError(Exception):
    """Raised by a hook to answer the central with a BlueZ error."""

    def __init__(self, name, message):
        super().__init__(message)
        self.name = name
        self.message = message


# Later issues register their device kinds here ("sensor", "controller", ...).
DEVICE_KINDS = {"generic": SimDevice}


def make_device(spec):
    kind = spec.get("kind", "generic")
    cls = DEVICE_KINDS.get(kind)
    if cls is None:
        raise ScenarioError(f"unknown device kind {kind!r}; known: {sorted(DEVICE_KINDS)}")
    return cls(spec)


def load_scenario(doc):
    if not isinstance(doc, dict):
        raise ScenarioError("a scenario is a JSON object")
    unknown = set(doc) - {"adapters", "devices", "description"}
    if unknown:
        raise ScenarioError(f"unknown scenario keys: {sorted(unknown)}")
    adapters = doc.get("adapters", [{"name": "hci0", "address": "00:1A:7D:DA:71:10"}])
    for a in adapters:
        a["address"] = normalize_address(a.get("address", "00:1A:7D:DA:71:10"))
        a.setdefault("name", "hci0")
    devices = [make_device(d) for d in doc.get("devices", [])]
    devices += [c for d in list(devices) for c in d.companions]
    seen = set()
    for d in devices:
        if d.address in seen:
            raise ScenarioError(f"address {d.address} appears twice")
        seen.add(d.address)
    return adapters, devices
