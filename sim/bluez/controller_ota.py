"""The Qel controller's firmware update over BLE, for the simulated controller (controller.py): the OTA
control characteristic (vendor index 0x0008: BEGIN, END, ABORT and their acknowledgements, data
acknowledgements) and the OTA data characteristic (0x0006: offset and chunk), the OTA bank, the
exclusive OTA mode with its stall time-out, and scripted faults. Written from the protocol description
alone (Python's struct and zlib; signatures with python3-cryptography, ota_images.py).

Scenario key "ota" of a controller (also settable with SetDeviceState {"ota": {...}}):
  absent            true: the firmware has no OTA characteristics
  erase_ms          how long the bank erase takes before BEGIN is acknowledged (default 50)
  erase_never       true: BEGIN is never acknowledged
  end_status        a status number answered to END instead of the checks' result
  endless_err_offset  true: every data acknowledgement is ERR_OFFSET with offset 0
  rewind_at_acks    [n, ...]: the n-th data acknowledgement is ERR_OFFSET with offset 0, and the
                    controller takes the image again from its start
  drops             {"after_chunks": [k, ...], "every": k, "count": n, "in_ack_wait": [n, ...]}: the
                    controller drops the link after the k-th data chunk it received (counted over the
                    whole session), after every k-th up to n times, or instead of sending its n-th data
                    acknowledgement
  stall_timeout_ms  silence after which exclusive mode ends by itself (default 180000)
Times are multiplied by the simulator's --time-scale.
"""

import hashlib
import struct
import time
import zlib

from gi.repository import GLib

from device_model import Characteristic, DeviceError, ScenarioError, Service, parse_int, vendor_uuid
import ota_images
import sensor_history

OTA_DATA = vendor_uuid(0x0006)
OTA_CONTROL = vendor_uuid(0x0008)
BANK_BYTES = 1572864
ACK_EVERY = 8

OK, ERR_STATE, ERR_SIZE, ERR_OFFSET, ERR_CRC, ERR_INCOMPLETE, ERR_ARG, ERR_SIGNATURE = 0, 1, 2, 4, 5, 6, 7, 9

KEYS = {"absent", "erase_ms", "erase_never", "end_status", "endless_err_offset", "drops", "stall_timeout_ms",
        "rewind_at_acks", "clear_log"}


def scaled_ms(ms):
    return max(0, int(ms * sensor_history.time_scale))


