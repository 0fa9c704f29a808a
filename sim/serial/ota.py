"""Firmware update on a simulated controller, opcodes 0x20 (BEGIN, END, abort) and 0x21 (DATA).

BEGIN erases the update bank (after `erase_s`), DATA is written only at the expected offset (a chunk
repeated after a lost acknowledgement is acknowledged again), END checks that the whole image
arrived, its CRC-32 and its ECDSA P-256 signature (SHA-256 over the image, 64 bytes r || s) under the
test public key (ota_image.py), after `verify_s`, and stages it. Scenario fields of a controller:

  "ota": {"erase_s": 1.0, "verify_s": 0.2, "public_key": "04..."}   (all optional)

Faults (per controller, as the other faults):

  ota_lose_data: n          the next n DATA requests are lost on the way in (no reply, nothing written)
  ota_lose_data_ack: n      the next n DATA acknowledgements are lost after the chunk was written
  ota_wrong_data_ack: "count" | "result"
                            the next DATA acknowledgement names one byte too many, or carries ErrFlash
  ota_corrupt_bank: true    a byte of the bank flips as it is written (END answers ErrCrc)
  ota_end: "lost_then_silence"   END verified and staged, its reply lost, the controller restarts into
                                 its bootloader and answers nothing more
           "lost_steady"         END not accepted, its reply lost, every later request answered
           "stale_steady"        END not accepted, its reply carries the previous request's counter,
                                 every later request answered
           "lost_then_stop": n   END not accepted, its reply lost, n more probes answered, then silence

State (in the controller's "state" entry): "ota": {begins, ends, image_id, size, received, bank_len,
bank_sha256, staged, staged_image_id, data_requests}."""

import hashlib
import struct
import time
import zlib

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, utils

import controller
import ota_key

OTA_CONTROL, OTA_DATA = 0x20, 0x21
OP_BEGIN, OP_END, OP_ABORT, OP_DATA_ACK = 0x01, 0x02, 0x03, 0x10
(OK, ERR_STATE, ERR_SIZE, ERR_BANK, ERR_OFFSET, ERR_CRC, ERR_INCOMPLETE, ERR_ARG, ERR_FLASH,
 ERR_SIGNATURE) = range(10)
BANK_SIZE = 1572864
TARGETS = (0, 1, 2, 0xFE)

_time_scale = [1.0]


def set_time_scale(factor):
    _time_scale[0] = factor if factor and factor > 0 else 1.0


def _pause(seconds):
    if seconds > 0:
        time.sleep(seconds * _time_scale[0])


def _state(ctl):
    st = getattr(ctl, "ota", None)
    if st is None:
        st = ctl.ota = {"begins": 0, "ends": 0, "image_id": None, "size": 0, "bank": bytearray(), "active": False,
                        "last_chunk": None, "staged": False, "staged_image_id": None, "data_requests": 0,
                        "probes_left": None, "end_lost": False}
    return st


def _settings(ctl):
    return ctl.spec.get("ota", {})


def _public_key(ctl):
    text = _settings(ctl).get("public_key")
    if text:
        return ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), bytes.fromhex(text))
    return ota_key.private_key().public_key()


def _signature_ok(ctl, image, signature):
    r = int.from_bytes(signature[:32], "big")
    s = int.from_bytes(signature[32:], "big")
    if r == 0 or s == 0:
        return False
    try:
        _public_key(ctl).verify(utils.encode_dss_signature(r, s), bytes(image), ec.ECDSA(hashes.SHA256()))
        return True
    except InvalidSignature:
        return False


def _control_ack(op, result):
    return 0, bytes([op, result])


def _data_ack(result, received):
    return 0, bytes([OP_DATA_ACK, result]) + struct.pack("<I", received)


def _begin(ctl, st, body):
    if len(body) != 10:
        return _control_ack(OP_BEGIN, ERR_ARG)
    target = body[1]
    image_id, size = struct.unpack_from("<II", body, 2)
    if target not in TARGETS:
        return _control_ack(OP_BEGIN, ERR_ARG)
    if size == 0 or size > BANK_SIZE:
        return _control_ack(OP_BEGIN, ERR_SIZE)
    st["begins"] += 1
    _pause(float(_settings(ctl).get("erase_s", 1.0)))
    st.update(image_id=image_id, size=size, bank=bytearray(), active=True, last_chunk=None, staged=False,
              staged_image_id=None, end_lost=False, probes_left=None, data_requests=0)
    return _control_ack(OP_BEGIN, OK)


