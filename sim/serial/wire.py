"""The controller's side of the USB-RS485 frame, written from the protocol description alone: COBS,
the 20-byte header, ChaCha20-Poly1305 and the HKDF key schedule with the firmware's labels."""

import struct

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

MAGIC = 0x5648  # "HV"
VERSION = 1
HEADER = 20
TAG = 16
MAX_BODY = 1024
REQUEST, RESPONSE = 1, 2

ROOT_SALT = b"halvora-qel-usb-rs485-root-salt-v1"
SESSION_SALT = b"halvora-qel-usb-rs485-session-salt-v1"
ROOT_LABELS = (b"qel-root-h2d-key-v1", b"qel-root-d2h-response-key-v1", b"qel-root-d2h-event-key-v1")
SESSION_LABELS = (b"qel-session-h2d-key-v1", b"qel-session-d2h-response-key-v1", b"qel-session-d2h-event-key-v1")


def cobs_encode(data: bytes) -> bytes:
    out = bytearray()
    block = bytearray()
    for b in data:
        if b == 0:
            out.append(len(block) + 1)
            out += block
            block = bytearray()
        else:
            block.append(b)
            if len(block) == 254:
                out.append(0xFF)
                out += block
                block = bytearray()
    out.append(len(block) + 1)
    out += block
    return bytes(out)


def cobs_decode(data: bytes) -> bytes:
    out = bytearray()
    i = 0
    while i < len(data):
        code = data[i]
        i += 1
        if code == 0 or i + code - 1 > len(data):
            raise ValueError("bad COBS block")
        out += data[i:i + code - 1]
        i += code - 1
        if code != 0xFF and i < len(data):
            out.append(0)
    return bytes(out)


def _hkdf(ikm: bytes, salt: bytes, info: bytes) -> bytes:
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info).derive(ikm)


class Keys:
    def __init__(self, h2d, d2h, event, session):
        self.h2d, self.d2h, self.event, self.session = h2d, d2h, event, session


def root_keys(link_key: bytes) -> Keys:
    return Keys(*[_hkdf(link_key, ROOT_SALT, label) for label in ROOT_LABELS], session=False)


def session_keys(link_key: bytes, challenge: bytes, nonce: bytes, value: int) -> Keys:
    context = b"\x01" + challenge + nonce + struct.pack("<Q", value)
    return Keys(*[_hkdf(link_key, SESSION_SALT, label + context) for label in SESSION_LABELS], session=True)


def pack_header(frame_type, opcode, status, session_id, counter, body_len) -> bytes:
    return struct.pack("<HBBBBIQH", MAGIC, VERSION, frame_type, opcode, status, session_id, counter, body_len)


class Frame:
    def __init__(self, frame_type, opcode, status, session_id, counter, body_len, raw):
        self.frame_type, self.opcode, self.status = frame_type, opcode, status
        self.session_id, self.counter, self.body_len = session_id, counter, body_len
        self.raw = raw  # header + ciphertext + tag


def parse_header(cobs: bytes):
    """The plain header of a received frame (it is the associated data, so it travels in the clear)."""
    raw = cobs_decode(cobs)
    if len(raw) < HEADER + TAG:
        raise ValueError("short frame")
    magic, version, ftype, opcode, status, sid, counter, blen = struct.unpack("<HBBBBIQH", raw[:HEADER])
    if magic != MAGIC or version != VERSION or blen != len(raw) - HEADER - TAG:
        raise ValueError("bad header")
    return Frame(ftype, opcode, status, sid, counter, blen, raw)


def open_body(key: bytes, frame: Frame):
    """The request body, or None when the key does not authenticate the frame."""
    try:
        return ChaCha20Poly1305(key).decrypt(frame.raw[6:18], frame.raw[HEADER:], frame.raw[:HEADER])
    except Exception:
        return None


def seal_frame(key: bytes, frame_type, opcode, status, session_id, counter, body: bytes) -> bytes:
    """A complete frame as it goes on the wire, delimiter included."""
    header = pack_header(frame_type, opcode, status, session_id, counter, len(body))
    sealed = ChaCha20Poly1305(key).encrypt(header[6:18], body, header)
    return cobs_encode(header + sealed) + b"\x00"
