"""Simulated Halvora sensor: the security service with its pairing exchange and the sensor service with
the live reading. Written from the protocol description alone (Python's own hmac and struct), apart
from the program's C++ code, so that a test never checks the program's codec against itself.

Scenario keys beyond the common ones (all optional):
  "pairing_key":  32 hex digits, the key the sensor checks responses with. Without it every response
                  is refused (a sensor that was never given the site's key).
  "security":     {"nonce": hex (default: 16 fresh random bytes per exchange),
                   "token": hex of 16 bytes (default: random, never all zero),
                   "already_authenticated": true -> answers "HV" and 18 zero bytes,
                   "reply": hex -> answers exactly these bytes, whatever the response}
  "live":         the live reading's fields: battery, air_temp, humidity, vpd (float, thousandths on
                  the air), cal_vwc, cal_ec, soil_temp, soil_vwc, bulk_ec_milli (raw 16-bit value),
                  byte_13, raw_vwc, raw_ec; "length" cuts or pads the 18 bytes (a short payload);
                  "hex" replaces everything with these bytes.

What the sensor was sent is checked here: the control write must be the single byte 'S', the response
write must be 16 bytes and come after a nonce was read. Every violation is recorded in the device's
statistics ("security" -> "protocol_errors") and answered with the rejection sentinel.
"""

import hmac
import hashlib
import os
import struct

from device_model import (DEVICE_KINDS, ScenarioError, Service, Characteristic, SimDevice,
                          parse_hex, parse_int)
import sensor_history
from sensor_history import HISTORY_SERVICE, HISTORY_CONTROL, HISTORY_DATA
import sensor_bootloader
from sensor_bootloader import SILABS_OTA_SERVICE, SILABS_OTA_CONTROL
import sensor_control
from sensor_control import SENSOR_CONTROL

SECURITY_SERVICE = "6cafecc2-28b8-4ba4-b9da-3c4b507275e1"
SECURITY_CONTROL = "52133f54-0877-43a0-a4a7-a214f0e20995"
SECURITY_CHALLENGE = "54faaa96-f1a7-45fb-9bca-1392b4a219b3"
SECURITY_RESPONSE = "0d865461-c9da-4b96-a405-bee0c011732b"
SENSOR_SERVICE = "d5557b28-c72a-4886-9189-03e1fbd030bd"
SENSOR_LIVE = "90adacf8-9a89-4629-acee-8db50da3544d"

REPLY_LENGTH = 20
REJECTED = bytes([0x46, 0xF3, 0x01]) + bytes(REPLY_LENGTH - 3)
ALREADY_AUTHENTICATED = b"HV" + bytes(REPLY_LENGTH - 2)

LIVE_FIELDS = {"battery", "air_temp", "humidity", "vpd", "cal_vwc", "cal_ec", "soil_temp", "soil_vwc",
               "bulk_ec_milli", "byte_13", "raw_vwc", "raw_ec", "length", "hex"}


def build_live(fields):
    """The live characteristic's value: 18 bytes, little-endian, as the sensor firmware sends it."""
    unknown = set(fields) - LIVE_FIELDS
    if unknown:
        raise ScenarioError(f"unknown live fields: {sorted(unknown)}")
    if "hex" in fields:
        return parse_hex(fields["hex"])

    def num(name, default, bits):
        v = parse_int(fields.get(name, default), name)
        if not 0 <= v < (1 << bits):
            raise ScenarioError(f"live field {name} out of range: {v}")
        return v

    vpd_milli = round(float(fields.get("vpd", 0.85)) * 1000)
    if not 0 <= vpd_milli <= 0xFFFF:
        raise ScenarioError(f"live field vpd out of range: {fields.get('vpd')}")
    out = struct.pack("<BBBHHHBBHBHH",
                      num("battery", 87, 8), num("air_temp", 22, 8), num("humidity", 61, 8), vpd_milli,
                      num("cal_vwc", 300, 16), num("cal_ec", 120, 16), num("soil_temp", 19, 8),
                      num("soil_vwc", 34, 8), num("bulk_ec_milli", 1234, 16), num("byte_13", 0, 8),
                      num("raw_vwc", 310, 16), num("raw_ec", 131, 16))
    assert len(out) == 18
    length = num("length", 18, 16)
    return (out + bytes(max(0, length - len(out))))[:length]


