"""An independent requester for tests: python3-zmq for the exchange and
python3-cryptography (OpenSSL) for keys and decryption, so that nothing of
the service's own Crypto++ code judges its replies."""

import os
import socket
import time

import zmq
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

ENDPOINT = "tcp://127.0.0.1:7902"
OAEP = padding.OAEP(mgf=padding.MGF1(algorithm=hashes.SHA1()),
                    algorithm=hashes.SHA1(), label=None)

_keys = {}


def key(bits):
    """A private key of the given size, made once per test run."""
    if bits not in _keys:
        _keys[bits] = rsa.generate_private_key(public_exponent=65537,
                                               key_size=bits)
    return _keys[bits]


def spki(private_key):
    return private_key.public_key().public_bytes(
        serialization.Encoding.DER,
        serialization.PublicFormat.SubjectPublicKeyInfo)


def decrypt(private_key, reply):
    return private_key.decrypt(reply, OAEP)


def requester(context, timeout_ms=5000):
    sock = context.socket(zmq.REQ)
    sock.setsockopt(zmq.LINGER, 0)
    sock.setsockopt(zmq.RCVTIMEO, timeout_ms)
    sock.connect(ENDPOINT)
    return sock


def ask(context, frames, timeout_ms=5000):
    """Sends one request (bytes, or a list of frames) on a fresh REQ socket
    and returns the frames of its reply; raises zmq.Again on time-out."""
    sock = requester(context, timeout_ms)
    try:
        if isinstance(frames, (bytes, bytearray)):
            frames = [frames]
        sock.send_multipart(frames)
        return sock.recv_multipart()
    finally:
        sock.close()


def wait_until_listening(port=7902, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return True
        except OSError:
            time.sleep(0.02)
    return False


# DER pieces, for keys that no encoder would write.

def tlv(tag, content):
    n = len(content)
    if n < 0x80:
        length = bytes([n])
    else:
        raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(raw)]) + raw
    return bytes([tag]) + length + content


def der_integer(value, raw=None):
    """INTEGER of a non-negative value; `raw` gives the content bytes as
    they stand (e.g. without the sign byte, so that it reads negative)."""
    if raw is None:
        raw = value.to_bytes(value.bit_length() // 8 + 1, "big")
    return tlv(0x02, raw)


RSA_OID = tlv(0x06, bytes.fromhex("2a864886f70d010101"))
NULL = b"\x05\x00"


def spki_of(modulus_der, exponent_der, params=NULL):
    rsakey = tlv(0x30, modulus_der + exponent_der)
    return tlv(0x30, tlv(0x30, RSA_OID + params) + tlv(0x03, b"\0" + rsakey))


def spki_values(n, e):
    return spki_of(der_integer(n), der_integer(e))


def wycheproof_modified_keys():
    """Wycheproof's 231 modified encodings of one 1024-bit key (tests/data)."""
    path = os.path.join(os.path.dirname(__file__), "data", "rsa-spki-modified.txt")
    with open(path) as f:
        return [bytes.fromhex(line.strip()) for line in f
                if not line.startswith("#")]
