"""Simulated MOKO LW005-MP smart outlet: service 0xAA00 with its four notifying characteristics, the
0xED request frames, a password login on key 0x01 and a key store that answers reads and writes by
notification. Written from the frame description alone, apart from the program's C++ code.

Frames: [0xED, direction (0 read, 1 write), key, payload length, payload]. The password goes to
characteristic 0xAA00, keys 0x00-0x60 to 0xAA02, keys 0x61-0xFF to 0xAA03; replies come back as
notifications on the characteristic of the key: a read reply [ED 00 key n value], a write reply
[ED 01 key 01 status] (status 1 accepted, 0 refused). 0xAA01 carries the outlet's closing notice.

See README.md ("Smart outlets") for the scenario keys, the scripted faults and DeviceState.
"""

from gi.repository import GLib

from device_model import (DEVICE_KINDS, Characteristic, DeviceError, ScenarioError, Service, SimDevice,
                          normalize_uuid, parse_hex, parse_int)

SERVICE = normalize_uuid("aa00")
PASSWORD_CHAR = normalize_uuid("aa00")
CLOSING_CHAR = normalize_uuid("aa01")
LOW_KEYS_CHAR = normalize_uuid("aa02")
HIGH_KEYS_CHAR = normalize_uuid("aa03")
ALL_CHARS = [PASSWORD_CHAR, CLOSING_CHAR, LOW_KEYS_CHAR, HIGH_KEYS_CHAR]

MARK = 0xED
READ, WRITE = 0x00, 0x01
PASSWORD_KEY = 0x01

DEFAULT_PASSWORD = "12345678"
DEFAULT_KEYS = {
    0x02: bytes.fromhex("70B3D57ED0050001"),                  # DevEUI
    0x03: bytes.fromhex("70B3D57ED0000000"),                  # AppEUI
    0x04: bytes.fromhex("2B7E151628AED2A6ABF7158809CF4F3C"),  # AppKey
}

# The outlet's clocks (reply delays, chatter) are multiplied by this (the simulator's --time-scale).
time_scale = 1.0

SCRIPT_KEYS = {"refuse", "not_kept", "silent", "close_on", "drop_on", "drop_instead_of_answer",
               "write_request_fails", "other_replies_first", "reply_delay_ms", "chatter_ms"}


def key_text(key):
    return f"0x{key:02x}"


def parse_key_list(value, what):
    if value is None:
        return set()
    if not isinstance(value, list):
        raise ScenarioError(f"{what}: expected a list of keys")
    out = set()
    for v in value:
        k = parse_int(v, what)
        if not 0 <= k <= 255:
            raise ScenarioError(f"{what}: key out of range: {v!r}")
        out.add(k)
    return out


class Script:
    """The outlet's scripted misbehaviour, by key (keys as numbers or "0x.." texts)."""

    def __init__(self, spec=None):
        spec = spec or {}
        unknown = set(spec) - SCRIPT_KEYS
        if unknown:
            raise ScenarioError(f"unknown outlet script keys: {sorted(unknown)}")
        self.spec = dict(spec)
        self.refuse = parse_key_list(spec.get("refuse"), "refuse")
        self.not_kept = parse_key_list(spec.get("not_kept"), "not_kept")
        self.silent = parse_key_list(spec.get("silent"), "silent")
        self.close_on = parse_key_list(spec.get("close_on"), "close_on")
        self.drop_on = parse_key_list(spec.get("drop_on"), "drop_on")
        self.drop_instead = parse_key_list(spec.get("drop_instead_of_answer"), "drop_instead_of_answer")
        self.write_request_fails = bool(spec.get("write_request_fails", False))
        self.other_replies_first = parse_int(spec.get("other_replies_first", 0), "other_replies_first")
        self.reply_delay_ms = parse_int(spec.get("reply_delay_ms", 0), "reply_delay_ms")
        chatter = spec.get("chatter_ms")
        self.chatter_ms = None if chatter is None else parse_int(chatter, "chatter_ms")


