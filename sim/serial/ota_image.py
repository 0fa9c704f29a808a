#!/usr/bin/python3
"""ota_image.py IMAGE --size N [--seed S] [--sig PATH] [--bad-signature] [--no-magic]

Writes a test firmware image of N bytes (the GBL tag EB 17 A6 03, then bytes drawn from the seed) and
its detached signature (ECDSA P-256 over SHA-256 of the image, 64 bytes r || s, under the simulator's
test key) to PATH, IMAGE.sig unless given. --bad-signature signs other bytes; --no-magic leaves the tag
out. Prints {"image": IMAGE, "signature": PATH, "bytes": N, "sha256": ...}.

As a module: make_image(size, seed) and sign(image) for tests."""

import argparse
import hashlib
import json
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cryptography.hazmat.primitives import hashes  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec, utils  # noqa: E402

import ota_key  # noqa: E402

GBL_TAG = bytes([0xEB, 0x17, 0xA6, 0x03])


def make_image(size, seed=1, magic=True):
    body = random.Random(seed).randbytes(max(size - 4, 0))
    return ((GBL_TAG if magic else b"\x00\x00\x00\x00") + body)[:size]


def sign(image):
    der = ota_key.private_key().sign(bytes(image), ec.ECDSA(hashes.SHA256()))
    r, s = utils.decode_dss_signature(der)
    return r.to_bytes(32, "big") + s.to_bytes(32, "big")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("image")
    p.add_argument("--size", type=int, required=True)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--sig")
    p.add_argument("--bad-signature", action="store_true")
    p.add_argument("--no-magic", action="store_true")
    a = p.parse_args()
    image = make_image(a.size, a.seed, not a.no_magic)
    sig_path = a.sig or a.image + ".sig"
    with open(a.image, "wb") as f:
        f.write(image)
    with open(sig_path, "wb") as f:
        f.write(sign(image + b"\x00" if a.bad_signature else image))
    print(json.dumps({"image": a.image, "signature": sig_path, "bytes": len(image),
                      "sha256": hashlib.sha256(image).hexdigest()}))


if __name__ == "__main__":
    main()
