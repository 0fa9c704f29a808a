#!/usr/bin/python3
"""Independent controller-side implementation of the USB-RS485 frame, for cross-checking.

Reads one JSON task per line on stdin and writes one JSON answer per line. Built only on
python3-cryptography; it shares no code with the C++ codec.
"""
import json
import struct
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

# The firmware's key schedule texts.
LABELS = {
    "root": (b"halvora-qel-usb-rs485-root-salt-v1",
             [b"qel-root-h2d-key-v1", b"qel-root-d2h-response-key-v1", b"qel-root-d2h-event-key-v1"]),
    "session": (b"halvora-qel-usb-rs485-session-salt-v1",
                [b"qel-session-h2d-key-v1", b"qel-session-d2h-response-key-v1", b"qel-session-d2h-event-key-v1"]),
}
MAGIC = 0x5648


def keys(link_key, level, context):
    salt, labels = LABELS[level]
    return [HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=label + context).derive(link_key)
            for label in labels]


def cobs_encode(data):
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
                out.append(255)
                out += block
                block = bytearray()
    out.append(len(block) + 1)
    out += block
    return bytes(out)


def cobs_decode(data):
    out = bytearray()
    i = 0
    while i < len(data):
        code = data[i]
        if code == 0 or i + code > len(data):
            raise ValueError("bad cobs")
        out += data[i + 1:i + code]
        i += code
        if code != 255 and i < len(data):
            out.append(0)
    return bytes(out)


def encode(task):
    k = keys(bytes.fromhex(task["link_key"]), task["level"], bytes.fromhex(task["context"]))
    body = bytes.fromhex(task["body"])
    header = struct.pack("<HBBBBIQH", MAGIC, 1, task["frame_type"], task["opcode"], task["status"],
                         task["session_id"], task["counter"], len(body))
    nonce = header[6:18]
    sealed = ChaCha20Poly1305(k[1]).encrypt(nonce, body, header)
    return {"frame": cobs_encode(header + sealed).hex()}


def decode(task):
    k = keys(bytes.fromhex(task["link_key"]), task["level"], bytes.fromhex(task["context"]))
    raw = bytes.fromhex(task["frame"])
    if not raw or raw[-1] != 0 or 0 in raw[:-1]:
        return {"error": "delimiter"}
    plain = cobs_decode(raw[:-1])
    header, sealed = plain[:20], plain[20:]
    magic, version, ftype, opcode, status, session_id, counter, length = struct.unpack("<HBBBBIQH", header)
    if magic != MAGIC or version != 1 or ftype != 1 or length != len(sealed) - 16:
        return {"error": "header"}
    try:
        body = ChaCha20Poly1305(k[0]).decrypt(header[6:18], sealed, header)
    except InvalidTag:
        return {"error": "auth"}
    return {"opcode": opcode, "status": status, "session_id": session_id, "counter": counter, "body": body.hex()}


def main():
    for line in sys.stdin:
        if not line.strip():
            continue
        task = json.loads(line)
        if task["op"] == "keys":
            k = keys(bytes.fromhex(task["link_key"]), task["level"], bytes.fromhex(task["context"]))
            answer = {"keys": [x.hex() for x in k]}
        elif task["op"] == "encode":
            answer = encode(task)
        else:
            answer = decode(task)
        print(json.dumps(answer), flush=True)


if __name__ == "__main__":
    main()
