"""Simulated Qel controller: the security service with its link authorization (window bond,
remembered bond, cloud proof), the vendor service with Device Info, output status, command frames and
the claim attestation. Written from the protocol description alone (Python's hmac, struct and json),
apart from the program's C++ code, so that a test never checks the program's codecs with themselves.

The controller and sim/cloud share one key per controller: the cloud turns a nonce into
HMAC-SHA256(key, nonce)[:16], and the controller accepts 'P' followed by exactly that. Unless a
scenario names the key, both derive it from the serial with `default_controller_key`.

See README.md ("Controllers") for the scenario keys and the state that DeviceState shows.
"""

import hashlib
import hmac
import json
import os
import struct

from gi.repository import GLib

import controller_lora
import controller_ota
from controller_config import CONFIG, ConfigHandler

from device_model import (DEVICE_KINDS, Characteristic, DeviceError, ScenarioError, Service, SimDevice,
                          build_advert, normalize_address, parse_hex, parse_int, vendor_uuid, HALVORA_COMPANY_ID)

SECURITY_SERVICE = "6cafecc2-28b8-4ba4-b9da-3c4b507275e1"
SECURITY_CONTROL = "52133f54-0877-43a0-a4a7-a214f0e20995"
VENDOR_SERVICE = vendor_uuid(0x0000)
DEVICE_INFO = vendor_uuid(0x0001)
STATUS = vendor_uuid(0x0002)
COMMANDS = vendor_uuid(0x0003)
CLAIM = vendor_uuid(0x000a)

CONTROLLER_KIND_BYTE = 0xF1


def default_controller_key(serial):
    """The key sim/cloud and this simulator agree on when a test names none (sim/cloud has a copy)."""
    return hashlib.sha256(b"halvora-sim-controller-key:" + f"{serial:08X}".encode()).digest()


def claim_attestation(key, challenge, last_byte):
    """The controller's answer to a claim challenge: a MAC over the challenge and the last byte, then
    the last byte. sim/cloud checks claim tokens with the same formula."""
    mac = hmac.new(key, b"qel-claim" + challenge + bytes([last_byte]), hashlib.sha256).digest()[:16]
    return mac + bytes([last_byte])


# ATT error codes and the D-Bus error bluetoothd answers a GATT call with when the peer sends them.
ATT_READ_NOT_PERMITTED = 0x02
ATT_WRITE_NOT_PERMITTED = 0x03
ATT_INSUFFICIENT_AUTHENTICATION = 0x05
ATT_REQUEST_NOT_SUPPORTED = 0x06
ATT_INVALID_OFFSET = 0x07
ATT_INSUFFICIENT_AUTHORIZATION = 0x08
ATT_INSUFFICIENT_ENCRYPTION_KEY_SIZE = 0x0C
ATT_INVALID_ATTRIBUTE_VALUE_LENGTH = 0x0D
ATT_INSUFFICIENT_ENCRYPTION = 0x0F


def bluez_error_for_att(code):
    """(error name, message) as bluetoothd's GATT client reports an ATT error response."""
    if code == ATT_READ_NOT_PERMITTED:
        return "org.bluez.Error.NotPermitted", "Read not permitted"
    if code == ATT_WRITE_NOT_PERMITTED:
        return "org.bluez.Error.NotPermitted", "Write not permitted"
    if code in (ATT_INSUFFICIENT_AUTHENTICATION, ATT_INSUFFICIENT_ENCRYPTION, ATT_INSUFFICIENT_ENCRYPTION_KEY_SIZE):
        return "org.bluez.Error.NotPermitted", "Not paired"
    if code == ATT_INVALID_OFFSET:
        return "org.bluez.Error.InvalidArguments", "Invalid offset"
    if code == ATT_INVALID_ATTRIBUTE_VALUE_LENGTH:
        return "org.bluez.Error.InvalidArguments", "Invalid Length"
    if code == ATT_INSUFFICIENT_AUTHORIZATION:
        return "org.bluez.Error.NotAuthorized", "Operation Not Authorized"
    if code == ATT_REQUEST_NOT_SUPPORTED:
        return "org.bluez.Error.NotSupported", "Operation is not supported"
    if code == 0:
        return "org.bluez.Error.Failed", "Operation failed"
    return "org.bluez.Error.Failed", f"Operation failed with ATT error: 0x{code:02x}"


