"""One simulated Qel controller on the wire: its link key, device information, status, the session it
holds, the faults it plays and the log of what it received. Opcode handlers live in HANDLERS so that
more wired operations can be added from other modules (register_handler)."""

import json
import os
import struct

import wire

HELLO, PROBE, DEVICE_INFO, STATUS, CONFIRM = 0x00, 0x01, 0x02, 0x03, 0x04
MODES = {"unknown": 0, "ac": 1, "dc": 2}
ROLES = {"modbus_master": 0, "modbus_slave": 1, "bacnet_mstp": 2, "usb_app": 3}

# opcode -> function(controller, body) -> (status, reply body), or None for a reply that is lost
HANDLERS = {}
# functions(controller) -> dict merged into the controller's "state" entry
STATE_EXTRAS = []


def register_handler(opcode, fn):
    HANDLERS[opcode] = fn


def parse_serial(value):
    if isinstance(value, int):
        return value
    text = str(value)
    return int(text[2:] if text.lower().startswith("0x") else text, 16)


def encode_device_info(info, serial):
    provisioned = 1 if info.get("provisioned", True) else 0
    second = info.get("second_flag", provisioned)
    hw = info.get("hw_rev", 1 if provisioned else 0)
    reported = parse_serial(info["serial"]) if "serial" in info else (serial if provisioned else 0)
    eui = bytes.fromhex(info.get("dev_eui", "00" * 8)) if provisioned or "dev_eui" in info else bytes(8)
    fw = info.get("fw_version", "1.0.0").encode()
    mode = MODES.get(info.get("mode", "ac"), info.get("mode")) if isinstance(info.get("mode", "ac"), str) else info["mode"]
    role = info.get("rs485_role", "usb_app")
    role = ROLES.get(role, 0) if isinstance(role, str) else role
    return (bytes([1, provisioned, second, hw]) + struct.pack("<I", reported) + eui + bytes([len(fw)]) + fw +
            bytes([mode, role]) + struct.pack("<I", info.get("rs485_baud", 115200)))


def _probe(ctl, body):
    return 0, json.dumps(ctl.spec.get("probe", {"model": "QEL", "serial": "%08X" % ctl.serial})).encode() \
        if not isinstance(ctl.spec.get("probe"), str) else ctl.spec["probe"].encode()


def _device_info(ctl, body):
    if ctl.faults.get("bad_device_info"):
        info = dict(ctl.spec.get("device_info", {}))
        info["serial"] = "%08X" % ((ctl.serial + 1) & 0xFFFFFFFF)  # no longer tied to the DevEUI
        return 0, encode_device_info(info, ctl.serial)
    if ctl.faults.get("identity_mismatch"):
        other = (ctl.serial & 0xFFFF0000) | ((ctl.serial + 1) & 0xFFFF)
        info = dict(ctl.spec.get("device_info", {}))
        eui = bytearray.fromhex(info.get("dev_eui", "00" * 8))
        eui[5:8] = bytes([(other >> 16) & 0xFF, (other >> 8) & 0xFF, other & 0xFF])
        info["dev_eui"] = eui.hex()
        info["serial"] = "%08X" % other
        return 0, encode_device_info(info, other)
    return 0, encode_device_info(ctl.spec.get("device_info", {}), ctl.serial)


def _status(ctl, body):
    return 0, bytes.fromhex(ctl.spec.get("status", "00" * 21).replace(" ", ""))


register_handler(PROBE, _probe)
register_handler(DEVICE_INFO, _device_info)
register_handler(STATUS, _status)


