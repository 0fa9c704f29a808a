"""The simulated sensor's control characteristic of the sensor service: the byte commands that set its
LoRaWAN profile, sub-band, network, AppEUI, AppKey and uplink interval, the identity read answered by a
notification, the restart, and the calibration whose acknowledgement is the next read of the live
characteristic. Written from the command table alone, apart from the program's C++ code.

Sensor scenario key "control" (also settable with SetDeviceState {"control": {...}}):
  dev_eui          16 hex digits: the factory DevEUI the identity read answers (default 70 B3 D5 7E
                   and the serial's four bytes, most significant first)
  reply_length     bytes of the identity reply (default 10; 12 adds two trailing bytes)
  reply_delay_ms   the identity reply comes that long after the write was answered (default 20)
  noise            notifications sent before the identity reply: a count (that many rounds of a
                   reply begun 'I','L', a 9-byte 'L','I' and an unrelated 'V' frame) or a list of hex
                   values sent in order
  silent_identity  the next n identity reads get only the noise, no reply (-1: all)
  calibration      answers the live characteristic gives after each calibration, in order (hex:
                   "47", "4747", "", "4e"); once used up, "47"
  live_read_fail   the next n reads of the live characteristic fail (org.bluez.Error.Failed; -1: all)
  write_fail       {"4c2b": n, ...}: the next n writes whose bytes begin with that hex fail
  reboot_ms        how long the sensor is off the air after 'Z' or 'L','B' (default 300)
Times are multiplied by the simulator's --time-scale.
"""

import time

from gi.repository import GLib

from device_model import DeviceError, ScenarioError, parse_hex, parse_int
import sensor_history

SENSOR_CONTROL = "05ec0245-c62c-4bfd-af1d-ee8106832f3b"

NETWORKS = {1: "DISABLED", 2: "HALVORA", 3: "HELIUM", 4: "TTN", 5: "CHIRPSTACK", 6: "OTHER"}
CALIBRATION_LETTERS = {0x41: "dry_air", 0x44: "distilled_water", 0x45: "ec"}
KEYS = {"dev_eui", "reply_length", "reply_delay_ms", "noise", "silent_identity", "calibration", "live_read_fail",
        "write_fail", "reboot_ms"}


def scaled_ms(ms):
    return sensor_history.scaled_ms(ms)


def default_dev_eui(serial):
    return bytes([0x70, 0xB3, 0xD5, 0x7E]) + (serial or 0).to_bytes(4, "big")