class SensorDevice(SimDevice):
    kind = "sensor"
    extra_keys = {"pairing_key", "security", "live", "history", "link", "bootloader", "control"}

    def __init__(self, spec):
        super().__init__(spec)
        key = spec.get("pairing_key")
        self.pairing_key = parse_hex(key) if key else None
        sec = dict(spec.get("security") or {})
        unknown = set(sec) - {"nonce", "token", "already_authenticated", "reply"}
        if unknown:
            raise ScenarioError(f"unknown security keys: {sorted(unknown)}")
        self.fixed_nonce = parse_hex(sec["nonce"]) if "nonce" in sec else None
        self.fixed_token = parse_hex(sec["token"]) if "token" in sec else None
        if self.fixed_token is not None and len(self.fixed_token) != 16:
            raise ScenarioError("security.token must be 16 bytes")
        self.already_authenticated = bool(sec.get("already_authenticated", False))
        self.fixed_reply = parse_hex(sec["reply"]) if "reply" in sec else None
        self.live_fields = dict(spec.get("live") or {})
        self.live_value = build_live(self.live_fields)
        self.history = sensor_history.History(spec.get("history"), spec.get("link"), self.drop_link)
        self.history.firmware_major = parse_int((spec.get("advert") or {}).get("firmware_major", 1), "firmware_major")
        self.live_reads = 0
        if not spec.get("services"):
            self.services = [
                Service(SECURITY_SERVICE, [
                    Characteristic(SECURITY_CONTROL, ["read", "write"]),
                    Characteristic(SECURITY_CHALLENGE, ["read", "write"]),
                    Characteristic(SECURITY_RESPONSE, ["read"]),
                ]),
                Service(SENSOR_SERVICE, [Characteristic(SENSOR_LIVE, ["read", "notify"]),
                                         Characteristic(SENSOR_CONTROL, ["write", "notify"])]),
                Service(HISTORY_SERVICE, [
                    Characteristic(HISTORY_CONTROL, ["write"]),
                    Characteristic(HISTORY_DATA, ["read"]),
                ]),
                sensor_bootloader.SensorFirmware.app_services(),
            ]
        self.firmware = sensor_bootloader.SensorFirmware(self, spec.get("bootloader"), spec.get("advert"))
        self.companions = (self.firmware.bootloader,)
        self.control = sensor_control.SensorControl(self, spec.get("control"), self._serial())
        self.stats["security"] = {"opened": 0, "nonces_read": 0, "responses": 0, "accepted": 0, "rejected": 0,
                                  "replies_read": 0, "tokens": [], "protocol_errors": []}
        self._reset_exchange()

    def _reset_exchange(self):
        self.nonce = None
        self.nonce_read = False
        self.reply = bytes(REPLY_LENGTH)

    def _protocol_error(self, text):
        self.stats["security"]["protocol_errors"].append(text)
        self.stats["security"]["rejected"] += 1
        self.reply = REJECTED

    def on_connect(self):
        self._reset_exchange()
        self.history.on_connect()

    def on_disconnect(self):
        self._reset_exchange()
        self.history.on_disconnect()

    def answer_delay_ms(self, char, op):
        return self.history.answer_delay_ms(char.uuid, op)

    def after_answer(self, char, op):
        self.history.after_answer(char.uuid, op)
        if char.uuid == SENSOR_CONTROL and op == "write":
            self.control.after_write_answered()

    def log_points(self, count):
        return self.history.log_points(count)

    def device_state(self):
        return {"serial": self._serial(), "connected": self.central is not None, "central": self.central,
                "live": {"hex": self.live_value.hex(), "reads": self.live_reads},
                "security": dict(self.stats["security"]), "history": self.history.state(),
                "firmware": self.firmware.state(), "control": self.control.state()}

    # A sensor in its bootloader or applying an image does not advertise as itself.
    def is_advertising(self):
        return self.firmware.mode == "app" and not self.control.rebooting

    @property
    def forget_when_silent(self):
        return self.firmware.mode != "app"

    def advertised_uuids(self):
        return [s.uuid for s in self.services if s.uuid != SILABS_OTA_SERVICE]

    def _serial(self):
        data = self.manufacturer_data.get(0xFFFF)
        return struct.unpack_from("<I", data, 0)[0] if data and len(data) >= 4 else None

    def set_device_state(self, changes):
        unknown = set(changes) - {"history", "link", "live", "clear_log", "bootloader", "control"}
        if unknown:
            raise ScenarioError(f"unknown sensor state keys: {sorted(unknown)}")
        if "live" in changes:
            fields = dict(self.live_fields)
            fields.update(changes["live"] or {})
            self.live_value = build_live(fields)
            self.live_fields = fields
        if "history" in changes:
            self.history.configure(changes["history"] or {})
        if "link" in changes:
            self.history.set_link(changes["link"] or {})
        if "bootloader" in changes:
            self.firmware.configure(changes["bootloader"] or {})
        if "control" in changes:
            self.control.configure(changes["control"] or {})
        if changes.get("clear_log"):
            self.control.clear_log()
            self.history.clear_records()
            self.live_reads = 0

    def on_read(self, char, options):
        sec = self.stats["security"]
        if char.uuid == SECURITY_CHALLENGE:
            if self.nonce is None:
                return b""
            sec["nonces_read"] += 1
            self.nonce_read = True
            return self.nonce
        if char.uuid == SECURITY_RESPONSE:
            sec["replies_read"] += 1
            return self.reply
        if char.uuid == SENSOR_LIVE:
            self.live_reads += 1
            return self.control.on_live_read(self.live_value)
        if char.uuid == HISTORY_DATA:
            return self.history.on_read()
        return char.value

    def on_write(self, char, value, write_type, options):
        if char.uuid == SILABS_OTA_CONTROL:
            self.firmware.app_control(bytes(value))
            return
        sec = self.stats["security"]
        if char.uuid == SECURITY_CONTROL:
            if value != b"S":
                self._protocol_error(f"control write {value.hex()} is not 'S'")
                return
            sec["opened"] += 1
            self._reset_exchange()
            self.nonce = self.fixed_nonce if self.fixed_nonce is not None else os.urandom(16)
            return
        if char.uuid == SECURITY_CHALLENGE:
            sec["responses"] += 1
            if self.nonce is None or not self.nonce_read:
                self._protocol_error("response written before a nonce was read")
                return
            if len(value) != 16:
                self._protocol_error(f"response of {len(value)} bytes, expected 16")
                return
            if self.fixed_reply is not None:
                self.reply = self.fixed_reply
                return
            expected = None
            if self.pairing_key is not None:
                expected = hmac.new(self.pairing_key, self.nonce, hashlib.sha256).digest()[:16]
            if expected is None or not hmac.compare_digest(expected, value):
                sec["rejected"] += 1
                self.reply = REJECTED
                return
            if self.already_authenticated:
                self.reply = ALREADY_AUTHENTICATED
                return
            token = self.fixed_token
            while token is None or token == bytes(16):
                token = os.urandom(16)
            sec["accepted"] += 1
            sec["tokens"].append(token.hex())
            self.reply = token + bytes(4)
            self.nonce = None  # one response per nonce
            return
        if char.uuid == HISTORY_CONTROL:
            self.history.on_write(bytes(value))
            return
        if char.uuid == SENSOR_CONTROL:
            self.control.on_write(bytes(value))
            return
        super().on_write(char, value, write_type, options)


DEVICE_KINDS["sensor"] = SensorDevice