class Controller:
    def __init__(self, spec):
        self.spec = spec
        self.serial = parse_serial(spec["serial"])
        self.link_key = bytes.fromhex(spec["link_key"])
        self.root = wire.root_keys(self.link_key)
        self.faults = dict(spec.get("faults", {}))
        self.session = None  # {"id", "keys", "value", "last"}
        self.last_reply = None  # (counter, frame) of the last answered request
        self.hellos = 0
        self.requests = []

    def state(self):
        st = {"serial": "%08X" % self.serial, "hellos": self.hellos, "requests": self.requests,
              "session_id": self.session["id"] if self.session else None, "faults": self.faults}
        for extra in STATE_EXTRAS:
            st.update(extra(self))
        return st

    def reboot(self):
        self.session = None
        self.last_reply = None

    def _take(self, name):
        """A counted fault: true while its count lasts."""
        n = self.faults.get(name, 0)
        if n:
            self.faults[name] = n - 1 if isinstance(n, int) and not isinstance(n, bool) else n
            return True
        return False

    def answer(self, frame):
        """The reply frame (bytes with delimiter) for a received frame, or None to stay silent."""
        if frame.frame_type != wire.REQUEST:
            return None
        if frame.opcode == HELLO:
            return self._hello(frame)
        s = self.session
        if s is None or frame.session_id != s["id"]:
            return None
        body = wire.open_body(s["keys"].h2d, frame)
        if body is None:
            return None
        retry = s["last"] == frame.counter
        self.requests.append({"opcode": frame.opcode, "counter": frame.counter, "session_id": frame.session_id,
                              "retry": retry})
        if self.faults.get("silence"):
            return None
        if self._take("drop"):
            if not retry:
                s["last"] = frame.counter
            return None
        if frame.counter < s["last"]:
            return self._reply(s["keys"], frame, 3, b"")
        s["last"] = frame.counter
        if frame.opcode == CONFIRM:
            if body != struct.pack("<Q", s["value"]):
                return self._reply(s["keys"], frame, 7, b"")
            s["confirmed"] = True
            return self._reply(s["keys"], frame, 0, b"")
        if not s.get("confirmed"):
            return self._reply(s["keys"], frame, 7, b"")
        # "status" answers the next request with that status once; "status_always" every request.
        status = self.faults.pop("status", None) or self.faults.get("status_always")
        if status:
            return self._reply(s["keys"], frame, int(status), b"")
        handler = HANDLERS.get(frame.opcode)
        if handler is None:
            return self._reply(s["keys"], frame, 5, b"")
        answered = handler(self, body)
        if answered is None:
            return None
        code, reply = answered
        if self._take("late"):
            # Answers as if to the request before this one.
            return wire.seal_frame(s["keys"].d2h, wire.RESPONSE, frame.opcode, 0, frame.session_id,
                                   frame.counter - 1, reply)
        return self._reply(s["keys"], frame, code, reply)

    def _reply(self, keys, frame, status, body):
        return wire.seal_frame(keys.d2h, wire.RESPONSE, frame.opcode, status, frame.session_id, frame.counter, body)

    def _hello(self, frame):
        body = wire.open_body(self.root.h2d, frame)
        if body is None:
            if not self.faults.get("wrong_key"):
                return None
            # A controller with another key answers under its own, which the host cannot authenticate.
            self.hellos += 1
            return wire.seal_frame(self.root.d2h, wire.RESPONSE, HELLO, 2, frame.session_id, frame.counter, b"")
        if len(body) != 17 or body[0] != 1 or self.faults.get("silence"):
            return None
        self.hellos += 1
        challenge = body[1:17]
        nonce = os.urandom(16)
        value = int.from_bytes(os.urandom(8), "little") or 1
        if self.faults.get("v_low_zero"):
            value = (value & 0xFFFFFFFF00000000) or (1 << 32)
        status = int(self.faults.get("hello_status", 0))
        echo = bytes([challenge[0] ^ 0xFF]) + challenge[1:] if self.faults.get("bad_echo") else challenge
        reply = b"\x01" + echo + nonce + struct.pack("<Q", value)
        keys = wire.session_keys(self.link_key, challenge, nonce, value)
        session_id = (value & 0xFFFFFFFF) or 1
        self.session = {"id": session_id, "keys": keys, "value": value, "last": 0, "confirmed": False}
        return wire.seal_frame(self.root.d2h, wire.RESPONSE, HELLO, status, frame.session_id, frame.counter, reply)