# What the controller refuses, and with which ATT error by default.
REFUSALS = {
    "bond": ATT_INSUFFICIENT_AUTHENTICATION,     # 'S' with the window closed and no bond of this generation
    "proof": ATT_INSUFFICIENT_AUTHENTICATION,    # 'P' with a wrong proof, or with no nonce issued
    "command": ATT_INSUFFICIENT_AUTHORIZATION,   # a command frame before the link was authorized
    "malformed": ATT_INVALID_ATTRIBUTE_VALUE_LENGTH,  # a control, claim or 'P' write of the wrong shape
}

# The steps of the exchange that `link` can delay or drop the link after.
STEPS = {"bond", "nonce", "proof", "device_info", "status", "command", "claim_write", "claim_read"}

OUTPUT_OPCODES = {0x00: "on", 0x01: "off", 0x02: "pulse", 0x03: "level"}
DEFAULT_OUTPUT_STATES = {"off": 1, "on": 2, "pulse": 3}
CODE_INVALID_CHANNEL = 1
CODE_COMMAND_TOKEN_REQUIRED = 18

DEVICE_INFO_MEMBERS = ["device_id", "serial", "hw_rev", "fw_version", "mode", "provisioned", "dev_eui", "adv"]

SETTABLE = {"pairing_window", "bond_generation", "bonds", "key", "nonce_length", "nonce", "device_info",
            "device_info_padding", "device_info_raw", "claim_attestation", "status", "command_result",
            "refusals", "link", "output_states", "clear_log", "ota", "config", "lora"}


def _u8(value, what):
    v = parse_int(value, what)
    if not 0 <= v <= 255:
        raise ScenarioError(f"{what} must be 0..255, got {v}")
    return v


