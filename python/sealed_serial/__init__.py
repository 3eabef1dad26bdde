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
key it knows: make one once, keep it (mode 0600), and give the operator
its public half, which they put in that folder:

    >>> private, public = sealed_serial.new_key()
    >>> with open(os.open("requester.pem", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600),
    ...           "wb") as f:
    ...     f.write(private)
    >>> open("requester.pub.pem", "wb").write(public)   # for the operator
    >>> sealed_serial.query("tcp://192.0.2.7:7902", private_key="requester.pem")

Pinning the service (port 7903, CURVE) hears only a service holding the key
whose public half is given: its 40 Z85 characters, its 32 bytes, or a copy of
the service host's /etc/sealed-serial/service.key.pub:

    >>> sealed_serial.query("tcp://192.0.2.7:7903",
    ...                     service_key="service.key.pub")

The serial is the one the service sealed without the kernel's newline at its
end, as the command prints it and its --json gives it.

Outcomes of the exchange are values (`Outcome`), never exceptions; arguments
that cannot be used raise TypeError or ValueError.  Queries may run from many
threads at once: the library is called without the GIL, so they do not wait
on each other.

The library is loaded as "libsealedserial.so.1" unless the environment
variable SEALED_SERIAL_LIBRARY names another file; a library that cannot be
loaded makes the import fail with ImportError.
"""

from __future__ import annotations

import ctypes
import enum
import errno
import math
import os
import select
import stat
import threading
import time
from dataclasses import dataclass
from typing import Optional, Tuple, Union

__all__ = ["Outcome", "Result", "query", "public_key_pem", "new_key", "library_version"]

KeySource = Union[bytes, bytearray, memoryview, str, "os.PathLike[str]", "os.PathLike[bytes]"]

# Far above any key as people keep them (a 16384-bit key in PEM is about
# 13 KB): a path to something larger names no key file.
_KEY_FILE_LIMIT = 64 * 1024

_Z85 = frozenset("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                 ".-:+=^!/*?&<>()[]{}@%$#")

_LIBRARY_VARIABLE = "SEALED_SERIAL_LIBRARY"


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
    BADARGUMENT = "badargument"
    """A call the library could not use (not reached through query(),
    which raises ValueError for such arguments)."""
    NOMEMORY = "nomemory"
    """Memory or file descriptors ran out before or during the query."""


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


def _load() -> ctypes.CDLL:
    name = os.environ.get(_LIBRARY_VARIABLE) or "libsealedserial.so.1"
    try:
        lib = ctypes.CDLL(name)
    except OSError as e:
        raise ImportError(f"sealed_serial: cannot load {name} ({e}); install "
                          "libsealedserial1, or name the library's file in the "
                          f"environment variable {_LIBRARY_VARIABLE}", name=__name__) from None
    signatures = {
        "sealed_serial_version": (ctypes.c_char_p, []),
        "sealed_serial_outcome_name": (ctypes.c_char_p, [ctypes.c_int]),
        "sealed_serial_service_key_from_bytes": (
            ctypes.c_int, [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p,
                           ctypes.c_char_p, ctypes.c_size_t]),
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
    for function_name, (restype, argtypes) in signatures.items():
        try:
            function = getattr(lib, function_name)
        except AttributeError:
            raise ImportError(f"sealed_serial: {name} has no {function_name}: a "
                              "libsealedserial older than this module needs; name "
                              f"another in {_LIBRARY_VARIABLE}", name=__name__) from None
        function.restype = restype
        function.argtypes = argtypes
    return lib


_lib = _load()


def library_version() -> str:
    """The version of the loaded libsealedserial, e.g. "1.3.0"."""
    return _lib.sealed_serial_version().decode()


def _kind_refused(mode: int) -> str:
    if stat.S_ISDIR(mode):
        return "a folder, not a key file"
    if stat.S_ISCHR(mode) or stat.S_ISBLK(mode):
        return "a device, not a key file"
    if stat.S_ISSOCK(mode):
        return "a socket, not a key file"
    return "not a regular file or a pipe"


def _read_pipe(fd: int, deadline: float) -> bytes:
    """A pipe opened without blocking, read to its end before `deadline`.
    Each read waits in poll first: a FIFO whose writer has not come yet
    shows nothing, and is waited for rather than read as ended."""
    poller = select.poll()
    poller.register(fd, select.POLLIN)
    data = b""
    while len(data) <= _KEY_FILE_LIMIT:
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("nothing came through the pipe in time (is anything "
                               "writing to it?)" if not data else
                               "the pipe did not end in time")
        if not poller.poll(max(1, math.ceil(left * 1000))):
            continue
        try:
            chunk = os.read(fd, _KEY_FILE_LIMIT + 1 - len(data))
        except BlockingIOError:
            continue
        if not chunk:
            break
        data += chunk
    return data


def _read_file(path: Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"],
               what: str, deadline: float) -> bytes:
    """A key file's bytes as the command reads them: a regular file at once,
    a pipe (a FIFO, /dev/fd/N) before `deadline` (time.monotonic()'s),
    anything else refused by its kind before a byte is read."""
    name = os.fsdecode(path)
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    except OSError as e:
        if e.errno == errno.ENXIO and stat.S_ISSOCK(os.stat(path).st_mode):
            raise ValueError(f"{what}: {name}: a socket, not a key file") from None
        raise ValueError(f"{what}: {name}: {e.strerror}") from None
    try:
        mode = os.fstat(fd).st_mode
        if stat.S_ISREG(mode):
            os.set_blocking(fd, True)
            data = b""
            while len(data) <= _KEY_FILE_LIMIT:
                chunk = os.read(fd, _KEY_FILE_LIMIT + 1 - len(data))
                if not chunk:
                    break
                data += chunk
        elif stat.S_ISFIFO(mode):
            data = _read_pipe(fd, deadline)
        else:
            raise ValueError(f"{what}: {name}: {_kind_refused(mode)}")
    except OSError as e:
        raise ValueError(f"{what}: {name}: {e.strerror or e}") from None
    finally:
        os.close(fd)
    if len(data) > _KEY_FILE_LIMIT:
        raise ValueError(f"{what}: {name}: more than {_KEY_FILE_LIMIT} "
                         "bytes, too large for a key file")
    return data


def _key_bytes(private_key: KeySource, deadline: float) -> bytes:
    if isinstance(private_key, (bytes, bytearray, memoryview)):
        return bytes(private_key)
    if isinstance(private_key, str) and "-----BEGIN" in private_key:
        raise TypeError("private_key: a str is a path; give a PEM key's text as "
                        "bytes (.encode())")
    if isinstance(private_key, (str, os.PathLike)):
        return _read_file(private_key, "private_key", deadline)
    raise TypeError("private_key: the key's bytes or a path (str or os.PathLike), "
                    f"not {type(private_key).__name__}")


def _open_key(private_key: KeySource, deadline: float) -> "ctypes._Pointer[_Key]":
    data = _key_bytes(private_key, deadline)
    key = _KeyPointer()
    status = _lib.sealed_serial_key_from_bytes(data, len(data), ctypes.byref(key))
    if status != 0:
        why = _lib.sealed_serial_keystatus_text(status).decode()
        raise ValueError(f"private_key: {why}")
    return key


def _pin(service_key: Union[str, bytes, bytearray, "os.PathLike[str]", "os.PathLike[bytes]"],
         deadline: float) -> bytes:
    """The pinned key's 32 bytes or 40 Z85 characters."""
    if isinstance(service_key, (bytes, bytearray)):
        if len(service_key) != 32:
            raise ValueError(f"service_key: {len(service_key)} bytes; a key is 32 bytes "
                             "(or its 40 Z85 characters as str)")
        return bytes(service_key)
    if isinstance(service_key, str) and len(service_key) == 40 and set(service_key) <= _Z85:
        return service_key.encode()
    if isinstance(service_key, (str, os.PathLike)):
        data = _read_file(service_key, "service_key", deadline)
        key, why = ctypes.create_string_buffer(32), ctypes.create_string_buffer(200)
        if _lib.sealed_serial_service_key_from_bytes(data, len(data), key, why,
                                                     len(why)) != 1:
            raise ValueError(f"service_key: {os.fsdecode(service_key)}: "
                             f"{why.value.decode()}")
        return key.raw
    raise TypeError("service_key: 40 Z85 characters (str), 32 bytes, or a path, "
                    f"not {type(service_key).__name__}")


def _check_timeout(timeout: float) -> None:
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
        raise TypeError(f"timeout: seconds as a number, not {type(timeout).__name__}")
    if not (math.isfinite(timeout) and 0 < timeout <= 86400):
        raise ValueError(f"timeout: {timeout!r} is not a number of seconds above 0, "
                         "up to 86400")


def _milliseconds_left(deadline: float) -> int:
    """What is left of the time-out for the library's query, once the key
    files have been read: at least a millisecond, so a query whose time
    went on its pipes still ends with the library's own outcome."""
    return max(1, round((deadline - time.monotonic()) * 1000))


def query(endpoint: str, *, private_key: Optional[KeySource] = None,
          service_key: Union[str, bytes, bytearray, "os.PathLike[str]", None] = None,
          timeout: float = 5.0) -> Result:
    """Asks the service at `endpoint` (e.g. "tcp://127.0.0.1:7902") for the
    tagged USB stick's serial, and returns a Result.

    endpoint: "tcp://HOST:PORT", HOST an IPv4 address, an IPv6 address in
        brackets, or a name in /etc/hosts (names only a nameserver knows
        cannot be looked up within a time-out, and raise ValueError).
    private_key: the RSA private key to ask with: its bytes or the path of
        its file (a regular file, or a pipe that gives it within the
        time-out), PEM or DER, PKCS#8 or PKCS#1, unencrypted.  None: a fresh
        RSA-2048 key for this query alone.
    service_key: pins the service (ask its port 7903): its CURVE public key
        as 40 Z85 characters (str), 32 bytes, or the path of a file holding
        the characters on one line (a copy of service.key.pub, read by the
        library's own rule, sealed_serial_service_key_from_bytes).  The
        query then ends as Outcome.UNPROVEN as soon as the handshake shows
        the service does not hold that key.
    timeout: seconds the whole query may take, making a fresh key and
        reading a key from a pipe included (above 0, up to a day).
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
    _check_timeout(timeout)
    # One deadline for the key files' pipes and the exchange together.
    deadline = time.monotonic() + timeout
    pin = _pin(service_key, deadline) if service_key is not None else None
    key = _open_key(private_key, deadline) if private_key is not None else _KeyPointer()
    milliseconds = _milliseconds_left(deadline)
    answer = _interruptibly(lambda: _ask(endpoint.encode(), key, pin, milliseconds))
    if answer.outcome is Outcome.BADARGUMENT:
        raise ValueError(f"endpoint: {answer.detail}")
    return answer


def _ask(endpoint: bytes, key: "ctypes._Pointer[_Key]", pin: Optional[bytes],
         milliseconds: int) -> Result:
    """The library's query; frees `key`."""
    result = _ResultPointer()
    try:
        outcome = _lib.sealed_serial_query(endpoint, key, pin,
                                           len(pin) if pin is not None else 0,
                                           milliseconds, ctypes.byref(result))
        if not result:
            raise MemoryError("libsealedserial could not hold the query's result")
        return _read_result(Outcome(_lib.sealed_serial_outcome_name(outcome).decode()),
                            result)
    finally:
        _lib.sealed_serial_result_free(result)
        _lib.sealed_serial_key_free(key)


def _interruptibly(call):
    """call(), from the main thread on a thread of its own: the library
    resumes its waits after a signal, so Ctrl-C would wait for the
    time-out; the main thread waits in join() instead, which Ctrl-C
    interrupts at once, and the query ends on its own within its time-out."""
    if threading.current_thread() is not threading.main_thread():
        return call()
    box = {}

    def run():
        try:
            box["value"] = call()
        except BaseException as e:  # noqa: BLE001 (handed to the caller)
            box["error"] = e

    worker = threading.Thread(target=run, name="sealed_serial.query", daemon=True)
    worker.start()
    worker.join()
    if "error" in box:
        raise box["error"]
    return box["value"]


def _read_result(outcome: Outcome, result: "ctypes._Pointer[_Result]") -> Result:
    size = ctypes.c_size_t()
    serial = _lib.sealed_serial_result_serial(result, ctypes.byref(size))
    text = None
    if serial:
        text = ctypes.string_at(serial, size.value).decode("utf-8", "surrogateescape")
    detail = _lib.sealed_serial_result_detail(result).decode("utf-8", "replace")
    return Result(outcome, text, detail)


def public_key_pem(private_key: KeySource) -> bytes:
    """The public half of `private_key` (its bytes or a path, as query takes
    it; a pipe within 5 seconds) as PEM, as `openssl pkey -pubout` writes
    it: the file an operator puts in the service's
    /etc/sealed-serial/requesters/."""
    key = _open_key(private_key, time.monotonic() + 5.0)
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
