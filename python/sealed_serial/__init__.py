"""Ask a sealed-seriald service for the serial number of its tagged USB stick.

The service answers an RSA public key with the serial sealed under that key
(RSAES-OAEP, SHA-1); this module asks it through libsealedserial.so.1 and
hands back what it found:

    >>> import sealed_serial
    >>> result = sealed_serial.query("tcp://127.0.0.1:7902")
    >>> if result.outcome is sealed_serial.Outcome.SERIAL:
    ...     print(result.serial)
    ... else:
    ...     print(result.outcome.value, result.detail)

With no key, each query makes a fresh RSA-2048 key.  A service that admits
named requesters only (its /etc/sealed-serial/requesters/ folder) answers a
key it knows: make one once, keep it, and give the operator its public half:

    >>> private, public = sealed_serial.new_key()
    >>> open("requester.pem", "wb").write(private)
    >>> sealed_serial.query("tcp://192.0.2.7:7902", private_key="requester.pem")

Pinning the service (port 7903, CURVE) hears only a service holding the key
whose public half is given: its 40 Z85 characters, its 32 bytes, or a copy of
the service host's /etc/sealed-serial/service.key.pub:

    >>> sealed_serial.query("tcp://192.0.2.7:7903",
    ...                     service_key="service.key.pub")

Outcomes of the exchange are values (`Outcome`), never exceptions; arguments
that cannot be used raise TypeError or ValueError.  Queries may run from many
threads at once: the library is called without the GIL, so they do not wait
on each other.

The library is loaded as "libsealedserial.so.1" unless the environment
variable SEALED_SERIAL_LIBRARY names another file.
"""

from __future__ import annotations

import ctypes
import enum
import math
import os
from dataclasses import dataclass
from typing import Optional, Tuple, Union

__all__ = ["Outcome", "Result", "query", "public_key_pem", "new_key", "library_version"]

KeySource = Union[bytes, bytearray, memoryview, str, "os.PathLike[str]", "os.PathLike[bytes]"]

# Far above any key as people keep them (a 16384-bit key in PEM is about
# 13 KB): a path to something larger names no key file.
_KEY_FILE_LIMIT = 64 * 1024