def _end(ctl, st, body):
    st["ends"] += 1
    if len(body) != 70 or body[5] != 64:
        return _control_ack(OP_END, ERR_ARG)
    if st["end_lost"]:
        return None  # the same END sent again finds the same deaf controller
    if not st["active"]:
        return _control_ack(OP_END, ERR_STATE)
    mode = ctl.faults.pop("ota_end", None)
    if mode == "stale_steady":
        st.update(active=False, end_lost=True)
        ctl.faults["late"] = 1
        return _control_ack(OP_END, ERR_SIGNATURE)
    if mode == "lost_steady" or (isinstance(mode, dict) and "lost_then_stop" in mode):
        # Refused without a word; the controller carries on (for a while).
        st.update(active=False, end_lost=True)
        if isinstance(mode, dict):
            st["probes_left"] = int(mode["lost_then_stop"])
        return None
    if len(st["bank"]) != st["size"]:
        return _control_ack(OP_END, ERR_INCOMPLETE)
    crc = struct.unpack_from("<I", body, 1)[0]
    _pause(float(_settings(ctl).get("verify_s", 0.2)))
    if zlib.crc32(bytes(st["bank"])) & 0xFFFFFFFF != crc:
        return _control_ack(OP_END, ERR_CRC)
    if not _signature_ok(ctl, st["bank"], body[6:70]):
        return _control_ack(OP_END, ERR_SIGNATURE)
    st.update(active=False, staged=True, staged_image_id=st["image_id"])
    if mode == "lost_then_silence":
        # Restarted into the bootloader: the session is gone and the application speaks no more.
        ctl.reboot()
        ctl.faults["silence"] = True
        return None
    return _control_ack(OP_END, OK)


def _control(ctl, body):
    st = _state(ctl)
    if not body:
        return _control_ack(OP_BEGIN, ERR_ARG)
    op = body[0]
    if op == OP_BEGIN:
        return _begin(ctl, st, body)
    if op == OP_END:
        return _end(ctl, st, body)
    if op == OP_ABORT and len(body) == 1:
        st.update(active=False, bank=bytearray(), last_chunk=None)
        return _control_ack(OP_ABORT, OK)
    return 0, bytes([OP_BEGIN, ERR_ARG])


def _data(ctl, body):
    st = _state(ctl)
    if ctl._take("ota_lose_data"):
        return None
    st["data_requests"] += 1
    if len(body) < 5:
        return _data_ack(ERR_ARG, len(st["bank"]))
    if not st["active"]:
        return _data_ack(ERR_STATE, len(st["bank"]))
    offset = struct.unpack_from("<I", body)[0]
    chunk = bytes(body[4:])
    expected = len(st["bank"])
    if offset == expected:
        if offset + len(chunk) > st["size"]:
            return _data_ack(ERR_SIZE, expected)
        written = bytearray(chunk)
        if ctl._take("ota_corrupt_bank"):
            written[0] ^= 0x01
        st["bank"] += written
        st["last_chunk"] = (offset, chunk)
    elif st["last_chunk"] != (offset, chunk):
        return _data_ack(ERR_OFFSET, expected)
    # else: the previous chunk again, after its acknowledgement was lost: acknowledged again.
    received = len(st["bank"])
    if ctl._take("ota_lose_data_ack"):
        return None
    wrong = ctl.faults.pop("ota_wrong_data_ack", None)
    if wrong == "count":
        return _data_ack(OK, received + 1)
    if wrong == "result":
        return _data_ack(ERR_FLASH, received)
    return _data_ack(OK, received)


_plain_probe = controller.HANDLERS[controller.PROBE]


def _probe(ctl, body):
    st = getattr(ctl, "ota", None)
    if st is not None and st.get("probes_left") is not None:
        if st["probes_left"] <= 0:
            return None
        st["probes_left"] -= 1
    return _plain_probe(ctl, body)


def _state_entry(ctl):
    st = getattr(ctl, "ota", None)
    if st is None:
        return {}
    return {"ota": {"begins": st["begins"], "ends": st["ends"], "image_id": st["image_id"], "size": st["size"],
                    "received": len(st["bank"]), "bank_len": len(st["bank"]),
                    "bank_sha256": hashlib.sha256(bytes(st["bank"])).hexdigest(), "staged": st["staged"],
                    "staged_image_id": st["staged_image_id"], "data_requests": st["data_requests"]}}


controller.register_handler(OTA_CONTROL, _control)
controller.register_handler(OTA_DATA, _data)
controller.register_handler(controller.PROBE, _probe)
controller.STATE_EXTRAS.append(_state_entry)
