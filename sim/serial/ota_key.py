"""The simulated controllers' firmware signing key: a fixed ECDSA P-256 test key, known to everyone and
trusted by nothing but the simulator."""

import hashlib

from cryptography.hazmat.primitives.asymmetric import ec

_SEED = b"halvora serial simulator: firmware test key"
_ORDER = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551


def private_key():
    scalar = int.from_bytes(hashlib.sha256(_SEED).digest(), "big") % (_ORDER - 1) + 1
    return ec.derive_private_key(scalar, ec.SECP256R1())