_Z85 = frozenset("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                 ".-:+=^!/*?&<>()[]{}@%$#")


class Outcome(enum.Enum):
    """How a query ended; each value is the word the command's --json gives."""

    SERIAL = "serial"
    """The service sealed the stick's serial: Result.serial holds it."""
    NOSTICK = "nostick"
    """The service found no tagged stick, or could not read its serial."""
    REFUSED = "refused"
    """The empty reply: the key is not among the service's allowed
    requesters, or the service could not seal for it."""
    NOANSWER = "noanswer"
    """No reply within the time-out, or nothing listening."""
    BADREPLY = "badreply"
    """A reply that does not decrypt with the key, or of more than one frame."""
    BADKEY = "badkey"
    """A key that could not be used (not reached through query(), which
    raises ValueError for such arguments)."""
    UNPROVEN = "unproven"
    """The service did not prove it holds the pinned service key."""


@dataclass(frozen=True)
class Result:
    """What one query found.

    outcome: how it ended.
    serial:  the serial when outcome is Outcome.SERIAL, else None: the bytes
             the service sealed without the kernel's ending newline, decoded
             as UTF-8 with "surrogateescape", so that
             serial.encode("utf-8", "surrogateescape") gives every byte back.
    detail:  why there is no serial, naming the endpoint ("" for a serial).
    """

    outcome: Outcome
    serial: Optional[str]
    detail: str


class _Key(ctypes.Structure):
    pass


class _Result(ctypes.Structure):
    pass


_KeyPointer = ctypes.POINTER(_Key)
_ResultPointer = ctypes.POINTER(_Result)
_OUTCOMES = list(Outcome)  # in the C enum's order


def _load() -> ctypes.CDLL:
    lib = ctypes.CDLL(os.environ.get("SEALED_SERIAL_LIBRARY") or "libsealedserial.so.1")
    signatures = {
        "sealed_serial_version": (ctypes.c_char_p, []),
        "sealed_serial_keystatus_text": (ctypes.c_char_p, [ctypes.c_int]),
        "sealed_serial_key_new": (_KeyPointer, []),
        "sealed_serial_key_from_bytes": (
            ctypes.c_int, [ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(_KeyPointer)]),
        "sealed_serial_key_public_pem": (ctypes.c_char_p, [_KeyPointer]),
        "sealed_serial_key_private_pem": (ctypes.c_char_p, [_KeyPointer]),
        "sealed_serial_key_free": (None, [_KeyPointer]),
        "sealed_serial_query": (
            ctypes.c_int, [ctypes.c_char_p, _KeyPointer, ctypes.c_char_p, ctypes.c_size_t,
                           ctypes.c_int, ctypes.POINTER(_ResultPointer)]),
        "sealed_serial_result_serial": (
            ctypes.POINTER(ctypes.c_ubyte), [_ResultPointer, ctypes.POINTER(ctypes.c_size_t)]),
        "sealed_serial_result_detail": (ctypes.c_char_p, [_ResultPointer]),
        "sealed_serial_result_free": (None, [_ResultPointer]),
    }
    for name, (restype, argtypes) in signatures.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes
    return lib


_lib = _load()


def library_version() -> str:
    """The version of the loaded libsealedserial, e.g. "1.1.0"."""
    return _lib.sealed_serial_version().decode()


def _read_file(path: Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"],
               what: str) -> bytes:
    try:
        with open(path, "rb") as f:
            data = f.read(_KEY_FILE_LIMIT + 1)
    except OSError as e:
        raise ValueError(f"{what}: {os.fsdecode(path)}: {e.strerror}") from None
    if len(data) > _KEY_FILE_LIMIT:
        raise ValueError(f"{what}: {os.fsdecode(path)}: more than {_KEY_FILE_LIMIT} "
                         "bytes, too large for a key file")
    return data


def _key_bytes(private_key: KeySource) -> bytes:
    if isinstance(private_key, (bytes, bytearray, memoryview)):
        return bytes(private_key)
    if isinstance(private_key, str) and "-----BEGIN" in private_key:
        raise TypeError("private_key: a str is a path; give a PEM key's text as "
                        "bytes (.encode())")
    if isinstance(private_key, (str, os.PathLike)):
        return _read_file(private_key, "private_key")
    raise TypeError("private_key: the key's bytes or a path (str or os.PathLike), "
                    f"not {type(private_key).__name__}")


def _open_key(private_key: KeySource) -> "ctypes._Pointer[_Key]":
    data = _key_bytes(private_key)
    key = _KeyPointer()
    status = _lib.sealed_serial_key_from_bytes(data, len(data), ctypes.byref(key))
    if status != 0:
        why = _lib.sealed_serial_keystatus_text(status).decode()
        raise ValueError(f"private_key: {why}")
    return key


def _pin(service_key: Union[str, bytes, bytearray, "os.PathLike[str]", "os.PathLike[bytes]"]
         ) -> bytes:
    """The pinned key's 32 bytes or 40 Z85 characters."""
    if isinstance(service_key, (bytes, bytearray)):
        if len(service_key) != 32:
            raise ValueError(f"service_key: {len(service_key)} bytes; a key is 32 bytes "
                             "(or its 40 Z85 characters as str)")
        return bytes(service_key)
    if isinstance(service_key, str) and len(service_key) == 40 and set(service_key) <= _Z85:
        return service_key.encode()
    if isinstance(service_key, (str, os.PathLike)):
        data = _read_file(service_key, "service_key")
        line = data[:-1] if data.endswith(b"\n") else data
        line = line[:-1] if line.endswith(b"\r") else line
        if len(line) != 40 or not set(line.decode("latin-1")) <= _Z85:
            raise ValueError(f"service_key: {os.fsdecode(service_key)}: not one line of "
                             "40 Z85 characters (a service.key.pub file)")
        return line
    raise TypeError("service_key: 40 Z85 characters (str), 32 bytes, or a path, "
                    f"not {type(service_key).__name__}")


def _timeout_ms(timeout: float) -> int:
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
        raise TypeError(f"timeout: seconds as a number, not {type(timeout).__name__}")
    if not (math.isfinite(timeout) and 0 < timeout <= 86400):
        raise ValueError(f"timeout: {timeout!r} is not a number of seconds above 0, "
                         "up to 86400")
    return max(1, round(timeout * 1000))


def query(endpoint: str, *, private_key: Optional[KeySource] = None,
          service_key: Union[str, bytes, bytearray, "os.PathLike[str]", None] = None,
          timeout: float = 5.0) -> Result:
    """Asks the service at `endpoint` (e.g. "tcp://127.0.0.1:7902") for the
    tagged USB stick's serial, and returns a Result.

    private_key: the RSA private key to ask with: its bytes or the path of
        its file, PEM or DER, PKCS#8 or PKCS#1, unencrypted.  None: a fresh
        RSA-2048 key for this query alone.
    service_key: pins the service (ask its port 7903): its CURVE public key
        as 40 Z85 characters (str), 32 bytes, or the path of a file holding
        the characters on one line (such as a copy of service.key.pub).  The
        query then ends as Outcome.UNPROVEN as soon as the handshake shows
        the service does not hold that key.
    timeout: seconds to wait for the reply, in all (above 0, up to a day).
        When the connection carrying the request closes (a service
        restarting), it is asked again at once, three asks at most.

    Raises TypeError or ValueError for arguments that cannot be used (a key
    file that cannot be read or holds no key, a pinned key that is none);
    every outcome of the exchange is returned.
    """
    if not isinstance(endpoint, str):
        raise TypeError(f"endpoint: a str such as \"tcp://127.0.0.1:7902\", "
                        f"not {type(endpoint).__name__}")
    if "\0" in endpoint:
        raise ValueError("endpoint: holds a NUL character")
    milliseconds = _timeout_ms(timeout)
    pin = _pin(service_key) if service_key is not None else None
    key = _open_key(private_key) if private_key is not None else _KeyPointer()
    result = _ResultPointer()
    try:
        outcome = _lib.sealed_serial_query(endpoint.encode(), key, pin,
                                           len(pin) if pin is not None else 0,
                                           milliseconds, ctypes.byref(result))
        if not result:
            raise MemoryError("libsealedserial could not hold the query's result")
        return _read_result(_OUTCOMES[outcome], result)
    finally:
        _lib.sealed_serial_result_free(result)
        _lib.sealed_serial_key_free(key)


def _read_result(outcome: Outcome, result: "ctypes._Pointer[_Result]") -> Result:
    size = ctypes.c_size_t()
    serial = _lib.sealed_serial_result_serial(result, ctypes.byref(size))
    text = None
    if serial:
        data = ctypes.string_at(serial, size.value)
        if data.endswith(b"\n"):
            data = data[:-1]
        text = data.decode("utf-8", "surrogateescape")
    detail = _lib.sealed_serial_result_detail(result).decode("utf-8", "replace")
    return Result(outcome, text, detail)


def public_key_pem(private_key: KeySource) -> bytes:
    """The public half of `private_key` (its bytes or a path, as query takes
    it) as PEM, as `openssl pkey -pubout` writes it: the file an operator
    puts in the service's /etc/sealed-serial/requesters/."""
    key = _open_key(private_key)
    try:
        return _lib.sealed_serial_key_public_pem(key)
    finally:
        _lib.sealed_serial_key_free(key)


def new_key() -> Tuple[bytes, bytes]:
    """A fresh RSA-2048 key: (its private key as unencrypted PKCS#8 PEM, its
    public key as PEM).  Keep the first as a requester's key file (mode
    0600); give the second to the service's operator."""
    key = _lib.sealed_serial_key_new()
    if not key:
        raise MemoryError("libsealedserial could not make a key")
    try:
        return (_lib.sealed_serial_key_private_pem(key),
                _lib.sealed_serial_key_public_pem(key))
    finally:
        _lib.sealed_serial_key_free(key)
