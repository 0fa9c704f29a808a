"""The sensor's firmware update through its Silicon Labs bootloader, for the simulated sensor (sensor.py):
the reboot command of the application firmware, the bootloader that then advertises update mode at
another address (the OTA service or an update-mode name, no maker data), takes begin, data and end
through the OTA service, checks the image (ota_images.py) and applies it, after which the sensor
comes back advertising the new version, or stays in the bootloader, or never comes back. Written
from the protocol description alone.

Sensor scenario key "bootloader" (also settable with SetDeviceState {"bootloader": {...}}):
  address          where the bootloader appears (default: the sensor's address with 0x80 flipped in
                   the last byte)
  advertise        "service" (default: the OTA service UUID, no name) or "name" (the name only)
  name             the bootloader's local name (default "AppLoader OTA" when advertising by name)
  rssi             the bootloader's signal strength (default the sensor's)
  reboot_delay_ms  from the reboot command to the bootloader's first advertisement (default 300)
  apply_ms         from the end command to the outcome (default 300)
  after            "returns" (default), "stays" (in the bootloader) or "never" (not heard again)
  new_version      "1.2.3": the version the sensor returns with (default: the image's own)
  begin_fail       the next n begin commands fail
  data_fail        {"at": k, "count": n}: the k-th data write after a begin fails, n times
  end_fail         the next n end commands fail
  return_after_ms  without an applied image, the bootloader gives up this long after its last link
                   ended (or after it appeared) and the application runs again with its old version
Neighbours already in update mode are devices of kind "sensor_bootloader" with `advertise`, `name`.
Times are multiplied by the simulator's --time-scale.
"""

import hashlib
import time

from gi.repository import GLib

from device_model import (DEVICE_KINDS, HALVORA_COMPANY_ID, Characteristic, DeviceError, ScenarioError, Service,
                          SimDevice, build_advert, normalize_address, parse_int)
import ota_images
import sensor_history

SILABS_OTA_SERVICE = "1d14d6ee-fd63-4fa1-bfa4-8f47b42119f0"
SILABS_OTA_CONTROL = "f7bf3564-fb6d-4e53-88a4-5e37e0326063"
SILABS_OTA_DATA = "984227f3-34fc-4045-a5d0-2c581f81a153"

KEYS = {"address", "advertise", "name", "rssi", "reboot_delay_ms", "apply_ms", "after", "new_version", "begin_fail",
        "data_fail", "end_fail", "return_after_ms"}


def scaled_ms(ms):
    return max(0, int(ms * sensor_history.time_scale))


def failed():
    return DeviceError("org.bluez.Error.Failed", "Operation failed")