class SensorControl:
    def __init__(self, device, spec, serial):
        self.device = device
        self.dev_eui = default_dev_eui(serial)
        self.reply_length = 10
        self.reply_delay_ms = 20
        self.noise = []
        self.silent_identity = 0
        self.calibration_answers = []
        self.live_read_fail = 0
        self.write_fail = {}
        self.reboot_ms = 300
        # what the sensor holds
        self.profiles = []          # [{network, join_eui, app_key}]
        self.active_profile = None  # index into profiles
        self.network = None
        self.subband = None
        self.app_eui = None
        self.app_key = None
        self.interval_minutes = None
        self.restarts = []          # [{"command": "Z" or "LB", "connection": n}]
        self.rebooting = False
        self.pending_ack = None     # the live read's answer after a calibration
        self.log = []               # every write, hex
        self.identity_reads = 0
        self.identity_replies = 0
        self.calibrations = []      # [{kind, answer}]
        self.live_failures = 0
        self.failed_writes = []
        self.protocol_errors = []
        self.configure(spec or {})

    def configure(self, spec):
        unknown = set(spec) - KEYS
        if unknown:
            raise ScenarioError(f"unknown control keys: {sorted(unknown)}")
        if "dev_eui" in spec:
            eui = parse_hex(spec["dev_eui"])
            if len(eui) != 8:
                raise ScenarioError("control.dev_eui must be 8 bytes")
            self.dev_eui = eui
        if "reply_length" in spec:
            self.reply_length = parse_int(spec["reply_length"], "reply_length")
        if "reply_delay_ms" in spec:
            self.reply_delay_ms = parse_int(spec["reply_delay_ms"], "reply_delay_ms")
        if "noise" in spec:
            noise = spec["noise"]
            if isinstance(noise, list):
                self.noise = [parse_hex(h) for h in noise]
            else:
                rounds = parse_int(noise, "noise")
                self.noise = [b"IL" + self.dev_eui, b"LI" + self.dev_eui[:7], b"V\x0f"] * rounds
        if "silent_identity" in spec:
            self.silent_identity = parse_int(spec["silent_identity"], "silent_identity")
        if "calibration" in spec:
            self.calibration_answers = [parse_hex(h) for h in spec["calibration"]]
        if "live_read_fail" in spec:
            self.live_read_fail = parse_int(spec["live_read_fail"], "live_read_fail")
        if "write_fail" in spec:
            self.write_fail = {parse_hex(k): parse_int(v, "write_fail") for k, v in (spec["write_fail"] or {}).items()}
        if "reboot_ms" in spec:
            self.reboot_ms = parse_int(spec["reboot_ms"], "reboot_ms")

    # --- the live characteristic ---------------------------------------------------------------
    def on_live_read(self, normal_value):
        if self.live_read_fail:
            if self.live_read_fail > 0:
                self.live_read_fail -= 1
            self.live_failures += 1
            raise DeviceError("org.bluez.Error.Failed", "Operation failed")
        if self.pending_ack is not None:
            ack, self.pending_ack = self.pending_ack, None
            last = self.calibrations[-1]
            last["ack_read_after_ms"] = round((time.monotonic() - last["written_at"]) * 1000)
            return ack
        return normal_value

    # --- the control characteristic ------------------------------------------------------------
    def on_write(self, value):
        self.log.append(value.hex())
        for prefix, left in list(self.write_fail.items()):
            if left and value.startswith(prefix):
                self.write_fail[prefix] = left - 1 if left > 0 else left
                self.failed_writes.append(value[:2].hex())
                raise DeviceError("org.bluez.Error.Failed", "Operation failed")
        if value[:1] == b"L" and len(value) >= 2:
            self._lora(value)
        elif value[:1] == b"V" and len(value) == 2:
            if not 1 <= value[1] <= 180:
                self.protocol_errors.append(f"uplink interval {value[1]} outside 1..180")
            self.interval_minutes = value[1]
        elif value == b"Z":
            self._pending_reboot = "Z"
        elif len(value) == 6 and value[0] in CALIBRATION_LETTERS and value[1:] == bytes(5):
            answer = self.calibration_answers.pop(0) if self.calibration_answers else b"G"
            self.calibrations.append({"kind": CALIBRATION_LETTERS[value[0]], "answer": answer.hex(),
                                      "written_at": time.monotonic(), "ack_read_after_ms": None})
            self.pending_ack = answer
        else:
            self.protocol_errors.append(f"unknown control write {value.hex()}")

    _pending_reboot = None
    _pending_identity = False

    def _lora(self, value):
        op = value[1:2]
        body = value[2:]
        if op == b"+" and len(body) == 25:
            profile = {"network": body[0], "join_eui": body[1:9].hex(), "app_key": body[9:25].hex()}
            self.profiles.append(profile)
            self.active_profile = len(self.profiles) - 1
            self.network = body[0]
            self.app_eui = body[1:9].hex()
            self.app_key = body[9:25].hex()
        elif op == b"B" and len(body) == 1:
            self.subband = body[0]
            self._pending_reboot = "LB"
        elif op == b"C" and len(body) == 1:
            if body[0] not in NETWORKS:
                self.protocol_errors.append(f"unknown network code {body[0]}")
            self.network = body[0]
        elif op == b"E" and len(body) == 8:
            self.app_eui = body.hex()
        elif op == b"K" and len(body) == 16:
            self.app_key = body.hex()
        elif op == b"I" and not body:
            self.identity_reads += 1
            self._pending_identity = True
        else:
            self.protocol_errors.append(f"malformed LoRa command {value.hex()}")

    def after_write_answered(self):
        if self._pending_identity:
            self._pending_identity = False
            silent = self.silent_identity != 0
            if self.silent_identity > 0:
                self.silent_identity -= 1
            self._send_identity(reply=not silent)
        if self._pending_reboot:
            command, self._pending_reboot = self._pending_reboot, None
            GLib.idle_add(lambda: (self._reboot(command), False)[1], priority=GLib.PRIORITY_HIGH)

    def _send_identity(self, reply):
        frames = list(self.noise)
        if reply:
            frames.append((b"LI" + self.dev_eui + bytes([0xAA, 0x55] * 8))[:max(2, self.reply_length)])

        def send():
            for f in frames:
                self.device.notify(SENSOR_CONTROL, f)
            self.identity_replies += int(reply)
            return False

        GLib.timeout_add(max(1, scaled_ms(self.reply_delay_ms)), send)

    def _reboot(self, command):
        self.restarts.append({"command": command, "connection": self.device.history.connections})
        self.pending_ack = None
        self.rebooting = True
        self.device.drop_link()

        def back():
            self.rebooting = False
            return False

        GLib.timeout_add(max(1, scaled_ms(self.reboot_ms)), back)

    def state(self):
        return {
            "dev_eui": self.dev_eui.hex(),
            "profiles": [dict(p) for p in self.profiles],
            "active_profile": self.active_profile,
            "network": self.network,
            "network_name": NETWORKS.get(self.network) if self.network is not None else None,
            "subband": self.subband,
            "app_eui": self.app_eui,
            "app_key": self.app_key,
            "interval_minutes": self.interval_minutes,
            "restarts": list(self.restarts),
            "rebooting": self.rebooting,
            "writes": list(self.log),
            "identity_reads": self.identity_reads,
            "identity_replies": self.identity_replies,
            "calibrations": [{k: v for k, v in c.items() if k != "written_at"} for c in self.calibrations],
            "live_failures": self.live_failures,
            "failed_writes": list(self.failed_writes),
            "protocol_errors": list(self.protocol_errors),
        }

    def clear_log(self):
        self.log = []
        self.restarts = []
        self.calibrations = []
        self.failed_writes = []
        self.protocol_errors = []
        self.identity_reads = 0
        self.identity_replies = 0
        self.live_failures = 0