class OutletDevice(SimDevice):
    kind = "outlet"
    extra_keys = {"password", "keys", "script", "missing_characteristics"}

    def __init__(self, spec):
        super().__init__(spec)
        self.password = str(spec.get("password", DEFAULT_PASSWORD)).encode()
        self.keys = dict(DEFAULT_KEYS)
        self._merge_keys(spec.get("keys") or {})
        self.script = Script(spec.get("script"))
        missing = {normalize_uuid(u) for u in spec.get("missing_characteristics", [])}
        if not self.services:
            chars = [Characteristic(u, ["read", "write", "write-without-response", "notify"])
                     for u in ALL_CHARS if u not in missing]
            self.services = [Service(SERVICE, chars)]
        self.logged_in = False
        self.pending = []  # (characteristic, frame, write type) written, answered after the acknowledgement
        self.chatter_source = None
        self._clear_log()

    def _clear_log(self):
        self.logins = []
        self.frames = []
        self.writes = []
        self.reads = []
        self.protocol_errors = []
        self.closing_notices = 0

    def _merge_keys(self, keys):
        if not isinstance(keys, dict):
            raise ScenarioError("keys: expected an object of key -> hex bytes")
        for k, v in keys.items():
            key = parse_int(k, "keys")
            if not 0 <= key <= 255:
                raise ScenarioError(f"keys: key out of range: {k!r}")
            self.keys[key] = parse_hex(v)

    # --- link ------------------------------------------------------------------------------------
    def on_connect(self):
        self.logged_in = False
        self.pending = []
        if self.script.chatter_ms:
            self.chatter_source = GLib.timeout_add(max(1, int(self.script.chatter_ms * time_scale)), self._chatter)

    def on_disconnect(self):
        self.logged_in = False
        self.pending = []
        if self.chatter_source is not None:
            GLib.source_remove(self.chatter_source)
            self.chatter_source = None

    def _chatter(self):
        # Replies for a key nobody asked for, as an outlet that reports on its own.
        self.notify(LOW_KEYS_CHAR, bytes([MARK, READ, 0x5F, 0x01, 0x00]))
        return True

    # --- frames ----------------------------------------------------------------------------------
    def on_read(self, char, options):
        return char.value

    def on_write(self, char, value, write_type, options):
        if write_type == "request" and self.script.write_request_fails:
            raise DeviceError("org.bluez.Error.Failed", "Operation failed with ATT error: 0x0e")
        char.value = bytes(value)
        self.frames.append({"characteristic": char.uuid[4:8], "hex": value.hex(), "type": write_type})
        self.pending.append((char.uuid, bytes(value)))

    def after_answer(self, char, op):
        if op != "write" or not self.pending:
            return
        uuid, frame = self.pending.pop(0)
        key = frame[2] if len(frame) >= 3 else None
        if key is not None and key in self.script.drop_instead:
            return  # handled by answer_delay_ms: never reached
        if key is not None and key in self.script.drop_on:
            GLib.idle_add(lambda: (self.drop_link(), False)[1], priority=GLib.PRIORITY_HIGH)
            return
        if key is not None and key in self.script.close_on:
            self.closing_notices += 1
            GLib.idle_add(lambda: (self.notify(CLOSING_CHAR, b"\x01"), False)[1])
            return
        reply = self._handle(uuid, frame)
        if reply is None:
            return
        reply_char = self._reply_characteristic(uuid, key)
        noise = []
        for i in range(self.script.other_replies_first):
            other = (key + 1 + i) & 0xFF
            noise.append(bytes([MARK, READ, other, 0x01, 0x00]))
            noise.append(b"\x00\x01")
        messages = noise + [reply]

        def send():
            for m in messages:
                self.notify(reply_char, m)
            return False

        delay = int(self.script.reply_delay_ms * time_scale)
        if delay > 0:
            GLib.timeout_add(delay, send)
        else:
            GLib.idle_add(send)  # after the write's acknowledgement

    def answer_delay_ms(self, char, op):
        if op == "write" and self.pending:
            frame = self.pending[-1][1]
            if len(frame) >= 3 and frame[2] in self.script.drop_instead:
                # The link goes down before the write is acknowledged.
                self.pending.pop()
                GLib.idle_add(lambda: (self.drop_link(), False)[1], priority=GLib.PRIORITY_HIGH)
                return 50
        return 0

    @staticmethod
    def _reply_characteristic(uuid, key):
        if uuid == PASSWORD_CHAR:
            return PASSWORD_CHAR
        return LOW_KEYS_CHAR if key is not None and key <= 0x60 else HIGH_KEYS_CHAR

    def _error(self, text):
        self.protocol_errors.append(text)

    def _handle(self, uuid, frame):
        """The reply to one request frame, or None for no reply."""
        if len(frame) < 4 or frame[0] != MARK or frame[1] not in (READ, WRITE) or len(frame) != 4 + frame[3]:
            self._error(f"malformed frame {frame.hex()}")
            return None
        direction, key, payload = frame[1], frame[2], frame[4:]
        if key in self.script.silent:
            return None
        if uuid == PASSWORD_CHAR:
            if key != PASSWORD_KEY or direction != WRITE:
                self._error(f"frame {frame.hex()} on the password characteristic")
                return bytes([MARK, direction, key, 0x01, 0x00])
            accepted = payload == self.password
            self.logins.append({"accepted": accepted, "length": len(payload)})
            self.logged_in = self.logged_in or accepted
            return bytes([MARK, WRITE, PASSWORD_KEY, 0x01, 0x01 if accepted else 0x00])
        expected = LOW_KEYS_CHAR if key <= 0x60 else HIGH_KEYS_CHAR
        if uuid != expected:
            self._error(f"key {key_text(key)} on characteristic {uuid[4:8]}")
            return bytes([MARK, direction, key, 0x01, 0x00]) if direction == WRITE else bytes([MARK, READ, key, 0x00])
        if not self.logged_in:
            self._error(f"key {key_text(key)} before the login")
            return bytes([MARK, direction, key, 0x01, 0x00]) if direction == WRITE else bytes([MARK, READ, key, 0x00])
        if direction == READ:
            self.reads.append(key_text(key))
            value = self.keys.get(key, b"")
            return bytes([MARK, READ, key, len(value)]) + value
        accepted = key not in self.script.refuse
        kept = accepted and key not in self.script.not_kept
        if kept:
            self.keys[key] = bytes(payload)
        self.writes.append({"key": key_text(key), "hex": payload.hex(), "accepted": accepted, "kept": kept})
        return bytes([MARK, WRITE, key, 0x01, 0x01 if accepted else 0x00])

    # --- control interface -----------------------------------------------------------------------
    def device_state(self):
        return {
            "connected": self.central is not None,
            "central": self.central,
            "logged_in": self.logged_in,
            "keys": {key_text(k): v.hex() for k, v in sorted(self.keys.items())},
            "logins": self.logins,
            "frames": self.frames,
            "writes": self.writes,
            "reads": self.reads,
            "protocol_errors": self.protocol_errors,
            "closing_notices": self.closing_notices,
            "script": self.script.spec,
        }

    def set_device_state(self, changes):
        unknown = set(changes) - {"password", "keys", "script", "clear_log"}
        if unknown:
            raise ScenarioError(f"unknown outlet state keys: {sorted(unknown)}")
        if "password" in changes:
            self.password = str(changes["password"]).encode()
        if "keys" in changes:
            self._merge_keys(changes["keys"])
        if "script" in changes:
            self.script = Script(changes["script"])
        if changes.get("clear_log"):
            self._clear_log()


DEVICE_KINDS["outlet"] = OutletDevice