class BootloaderDevice(SimDevice):
    """The AppLoader: the OTA service only. A neighbour of its own, or the update mode of a sensor."""

    kind = "sensor_bootloader"
    extra_keys = {"advertise"}

    def __init__(self, spec, owner=None):
        spec = dict(spec)
        advertise = spec.pop("advertise", "service")
        if advertise not in ("service", "name"):
            raise ScenarioError("bootloader advertise: 'service' or 'name'")
        if advertise == "name":
            spec.setdefault("name", "AppLoader OTA")
        spec["services"] = [{"uuid": SILABS_OTA_SERVICE, "characteristics": [
            {"uuid": SILABS_OTA_CONTROL, "flags": ["write"]},
            {"uuid": SILABS_OTA_DATA, "flags": ["write", "write-without-response"]}]}]
        super().__init__(spec)
        self.advertise = advertise
        self.owner = owner
        self.received = bytearray()
        self.begun = False
        self.data_writes = 0
        self.data_times = [None, None]  # first and last data write since the last begin
        self.stats.update({"begins": 0, "ends": 0, "data": 0, "failed_writes": 0})

    def advertised_uuids(self):
        return [SILABS_OTA_SERVICE] if self.advertise == "service" else []

    def is_advertising(self):
        if self.central is not None:
            return False
        return self.owner is None or self.owner.mode == "bootloader"

    @property
    def forget_when_silent(self):
        return not self.is_advertising() and self.central is None

    def on_disconnect(self):
        if self.owner is not None:
            self.owner.bootloader_idle()

    def on_write(self, char, value, write_type, options):
        if char.uuid == SILABS_OTA_CONTROL:
            self._control(bytes(value))
        elif char.uuid == SILABS_OTA_DATA:
            self._data(bytes(value))
        else:
            super().on_write(char, value, write_type, options)

    def _script(self, name):
        """Counts down a failure script of the owner; True when this call fails."""
        if self.owner is None:
            return False
        left = self.owner.scripts.get(name, 0)
        if left > 0:
            self.owner.scripts[name] = left - 1
            self.stats["failed_writes"] += 1
            return True
        return False

    def _control(self, value):
        if value == b"\x00":
            if self._script("begin_fail"):
                raise failed()
            self.stats["begins"] += 1
            self.begun = True
            self.received = bytearray()
            self.data_writes = 0
            self.data_times = [None, None]
        elif value == b"\x03":
            if self._script("end_fail"):
                raise failed()
            self.stats["ends"] += 1
            image = bytes(self.received) if self.begun else b""
            self.begun = False
            if self.owner is not None:
                self.owner.image_received(image)
            GLib.idle_add(lambda: (self.drop_link(), False)[1], priority=GLib.PRIORITY_HIGH)  # resets to apply
        else:
            raise DeviceError("org.bluez.Error.InvalidArguments", "Invalid Length")

    def _data(self, value):
        if not self.begun:
            raise failed()
        self.data_writes += 1
        df = self.owner.scripts.get("data_fail") if self.owner else None
        if df and df["count"] > 0 and self.data_writes == df["at"]:
            df["count"] -= 1
            self.stats["failed_writes"] += 1
            raise failed()
        self.stats["data"] += 1
        self.received += value
        now = time.monotonic()
        self.data_times = [self.data_times[0] if self.data_times[0] is not None else now, now]

    def device_state(self):
        return {"connected": self.central is not None, "advertising": self.is_advertising(),
                "received": len(self.received), "received_sha256": hashlib.sha256(bytes(self.received)).hexdigest(),
                "begins": self.stats["begins"], "ends": self.stats["ends"], "data": self.stats["data"],
                "failed_writes": self.stats["failed_writes"],
                "data_phase": {"chunks": self.data_writes,
                               "seconds": (self.data_times[1] - self.data_times[0])
                               if self.data_times[0] is not None else 0.0}}