class ControllerOta:
    def __init__(self, device, spec):
        self.device = device
        self.absent = False
        self.erase_ms = 50
        self.erase_never = False
        self.end_status = None
        self.endless_err_offset = False
        self.rewind_at_acks = set()
        self.drops = {"after_chunks": set(), "every": 0, "count": 0, "in_ack_wait": set()}
        self.stall_timeout_ms = 180000
        self.mode = "idle"  # idle, erasing, exclusive, staged
        self.bank = bytearray()
        self.staged = None
        self.image_id = None
        self.length = 0
        self.expected = 0
        self.last_activity = time.monotonic()
        self._stall_timer = None
        self.data_phase = {"chunks": 0, "first": None, "last": None}  # of the session since BEGIN
        self._clear_log()
        self._reset_link()
        self.configure(spec or {})

    def _clear_log(self):
        self.counters = {"begins": 0, "ends": 0, "aborts": 0, "stall_exits": 0, "chunks": 0, "mismatched_chunks": 0,
                         "acks": 0, "err_offsets": 0, "drops": 0, "refused": 0}
        self.acks = []         # data acknowledgements sent: [status, offset]
        self.end_results = []  # statuses answered to END
        self.drops_done = 0

    def _reset_link(self):
        self.link_chunks = 0
        self.mismatch = False

    def configure(self, spec):
        unknown = set(spec) - KEYS
        if unknown:
            raise ScenarioError(f"unknown ota keys: {sorted(unknown)}")
        if spec.get("clear_log"):
            self._clear_log()
        if "absent" in spec:
            self.absent = bool(spec["absent"])
        if "erase_ms" in spec:
            self.erase_ms = parse_int(spec["erase_ms"], "ota.erase_ms")
        if "erase_never" in spec:
            self.erase_never = bool(spec["erase_never"])
        if "end_status" in spec:
            self.end_status = None if spec["end_status"] is None else parse_int(spec["end_status"], "ota.end_status")
        if "endless_err_offset" in spec:
            self.endless_err_offset = bool(spec["endless_err_offset"])
        if "rewind_at_acks" in spec:
            self.rewind_at_acks = {parse_int(k, "rewind_at_acks") for k in spec["rewind_at_acks"] or []}
        if "drops" in spec:
            d = spec["drops"] or {}
            unknown = set(d) - {"after_chunks", "every", "count", "in_ack_wait"}
            if unknown:
                raise ScenarioError(f"unknown ota.drops keys: {sorted(unknown)}")
            self.drops = {"after_chunks": {parse_int(k, "after_chunks") for k in d.get("after_chunks", [])},
                          "every": parse_int(d.get("every", 0), "every"), "count": parse_int(d.get("count", 0), "count"),
                          "in_ack_wait": {parse_int(k, "in_ack_wait") for k in d.get("in_ack_wait", [])}}
            self.drops_done = 0
        if "stall_timeout_ms" in spec:
            self.stall_timeout_ms = parse_int(spec["stall_timeout_ms"], "ota.stall_timeout_ms")

    def services(self):
        """The characteristics to add to the vendor service (none when the firmware lacks them)."""
        if self.absent:
            return []
        return [Characteristic(OTA_CONTROL, ["write", "notify"]), Characteristic(OTA_DATA, ["write"])]

    def handles(self, char):
        return char.uuid in (OTA_CONTROL, OTA_DATA)

    def state(self):
        bank = bytes(self.bank[:self.expected])
        return {"mode": self.mode, "image_id": self.image_id, "length": self.length, "received": self.expected,
                "bank_sha256": hashlib.sha256(bank).hexdigest(),
                "staged_sha256": None if self.staged is None else hashlib.sha256(self.staged).hexdigest(),
                "staged_length": None if self.staged is None else len(self.staged),
                "ack_log": [list(a) for a in self.acks], "end_results": list(self.end_results),
                "data_phase": {"chunks": self.data_phase["chunks"],
                               "seconds": (self.data_phase["last"] - self.data_phase["first"])
                               if self.data_phase["first"] is not None else 0.0},
                **self.counters}

    # --- link --------------------------------------------------------------------------------------
    def on_connect(self):
        self._reset_link()

    def on_disconnect(self):
        self._reset_link()

    def _drop_soon(self):
        self.counters["drops"] += 1
        GLib.idle_add(lambda: (self.device.drop_link(), False)[1], priority=GLib.PRIORITY_HIGH)

    def _notify(self, value):
        GLib.idle_add(lambda: (self.device.notify(OTA_CONTROL, value), False)[1])

    # --- exclusive mode ----------------------------------------------------------------------------
    def _touch(self):
        self.last_activity = time.monotonic()
        if self._stall_timer is None and self.mode in ("erasing", "exclusive"):
            self._stall_timer = GLib.timeout_add(max(5, scaled_ms(self.stall_timeout_ms) // 20 or 5), self._check_stall)

    def _check_stall(self):
        if self.mode not in ("erasing", "exclusive"):
            self._stall_timer = None
            return False
        if (time.monotonic() - self.last_activity) * 1000 >= scaled_ms(self.stall_timeout_ms):
            self.mode = "idle"
            self.counters["stall_exits"] += 1
            self._stall_timer = None
            return False
        return True

    # --- writes ------------------------------------------------------------------------------------
    def on_write(self, char, value):
        if not self.device.authorized:
            self.counters["refused"] += 1
            self.device._refuse("command")
        if char.uuid == OTA_DATA:
            self._data(value)
        else:
            self._control(value)

    def _control(self, value):
        op = value[0] if value else None
        if op == 0x01:
            self._begin(value)
        elif op == 0x02:
            self._end(value)
        elif op == 0x03:
            self.counters["aborts"] += 1
            self.mode = "idle"
            self._notify(bytes([0x03, OK]))
        else:
            raise DeviceError("org.bluez.Error.InvalidArguments", "Invalid Length")

    def _begin(self, value):
        self.counters["begins"] += 1
        if len(value) != 10:
            self._notify(bytes([0x01, ERR_ARG]))
            return
        _, _target, image_id, length = struct.unpack("<BBII", value)
        if self.mode in ("erasing", "exclusive"):
            self._notify(bytes([0x01, ERR_STATE]))
            return
        if not 0 < length <= BANK_BYTES:
            self._notify(bytes([0x01, ERR_SIZE]))
            return
        self.mode = "erasing"
        self._reset_link()  # the acknowledgement cadence counts from BEGIN
        self.image_id, self.length, self.expected = image_id, length, 0
        self.bank = bytearray(length)
        self.staged = None
        self.data_phase = {"chunks": 0, "first": None, "last": None}
        self._touch()
        if self.erase_never:
            return

        def erased():
            if self.mode == "erasing":
                self.mode = "exclusive"
                self._touch()
                self.device.notify(OTA_CONTROL, bytes([0x01, OK]))
            return False
        GLib.timeout_add(scaled_ms(self.erase_ms), erased)

    def _data(self, value):
        self._touch()
        if self.mode != "exclusive" or len(value) < 5:
            self.counters["refused"] += 1
            raise DeviceError("org.bluez.Error.NotPermitted", "Write not permitted")
        offset = struct.unpack_from("<I", value)[0]
        chunk = value[4:]
        now = time.monotonic()
        if self.data_phase["first"] is None:
            self.data_phase["first"] = now
        self.data_phase["last"] = now
        self.data_phase["chunks"] += 1
        self.counters["chunks"] += 1
        self.link_chunks += 1
        if offset == self.expected and offset + len(chunk) <= self.length:
            self.bank[offset:offset + len(chunk)] = chunk
            self.expected += len(chunk)
        else:
            self.mismatch = True
            self.counters["mismatched_chunks"] += 1
        n = self.counters["chunks"]
        d = self.drops
        drop = n in d["after_chunks"] or (d["every"] > 0 and n % d["every"] == 0 and self.drops_done < d["count"])
        if self.link_chunks % ACK_EVERY == 0:
            ack_number = self.counters["acks"] + 1
            if ack_number in d["in_ack_wait"] and not drop:
                d["in_ack_wait"].discard(ack_number)
                self.drops_done += 1
                self._drop_soon()
                return
            if self.endless_err_offset:
                status, nxt = ERR_OFFSET, 0
            elif ack_number in self.rewind_at_acks:
                status, nxt = ERR_OFFSET, 0
                self.expected = 0
            elif self.mismatch:
                status, nxt = ERR_OFFSET, self.expected
            else:
                status, nxt = OK, self.expected
            self.mismatch = False
            self.counters["acks"] += 1
            if status == ERR_OFFSET:
                self.counters["err_offsets"] += 1
            self.acks.append((status, nxt))
            self._notify(struct.pack("<BBI", 0x10, status, nxt))
        if drop:
            self.drops_done += 1
            self._drop_soon()

    def _end(self, value):
        self.counters["ends"] += 1
        self._touch()
        status = OK
        if self.mode != "exclusive":
            status = ERR_STATE
        elif len(value) < 6:
            status = ERR_ARG
        else:
            crc = struct.unpack_from("<I", value, 1)[0]
            sig_len = value[5]
            signature = value[6:]
            image = bytes(self.bank)
            if self.expected != self.length:
                status = ERR_INCOMPLETE
            elif crc != (zlib.crc32(image) & 0xFFFFFFFF):
                status = ERR_CRC
            elif sig_len != 64 or len(signature) != 64 or not ota_images.verify(image, signature):
                status = ERR_SIGNATURE
        if self.end_status is not None:
            status = self.end_status
        self.end_results.append(status)
        if status == OK:
            self.mode = "staged"
            self.staged = bytes(self.bank)
        self._notify(bytes([0x02, status]))