class ControllerDevice(SimDevice):
    kind = "controller"
    extra_keys = {"serial"} | (SETTABLE - {"clear_log"})

    def __init__(self, spec):
        if "serial" not in spec:
            raise ScenarioError("a controller needs a serial")
        self.serial = parse_int(spec["serial"], "serial")
        if not 0 <= self.serial <= 0xFFFFFFFF:
            raise ScenarioError(f"serial out of range: {spec['serial']}")
        spec = dict(spec)
        spec.setdefault("name", f"HALVORA-QEL-{self.serial & 0xFFFF:04X}")
        self.advert_fields = dict(spec.pop("advert", None) or {})
        super().__init__(spec)
        if not spec.get("services"):
            self.services = [
                Service(SECURITY_SERVICE, [Characteristic(SECURITY_CONTROL, ["read", "write"])]),
                Service(VENDOR_SERVICE, [
                    Characteristic(DEVICE_INFO, ["read"]),
                    Characteristic(STATUS, ["read"]),
                    Characteristic(COMMANDS, ["write", "notify"]),
                    Characteristic(CLAIM, ["read", "write"]),
                    Characteristic(CONFIG, ["read", "write", "notify"]),
                ]),
            ]
        self.ota = controller_ota.ControllerOta(self, spec.get("ota"))
        if not spec.get("services"):
            self.services[1].characteristics.extend(self.ota.services())
        # Defaults, then the scenario's keys through the same path as SetDeviceState.
        self.key = default_controller_key(self.serial)
        self.pairing_window = False
        self.bond_generation = 1
        self.bonds = {}  # central address -> generation under which it was bonded
        self.nonce_length = 16
        self.fixed_nonce = None
        self.device_info = {
            "device_id": f"HALVORA-QEL-{self.serial & 0xFFFF:04X}", "serial": f"{self.serial:08X}",
            "hw_rev": "C3", "fw_version": "2.4.1", "mode": "ac", "provisioned": True,
            "dev_eui": f"70B3D57ED005{self.serial & 0xFFFF:04X}", "adv": 1,
        }
        self.device_info_padding = 4
        self.device_info_raw = None
        self.attestation_last_byte = 1
        self.attestation_raw = None
        self.output_states = dict(DEFAULT_OUTPUT_STATES)
        self.status = {"device_fault": 0,
                       "channels": [{"state": self.output_states["off"], "fault": 0, "level": 0, "current": 0}
                                    for _ in range(4)],
                       "length": 21, "hex": None}
        self.command_result = {"code": 0, "silent": False, "delay_ms": 0, "channels": {}}
        self.refusals = {name: bluez_error_for_att(code) for name, code in REFUSALS.items()}
        self.link = {"delay_ms": {}, "drop_after": set(), "drop_at": set()}
        self.config = ConfigHandler(self)
        self.lora = controller_lora.ControllerLora(self)
        self._clear_log()
        self.set_device_state({k: v for k, v in spec.items() if k in SETTABLE})
        self._rebuild_advert()
        self._reset_link()

    # --- state ---------------------------------------------------------------------------------------
    def _clear_log(self):
        self.security = {"bond_requests": 0, "window_bonds": 0, "bond_accepted": 0, "bond_refused": 0,
                         "nonces": 0, "proofs": 0, "proofs_accepted": 0, "proofs_refused": 0,
                         "protocol_errors": []}
        self.frames = []          # command frames accepted on an authorized link
        self.refused_frames = []  # command frames refused before authorization (hex)
        self.notifications = []   # command result records sent: {"hex", "subscribed"}
        self.challenges = []      # claim challenges written (hex)
        self.attestations = []    # claim attestations read (hex)
        self.reads = {"device_info": 0, "status": 0}
        self.nonces = []          # nonces issued (hex)

    def _reset_link(self):
        self.authorized = None  # how this link was authorized: "window", "bond" or "proof"
        self.nonce = None
        self.challenge = None

    def _rebuild_advert(self):
        fields = dict(self.advert_fields)
        fields["serial"] = self.serial
        if self.bond_generation is None:
            fields.pop("byte_23", None)
            fields.setdefault("length", 23)
        else:
            fields.setdefault("length", 24)
            fields["byte_23"] = self.bond_generation
        self.manufacturer_data[HALVORA_COMPANY_ID] = build_advert(fields)

    def device_state(self):
        return {
            "serial": f"{self.serial:08X}",
            "pairing_window": self.pairing_window,
            "bond_generation": self.bond_generation,
            "bonds": dict(self.bonds),
            "key": self.key.hex(),
            "central": self.central,
            "authorized": self.authorized,
            "nonce_length": self.nonce_length,
            "nonces": list(self.nonces),
            "security": json.loads(json.dumps(self.security)),
            "frames": [dict(f) for f in self.frames],
            "refused_frames": list(self.refused_frames),
            "notifications": list(self.notifications),
            "status": self._status_json(),
            "status_hex": self._status_value().hex(),
            "challenges": list(self.challenges),
            "attestations": list(self.attestations),
            "reads": dict(self.reads),
            "device_info": dict(self.device_info),
            "ota": self.ota.state(),
            "config": self.config.state(),
            "lora": self.lora.state(),
        }

    def _status_json(self):
        return {"device_fault": self.status["device_fault"],
                "channels": [dict(c) for c in self.status["channels"]]}

    def set_device_state(self, changes):
        unknown = set(changes) - SETTABLE
        if unknown:
            raise ScenarioError(f"unknown controller state keys: {sorted(unknown)}")
        if changes.get("clear_log"):
            self._clear_log()
        if "ota" in changes:
            self.ota.configure(changes["ota"] or {})
        self.config.set_config(changes.get("config"), bool(changes.get("clear_log")))
        if "pairing_window" in changes:
            self.pairing_window = bool(changes["pairing_window"])
        if "bond_generation" in changes:
            gen = changes["bond_generation"]
            gen = None if gen is None else _u8(gen, "bond_generation")
            if gen != self.bond_generation:
                self.bonds = {}  # a new generation forgets every bond
            self.bond_generation = gen
            if hasattr(self, "advert_fields"):
                self._rebuild_advert()
        if "bonds" in changes:
            bonds = changes["bonds"]
            if isinstance(bonds, list):
                bonds = {a: self.bond_generation for a in bonds}
            if not isinstance(bonds, dict):
                raise ScenarioError("bonds: a list of central addresses or an object address -> generation")
            self.bonds = {normalize_address(a): (None if g is None else _u8(g, "bond generation"))
                          for a, g in bonds.items()}
        if "key" in changes:
            key = changes["key"]
            self.key = default_controller_key(self.serial) if key is None else parse_hex(key)
        if "nonce_length" in changes:
            n = parse_int(changes["nonce_length"], "nonce_length")
            if not 0 <= n <= 512:
                raise ScenarioError(f"nonce_length must be 0..512, got {n}")
            self.nonce_length = n
        if "nonce" in changes:
            self.fixed_nonce = None if changes["nonce"] is None else parse_hex(changes["nonce"])
        if "device_info" in changes:
            info = changes["device_info"]
            if not isinstance(info, dict):
                raise ScenarioError("device_info: an object of Device Info members")
            self.device_info.update(info)
        if "lora" in changes:
            self.lora.configure(changes["lora"] or {})
        if "device_info_padding" in changes:
            self.device_info_padding = parse_int(changes["device_info_padding"], "device_info_padding")
        if "device_info_raw" in changes:
            raw = changes["device_info_raw"]
            self.device_info_raw = None if raw is None else parse_hex(raw)
        if "claim_attestation" in changes:
            ca = changes["claim_attestation"] or {}
            unknown = set(ca) - {"last_byte", "hex"}
            if unknown:
                raise ScenarioError(f"unknown claim_attestation keys: {sorted(unknown)}")
            if "last_byte" in ca:
                self.attestation_last_byte = _u8(ca["last_byte"], "claim_attestation.last_byte")
            if "hex" in ca:
                self.attestation_raw = None if ca["hex"] is None else parse_hex(ca["hex"])
        if "output_states" in changes:
            states = changes["output_states"]
            unknown = set(states) - set(DEFAULT_OUTPUT_STATES)
            if unknown:
                raise ScenarioError(f"unknown output_states keys: {sorted(unknown)}")
            self.output_states.update({k: _u8(v, f"output_states.{k}") for k, v in states.items()})
        if "status" in changes:
            self._set_status(changes["status"])
        if "command_result" in changes:
            cr = changes["command_result"] or {}
            unknown = set(cr) - {"code", "silent", "delay_ms", "channels"}
            if unknown:
                raise ScenarioError(f"unknown command_result keys: {sorted(unknown)}")
            if "code" in cr:
                self.command_result["code"] = self._code(cr["code"])
            if "silent" in cr:
                self.command_result["silent"] = bool(cr["silent"])
            if "delay_ms" in cr:
                self.command_result["delay_ms"] = parse_int(cr["delay_ms"], "command_result.delay_ms")
            if "channels" in cr:
                self.command_result["channels"] = {parse_int(ch, "command_result channel"): self._code(code)
                                                   for ch, code in (cr["channels"] or {}).items()}
        if "refusals" in changes:
            for name, how in (changes["refusals"] or {}).items():
                if name not in REFUSALS:
                    raise ScenarioError(f"unknown refusal {name!r}; known: {sorted(REFUSALS)}")
                if isinstance(how, dict):
                    if "att" in how:
                        self.refusals[name] = bluez_error_for_att(_u8(how["att"], f"refusals.{name}.att"))
                    else:
                        self.refusals[name] = (str(how.get("error", "org.bluez.Error.Failed")),
                                               str(how.get("message", "Operation failed")))
                else:
                    self.refusals[name] = bluez_error_for_att(_u8(how, f"refusals.{name}"))
        if "link" in changes:
            link = changes["link"] or {}
            unknown = set(link) - {"delay_ms", "drop_after", "drop_at"}
            if unknown:
                raise ScenarioError(f"unknown link keys: {sorted(unknown)}")
            if "delay_ms" in link:
                delays = link["delay_ms"] or {}
                self._check_steps(delays, "link.delay_ms")
                self.link["delay_ms"] = {k: parse_int(v, f"link.delay_ms.{k}") for k, v in delays.items()}
            for key in ("drop_after", "drop_at"):
                if key in link:
                    steps = link[key] or []
                    steps = [steps] if isinstance(steps, str) else list(steps)
                    self._check_steps(steps, f"link.{key}")
                    self.link[key] = set(steps)

    @staticmethod
    def _check_steps(steps, what):
        unknown = set(steps) - STEPS
        if unknown:
            raise ScenarioError(f"{what}: unknown steps {sorted(unknown)}; known: {sorted(STEPS)}")

    @staticmethod
    def _code(value):
        code = parse_int(value, "result code")
        if not -128 <= code <= 127:
            raise ScenarioError(f"result code must fit a signed byte, got {code}")
        return code

    def _set_status(self, status):
        unknown = set(status) - {"device_fault", "channels", "length", "hex"}
        if unknown:
            raise ScenarioError(f"unknown status keys: {sorted(unknown)}")
        if "device_fault" in status:
            self.status["device_fault"] = _u8(status["device_fault"], "status.device_fault")
        if "channels" in status:
            chans = status["channels"]
            if isinstance(chans, list):
                chans = dict(enumerate(chans))
            for ch, fields in chans.items():
                k = parse_int(ch, "status channel")
                if not 0 <= k <= 3:
                    raise ScenarioError(f"status channel must be 0..3, got {k}")
                unknown = set(fields) - {"state", "fault", "level", "current"}
                if unknown:
                    raise ScenarioError(f"unknown status channel keys: {sorted(unknown)}")
                for name in ("state", "fault", "level"):
                    if name in fields:
                        self.status["channels"][k][name] = _u8(fields[name], f"status.{name}")
                if "current" in fields:
                    cur = parse_int(fields["current"], "status.current")
                    if not 0 <= cur <= 0xFFFF:
                        raise ScenarioError(f"status.current must fit 16 bits, got {cur}")
                    self.status["channels"][k]["current"] = cur
        if "length" in status:
            self.status["length"] = parse_int(status["length"], "status.length")
        if "hex" in status:
            self.status["hex"] = None if status["hex"] is None else parse_hex(status["hex"])

    def _status_value(self):
        if self.status["hex"] is not None:
            return self.status["hex"]
        chans = self.status["channels"]
        out = bytes([self.status["device_fault"]])
        out += bytes(c["state"] for c in chans) + bytes(c["fault"] for c in chans) + bytes(c["level"] for c in chans)
        out += b"".join(struct.pack("<H", c["current"]) for c in chans)
        length = self.status["length"]
        return (out + bytes(max(0, length - len(out))))[:length]

    def _device_info_value(self):
        if self.device_info_raw is not None:
            return self.device_info_raw
        doc = {k: self.device_info[k] for k in DEVICE_INFO_MEMBERS if k in self.device_info}
        doc.update({k: v for k, v in self.device_info.items() if k not in doc})
        return json.dumps(doc, separators=(",", ":")).encode() + bytes(self.device_info_padding)

    # --- link faults ---------------------------------------------------------------------------------
    @staticmethod
    def _step(char, op, value=b""):
        if char.uuid == SECURITY_CONTROL:
            if op == "read":
                return "nonce"
            return "bond" if value == b"S" else "proof"
        return {(DEVICE_INFO, "read"): "device_info", (STATUS, "read"): "status", (COMMANDS, "write"): "command",
                (CLAIM, "write"): "claim_write", (CLAIM, "read"): "claim_read"}.get((char.uuid, op))

    def answer_delay_ms(self, char, op):
        if char.uuid == CONFIG:
            return self.config.answer_delay_ms(op)
        step = self._last_step if (char.uuid, op) == self._last_key else self._step(char, op)
        return self.link["delay_ms"].get(step, 0)

    def after_answer(self, char, op):
        if char.uuid == CONFIG:
            return self.config.after_answer(op)
        step = self._last_step if (char.uuid, op) == self._last_key else self._step(char, op)
        if step in self.link["drop_after"]:
            GLib.idle_add(lambda: (self.drop_link(), False)[1], priority=GLib.PRIORITY_HIGH)

    _last_key = None
    _last_step = None

    def _enter(self, char, op, value=b""):
        """Notes the step of this request; a step listed in link.drop_at ends the link instead."""
        step = self._step(char, op, value)
        self._last_key, self._last_step = (char.uuid, op), step
        if step in self.link["drop_at"]:
            GLib.idle_add(lambda: (self.drop_link(), False)[1], priority=GLib.PRIORITY_HIGH)
            raise DeviceError("org.bluez.Error.Failed", "Operation failed")
        return step

    # --- behaviour -----------------------------------------------------------------------------------
    def on_connect(self):
        self._reset_link()
        self.ota.on_connect()

    def on_disconnect(self):
        self._reset_link()
        self.ota.on_disconnect()
        self.config.on_disconnect()

    def _refuse(self, name):
        error, message = self.refusals[name]
        raise DeviceError(error, message)

    def _protocol_error(self, text):
        self.security["protocol_errors"].append(text)
        self._refuse("malformed")

    def _bonded_now(self):
        return self.central in self.bonds and self.bonds[self.central] == self.bond_generation

    def on_read(self, char, options):
        if char.uuid == CONFIG:
            if not self.authorized:
                self._refuse("command")
            return self.config.on_read()
        step = self._enter(char, "read")
        if step == "nonce":
            nonce = self.fixed_nonce if self.fixed_nonce is not None else os.urandom(self.nonce_length)
            self.nonce = nonce
            self.security["nonces"] += 1
            self.nonces.append(nonce.hex())
            return nonce
        if step == "device_info":
            self.reads["device_info"] += 1
            return self._device_info_value()
        if step == "status":
            self.reads["status"] += 1
            return self._status_value()
        if step == "claim_read":
            if self.attestation_raw is not None:
                value = self.attestation_raw
            elif self.challenge is None:
                self.security["protocol_errors"].append("claim attestation read before a challenge was written")
                value = b""
            else:
                value = claim_attestation(self.key, self.challenge, self.attestation_last_byte)
            self.attestations.append(value.hex())
            return value
        return char.value

    def on_write(self, char, value, write_type, options):
        if self.ota.handles(char):
            return self.ota.on_write(char, value)
        if char.uuid == CONFIG:
            if not self.authorized:
                self._refuse("command")
            self.config.on_write(value)
            return
        step = self._enter(char, "write", value)
        if step == "bond":
            self.security["bond_requests"] += 1
            if self.pairing_window:
                self.security["window_bonds"] += 1
                self._authorize("window")
                return
            if self._bonded_now():
                self.security["bond_accepted"] += 1
                self._authorize("bond")
                return
            self.security["bond_refused"] += 1
            self._refuse("bond")
        if step == "proof":
            if len(value) != 17 or value[0:1] != b"P":
                self._protocol_error(f"security control write {value.hex()} is neither 'S' nor 'P' and 16 bytes")
            self.security["proofs"] += 1
            nonce, self.nonce = self.nonce, None  # one proof per nonce
            if nonce is None:
                self.security["proofs_refused"] += 1
                self.security["protocol_errors"].append("proof written before a nonce was read")
                self._refuse("proof")
            expected = hmac.new(self.key, nonce, hashlib.sha256).digest()[:16]
            if not hmac.compare_digest(expected, value[1:]):
                self.security["proofs_refused"] += 1
                self._refuse("proof")
            self.security["proofs_accepted"] += 1
            self._authorize("proof")
            return
        if step == "command":
            self._command(value)
            return
        if step == "claim_write":
            if len(value) != 16:
                self._protocol_error(f"claim challenge of {len(value)} bytes, expected 16")
            self.challenge = bytes(value)
            self.challenges.append(value.hex())
            return
        super().on_write(char, value, write_type, options)

    def _authorize(self, how):
        self.authorized = how
        if self.central is not None:
            self.bonds[self.central] = self.bond_generation

    def _command(self, frame):
        if not self.authorized:
            self.refused_frames.append(frame.hex())
            self._refuse("command")
        record = {"hex": frame.hex()}
        self.frames.append(record)
        if len(frame) != 9:
            self.config.command_frame(frame, record)  # raises when the frame is refused
            self.lora.command_frame(frame)
            return
        opcode, ch, b, c, token = struct.unpack("<BBHBI", frame)
        record.update(opcode=opcode, channel=ch, token=token)
        if token == 0:
            code = CODE_COMMAND_TOKEN_REQUIRED
        elif opcode in OUTPUT_OPCODES and ch > 3:
            code = CODE_INVALID_CHANNEL
        else:
            code = self.command_result["channels"].get(ch, self.command_result["code"])
        record["code"] = code
        if code == 0 and opcode in OUTPUT_OPCODES:
            self._apply_output(OUTPUT_OPCODES[opcode], ch, b, c)
        if self.command_result["silent"]:
            return
        result = struct.pack("<BIBBbB", 1, token, opcode, ch, code, 0)

        def send():
            if self.central is not None:
                char = self.find_characteristic(COMMANDS)
                self.notifications.append({"hex": result.hex(), "subscribed": bool(char and char.notifying)})
                self.notify(COMMANDS, result)
            return False

        delay = self.command_result["delay_ms"]
        if delay > 0:
            GLib.timeout_add(delay, send)
        else:
            GLib.idle_add(send)  # after the write's acknowledgement, as the firmware does

    def _apply_output(self, what, ch, b, c):
        chan = self.status["channels"][ch]
        if what == "on":
            chan.update(state=self.output_states["on"], level=100)
        elif what == "off":
            chan.update(state=self.output_states["off"], level=0)
        elif what == "pulse":
            chan.update(state=self.output_states["pulse"], level=100)
        elif what == "level":
            level = min(c, 100)
            chan.update(state=self.output_states["on" if level else "off"], level=level)


DEVICE_KINDS["controller"] = ControllerDevice