class SensorFirmware:
    """The application firmware's side of the update and the sensor's bootloader companion."""

    def __init__(self, sensor, spec, advert):
        self.sensor = sensor
        self.advert_fields = dict(advert or {})
        self.mode = "app"  # app, rebooting, bootloader, applying, gone
        self.scripts = {}
        self.reboot_delay_ms = 300
        self.apply_ms = 300
        self.after = "returns"
        self.new_version = None
        self.return_after_ms = None
        self._idle_generation = 0
        self.reboots = 0
        self.images = []  # {length, sha256, intact, version} per end command
        self.version = self._advert_version()
        spec = dict(spec or {})
        unknown = set(spec) - KEYS
        if unknown:
            raise ScenarioError(f"unknown bootloader keys: {sorted(unknown)}")
        last = int(sensor.address[-2:], 16) ^ 0x80
        address = normalize_address(spec.get("address", sensor.address[:-2] + f"{last:02X}"))
        boot_spec = {"address": address, "advertise": spec.get("advertise", "service"),
                     "rssi": spec.get("rssi", sensor.rssi)}
        if "name" in spec:
            boot_spec["name"] = spec["name"]
        self.bootloader = BootloaderDevice(boot_spec, owner=self)
        self.configure(spec)

    def _advert_version(self):
        f = self.advert_fields
        return (parse_int(f.get("firmware_major", 1), "firmware_major"),
                parse_int(f.get("firmware_minor", 0), "firmware_minor"),
                parse_int(f.get("firmware_patch", 0), "firmware_patch"))

    def configure(self, spec):
        unknown = set(spec) - KEYS
        if unknown:
            raise ScenarioError(f"unknown bootloader keys: {sorted(unknown)}")
        if "reboot_delay_ms" in spec:
            self.reboot_delay_ms = parse_int(spec["reboot_delay_ms"], "reboot_delay_ms")
        if "apply_ms" in spec:
            self.apply_ms = parse_int(spec["apply_ms"], "apply_ms")
        if "after" in spec:
            if spec["after"] not in ("returns", "stays", "never"):
                raise ScenarioError("bootloader after: 'returns', 'stays' or 'never'")
            self.after = spec["after"]
        if "new_version" in spec:
            v = spec["new_version"]
            self.new_version = None if v is None else tuple(int(x) for x in str(v).split("."))
        if "return_after_ms" in spec:
            v = spec["return_after_ms"]
            self.return_after_ms = None if v is None else parse_int(v, "return_after_ms")
        for name in ("begin_fail", "end_fail"):
            if name in spec:
                self.scripts[name] = parse_int(spec[name], name)
        if "data_fail" in spec:
            df = spec["data_fail"] or {}
            self.scripts["data_fail"] = {"at": parse_int(df.get("at", 1), "data_fail.at"),
                                         "count": parse_int(df.get("count", 1), "data_fail.count")}

    # --- application mode ----------------------------------------------------------------------------
    def app_advertising(self):
        return self.mode == "app" and self.sensor.central is None

    def app_control(self, value):
        """A write to the OTA control characteristic while the application runs."""
        if value != b"\x00":
            raise DeviceError("org.bluez.Error.InvalidArguments", "Invalid Length")
        self.reboots += 1
        self.mode = "rebooting"
        GLib.idle_add(lambda: (self.sensor.drop_link(), False)[1], priority=GLib.PRIORITY_HIGH)

        def in_bootloader():
            if self.mode == "rebooting":
                self.mode = "bootloader"
                self.bootloader_idle()
            return False
        GLib.timeout_add(scaled_ms(self.reboot_delay_ms), in_bootloader)

    # --- bootloader ----------------------------------------------------------------------------------
    def bootloader_idle(self):
        """The bootloader has no link: it starts its give-up time, when it has one."""
        if self.return_after_ms is None or self.mode != "bootloader":
            return
        self._idle_generation += 1
        generation = self._idle_generation

        def give_up():
            if (generation == self._idle_generation and self.mode == "bootloader"
                    and self.bootloader.central is None):
                self.mode = "app"
            return False
        GLib.timeout_add(scaled_ms(self.return_after_ms), give_up)

    def image_received(self, image):
        intact = ota_images.image_intact(image)
        version = self.new_version or ota_images.image_version(image) or self.version
        self.images.append({"length": len(image), "sha256": hashlib.sha256(image).hexdigest(), "intact": intact,
                            "version": ".".join(str(x) for x in version)})
        self.mode = "applying"

        def applied():
            if self.mode != "applying":
                return False
            if not intact or self.after == "stays":
                self.mode = "bootloader"
            elif self.after == "never":
                self.mode = "gone"
            else:
                self.version = tuple(version)
                fields = dict(self.advert_fields)
                fields.update(firmware_major=self.version[0], firmware_minor=self.version[1],
                              firmware_patch=self.version[2])
                self.advert_fields = fields
                self.sensor.manufacturer_data[HALVORA_COMPANY_ID] = build_advert(fields)
                self.mode = "app"
            return False
        GLib.timeout_add(scaled_ms(self.apply_ms), applied)

    def state(self):
        return {"mode": self.mode, "version": ".".join(str(x) for x in self.version), "reboots": self.reboots,
                "images": list(self.images), "bootloader_address": self.bootloader.address,
                "bootloader": self.bootloader.device_state()}

    @staticmethod
    def app_services():
        """What the application firmware offers of the OTA service: the control characteristic."""
        return Service(SILABS_OTA_SERVICE, [Characteristic(SILABS_OTA_CONTROL, ["write"])])


DEVICE_KINDS["sensor_bootloader"] = BootloaderDevice
