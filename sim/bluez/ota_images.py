#!/usr/bin/python3
"""Test firmware images for the simulated controllers and sensors, and the test key pair that signs
controller images (ECDSA P-256 over SHA-256; the detached signature is r and s, 32 bytes each).

An image is a GBL file as far as the desktop can tell: it starts with the GBL header tag EB 17 A6 03.
What follows is ours: a u32 length, "HVER" and the version it installs (major, minor, patch), then
deterministic filler, and the CRC-32 of everything before it as the last four bytes, which the
simulated sensor bootloader checks.

  ota_images.py image SIZE OUT [--version 1.2.3] [--seed N] [--sign]   (--sign writes OUT.sig too)
  ota_images.py sign IMAGE SIG
"""

import argparse
import hashlib
import struct
import sys
import zlib

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature, encode_dss_signature

GBL_TAG = bytes([0xEB, 0x17, 0xA6, 0x03])
VERSION_MARK = b"HVER"
HEADER_LENGTH = 16
# The test key: a fixed scalar, so that the simulator and the tests agree without sharing files.
TEST_KEY_SCALAR = int.from_bytes(hashlib.sha256(b"halvora-sim-ota-test-key").digest(), "big") % (2 ** 255)


def private_key():
    return ec.derive_private_key(TEST_KEY_SCALAR, ec.SECP256R1())


def public_key():
    return private_key().public_key()


def make_image(size, version=(1, 0, 0), seed=0):
    """A test image of exactly `size` bytes (at least 20)."""
    if size < HEADER_LENGTH + 4:
        raise ValueError("an image needs at least 20 bytes")
    head = GBL_TAG + struct.pack("<I", size) + VERSION_MARK + bytes(version) + bytes([seed & 0xFF])
    filler_length = size - len(head) - 4
    out = bytearray()
    counter = 0
    while len(out) < filler_length:
        out += hashlib.sha256(struct.pack("<II", seed, counter)).digest()
        counter += 1
    body = head + bytes(out[:filler_length])
    return body + struct.pack("<I", zlib.crc32(body) & 0xFFFFFFFF)


def image_version(image):
    """The version an image installs, or None when it carries none."""
    if len(image) >= HEADER_LENGTH and image[:4] == GBL_TAG and image[8:12] == VERSION_MARK:
        return tuple(image[12:15])
    return None


def image_intact(image):
    """The checks the sensor bootloader makes: tag, declared length, trailing CRC."""
    if len(image) < HEADER_LENGTH + 4 or image[:4] != GBL_TAG:
        return False
    if struct.unpack_from("<I", image, 4)[0] != len(image):
        return False
    return struct.unpack_from("<I", image, len(image) - 4)[0] == (zlib.crc32(image[:-4]) & 0xFFFFFFFF)


def sign(image, key=None):
    der = (key or private_key()).sign(bytes(image), ec.ECDSA(hashes.SHA256()))
    r, s = decode_dss_signature(der)
    return r.to_bytes(32, "big") + s.to_bytes(32, "big")


def verify(image, signature, key=None):
    if len(signature) != 64:
        return False
    der = encode_dss_signature(int.from_bytes(signature[:32], "big"), int.from_bytes(signature[32:], "big"))
    try:
        (key or public_key()).verify(der, bytes(image), ec.ECDSA(hashes.SHA256()))
        return True
    except InvalidSignature:
        return False


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="what", required=True)
    p = sub.add_parser("image")
    p.add_argument("size", type=int)
    p.add_argument("out")
    p.add_argument("--version", default="1.0.0")
    p.add_argument("--seed", type=int, default=0)
    p.add_argument("--sign", action="store_true")
    s = sub.add_parser("sign")
    s.add_argument("image")
    s.add_argument("sig")
    args = parser.parse_args(argv)
    if args.what == "image":
        version = tuple(int(x) for x in args.version.split("."))
        image = make_image(args.size, version, args.seed)
        with open(args.out, "wb") as f:
            f.write(image)
        if args.sign:
            with open(args.out + ".sig", "wb") as f:
                f.write(sign(image))
    else:
        with open(args.image, "rb") as f:
            image = f.read()
        with open(args.sig, "wb") as f:
            f.write(sign(image))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
