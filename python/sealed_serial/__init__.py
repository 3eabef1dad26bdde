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

A host one knows is asked by its name alone: query_host looks it up in the
files of the services one knows (~/.config/sealed-serial/known_services,
then /etc/sealed-serial/known_services, lines of "HOST[:PORT] PIN") and
asks it pinned; query_many asks many hosts at once and yields each answer
as it comes:

    >>> for host, result in sealed_serial.query_many(["kiosk-17.example.org",
    ...                                               "kiosk-18.example.org"]):
    ...     print(host, result.outcome.value, result.serial or result.detail)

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
import queue
import select
import stat
import threading
import time
import weakref
from dataclasses import dataclass
from typing import Iterable, Iterator, Optional, Tuple, Union

__all__ = ["Outcome", "Result", "query", "query_host", "query_many", "watch",
           "public_key_pem", "new_key", "library_version", "MOST_AT_ONCE"]

MOST_AT_ONCE = 32
"""The most queries query_many asks at once, as the command does."""

# SEALED_SERIAL_ENDPOINT_SIZE of the C header.
_ENDPOINT_SIZE = 272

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
    """No reply within the time-out, or nothing listening, or a host name
    whose lookup took the whole time-out."""
    BADREPLY = "badreply"
    """A reply that does not decrypt with the key, or of more than one frame."""
    BADKEY = "badkey"
    """A key that could not be used (not reached through query(), which
    raises ValueError for such arguments), or through query_host() a host
    whose line of the known services cannot be used, which is not asked."""
    UNPROVEN = "unproven"
    """The service did not prove it holds the pinned service key."""
    BADARGUMENT = "badargument"
    """A call the library could not use (not reached through query(),
    which raises ValueError for such arguments), or through query_host() a
    host name no nameserver knows."""
    NOMEMORY = "nomemory"
    """Memory or file descriptors ran out before or during the query."""
    UNCHANGED = "unchanged"
    """The library's word for a watch that found its answer still the known
    one; no Result holds it (watch() yields only answers)."""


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
        "sealed_serial_watch": (
            ctypes.c_int, [ctypes.c_char_p, _KeyPointer, ctypes.c_char_p, ctypes.c_size_t,
                           _ResultPointer, ctypes.c_int, ctypes.c_int,
                           ctypes.POINTER(_ResultPointer)]),
        "sealed_serial_result_serial": (
            ctypes.POINTER(ctypes.c_ubyte), [_ResultPointer, ctypes.POINTER(ctypes.c_size_t)]),
        "sealed_serial_result_detail": (ctypes.c_char_p, [_ResultPointer]),
        "sealed_serial_result_outcome": (ctypes.c_int, [_ResultPointer]),
        "sealed_serial_result_free": (None, [_ResultPointer]),
        "sealed_serial_known_service": (
            ctypes.c_int, [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_size_t,
                           ctypes.c_char_p, ctypes.c_size_t]),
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
        brackets, or a name, looked up within the time-out (/etc/hosts,
        then the nameservers of /etc/resolv.conf); a name no nameserver
        knows raises ValueError, one not answered in time is
        Outcome.NOANSWER.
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
        return _read_result(_outcome_of(outcome), result)
    finally:
        _lib.sealed_serial_result_free(result)
        _lib.sealed_serial_key_free(key)


def _outcome_of(code: int) -> Outcome:
    """The library's outcome `code` as an Outcome: by the library's word
    for it, never by its number, so that the two cannot drift apart."""
    return Outcome(_lib.sealed_serial_outcome_name(code).decode())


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


_UNCHANGED = Outcome.UNCHANGED
_MOST_WATCH_SECONDS = 3600
# How long each of the library's watch calls after the first lasts, as the
# command's: the service holds the watch meanwhile, on one connection; a
# service gone is told within the heartbeat bound whatever this is.
_WATCH_LENGTH_MS = 60000


class _Watching:
    """One watch's key and last result, shared by the iterator and the
    thread each of the library's calls runs on: a call that Ctrl-C left
    running frees them itself once it ends, never while it uses them."""

    def __init__(self, endpoint: bytes, key: "ctypes._Pointer[_Key]", pin: Optional[bytes],
                 first_ms: int, heartbeat_ms: int):
        self._endpoint, self._key, self._pin = endpoint, key, pin
        self._milliseconds, self._heartbeat_ms = first_ms, heartbeat_ms
        self._known = _ResultPointer()
        self._lock = threading.Lock()
        self._busy = self._closed = False

    def step(self) -> Tuple[Outcome, Result]:
        """One call of the library: what it returned and the answer now known."""
        with self._lock:
            self._busy = True
        result = _ResultPointer()
        code = _lib.sealed_serial_watch(self._endpoint, self._key, self._pin,
                                        len(self._pin) if self._pin is not None else 0,
                                        self._known, self._milliseconds, self._heartbeat_ms,
                                        ctypes.byref(result))
        self._milliseconds = _WATCH_LENGTH_MS
        with self._lock:
            _lib.sealed_serial_result_free(self._known)
            self._known = result
            self._busy = False
            answer = _read_result(_outcome_of(_lib.sealed_serial_result_outcome(result)),
                                  result) if result else None
            if self._closed:
                self._free()
        if answer is None:
            raise MemoryError("libsealedserial could not hold the watch's result")
        return _outcome_of(code), answer

    def close(self) -> None:
        with self._lock:
            self._closed = True
            if not self._busy:
                self._free()

    def _free(self) -> None:
        _lib.sealed_serial_result_free(self._known)
        self._known = _ResultPointer()
        _lib.sealed_serial_key_free(self._key)
        self._key = _KeyPointer()


def watch(endpoint: str, *, private_key: Optional[KeySource] = None,
          service_key: Union[str, bytes, bytearray, "os.PathLike[str]", None] = None,
          timeout: float = 5.0, heartbeat: float = 15.0) -> Iterator[Result]:
    """Watches the service at `endpoint` for the tagged stick's serial: an
    iterator of Results, the answer first, then one each time the answer
    changes (a serial, another serial, Outcome.NOSTICK, Outcome.REFUSED,
    Outcome.NOANSWER while the service cannot be heard), without end until
    the caller stops iterating.  The library compares what it decrypts, so
    a restart of the service yields nothing.

    endpoint, private_key, service_key: as query takes them.  Without a
        private key one fresh key is made for the whole watch.
    timeout: seconds the first answer may take, reading a key from a pipe
        included (above 0, up to an hour).  Each later call of the library
        lasts up to a minute, the service holding the watch on one
        connection; Ctrl-C in the main thread ends the iteration at once,
        as it ends query (the call under way ends by itself within its
        minute, on a thread of its own).
    heartbeat: seconds without any byte from the service (its PINGs come
        every 5 s) after which the connection is taken for lost and made
        again; a service not heard from for as long is yielded as
        Outcome.NOANSWER, once (above 0, up to an hour).

    Raises TypeError or ValueError for arguments that cannot be used, as
    query does (a malformed endpoint at the first answer).
    """
    if not isinstance(endpoint, str):
        raise TypeError(f"endpoint: a str such as \"tcp://127.0.0.1:7902\", "
                        f"not {type(endpoint).__name__}")
    if "\0" in endpoint:
        raise ValueError("endpoint: holds a NUL character")
    for name, seconds in (("timeout", timeout), ("heartbeat", heartbeat)):
        if isinstance(seconds, bool) or not isinstance(seconds, (int, float)):
            raise TypeError(f"{name}: seconds as a number, not {type(seconds).__name__}")
        if not (math.isfinite(seconds) and 0 < seconds <= _MOST_WATCH_SECONDS):
            raise ValueError(f"{name}: {seconds!r} is not a number of seconds above 0, "
                             "up to 3600")
    deadline = time.monotonic() + timeout
    pin = _pin(service_key, deadline) if service_key is not None else None
    if private_key is not None:
        key = _open_key(private_key, deadline)
    else:
        key = _lib.sealed_serial_key_new()
        if not key:
            raise MemoryError("libsealedserial could not make a key")
    watching = _Watching(endpoint.encode(), key, pin, _milliseconds_left(deadline),
                         max(1, round(heartbeat * 1000)))
    iterator = _watched(watching)
    # An iterator dropped before its first answer never runs its finally.
    weakref.finalize(iterator, watching.close)
    return iterator


def _watched(watching: _Watching) -> Iterator[Result]:
    try:
        while True:
            returned, answer = _interruptibly(watching.step)
            if returned is Outcome.BADARGUMENT:
                raise ValueError(f"endpoint: {answer.detail}")
            if returned is not _UNCHANGED:
                yield answer
    finally:
        watching.close()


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


def _bracketed(host: str) -> str:
    return f"[{host}]" if ":" in host and not host.startswith("[") else host


def query_host(host: str, *, private_key: Optional[KeySource] = None,
               port: Optional[int] = None, timeout: float = 5.0) -> Result:
    """Asks `host` (a name or an address, an IPv6 one with or without its
    brackets) as the services one knows say: pinned on its line's port
    (7903 unless the line says otherwise) when a line of
    ~/.config/sealed-serial/known_services or
    /etc/sealed-serial/known_services names it (the library's
    sealed_serial_known_service), else unpinned on port 7902.  `port`, when
    given, is the port asked either way.

    Unlike query(), what the host's name or line holds is an outcome, never
    an exception: a host whose first line is malformed (or a file of known
    services that cannot be read) is Outcome.BADKEY and is not asked, never
    asked unpinned; a name no nameserver knows is Outcome.BADARGUMENT.
    Keys and the time-out are as query() takes them."""
    if not isinstance(host, str):
        raise TypeError(f"host: a str, not {type(host).__name__}")
    if "\0" in host:
        raise ValueError("host: holds a NUL character")
    if port is not None and (isinstance(port, bool) or not isinstance(port, int)
                             or not 0 < port < 65536):
        raise ValueError(f"port: {port!r} is not a TCP port (1 to 65535)")
    pin = ctypes.create_string_buffer(32)
    endpoint = ctypes.create_string_buffer(_ENDPOINT_SIZE)
    why = ctypes.create_string_buffer(1024)
    known = _lib.sealed_serial_known_service(host.encode(), pin, endpoint, _ENDPOINT_SIZE,
                                             why, len(why))
    if known == -1:
        return Result(Outcome.BADKEY, None, why.value.decode("utf-8", "replace"))
    if known == 1:
        asked = endpoint.value.decode()
        if port is not None:
            asked = asked[:asked.rindex(":") + 1] + str(port)
        service_key = pin.raw
    else:
        asked = f"tcp://{_bracketed(host)}:{port or 7902}"
        service_key = None
    try:
        return query(asked, private_key=private_key, service_key=service_key, timeout=timeout)
    except ValueError as e:
        if not str(e).startswith("endpoint: "):
            raise
        return Result(Outcome.BADARGUMENT, None, str(e)[len("endpoint: "):])


def query_many(hosts: Iterable[str], *, private_key: Optional[KeySource] = None,
               port: Optional[int] = None, timeout: float = 5.0,
               at_once: int = MOST_AT_ONCE) -> Iterator[Tuple[str, Result]]:
    """Asks each of `hosts` as query_host() does, at most `at_once` (1 to
    MOST_AT_ONCE) at a time, each within its own `timeout`, and yields
    (host, Result) for each as its answer comes, in that order, not the
    hosts'.  The threads are this call's own, at most `at_once` of them,
    whatever the number of hosts; once the iterator is closed no further
    host is asked.

    With no `private_key`, one fresh RSA-2048 key is made for all the
    queries (a key for each would cost more than their time-out); a key
    file is read once."""
    hosts = list(hosts)
    for host in hosts:
        if not isinstance(host, str):
            raise TypeError(f"hosts: each a str, not {type(host).__name__}")
    if isinstance(at_once, bool) or not isinstance(at_once, int) or \
            not 1 <= at_once <= MOST_AT_ONCE:
        raise ValueError(f"at_once: {at_once!r} is not 1 to {MOST_AT_ONCE}")
    _check_timeout(timeout)
    key = _key_bytes(private_key, time.monotonic() + timeout) if private_key is not None \
        else new_key()[0]
    return _answers(hosts, key, port, timeout, at_once)


def _answers(hosts, key, port, timeout, at_once):
    answers: "queue.Queue" = queue.Queue()
    taking = threading.Lock()
    left = iter(hosts)
    stopping = threading.Event()

    def work():
        while not stopping.is_set():
            with taking:
                host = next(left, None)
            if host is None:
                return
            try:
                answers.put((host, query_host(host, private_key=key, port=port,
                                              timeout=timeout)))
            except BaseException as e:  # noqa: BLE001 (handed to the caller)
                answers.put((host, e))

    workers = [threading.Thread(target=work, name="sealed_serial.query_many", daemon=True)
               for _ in range(min(at_once, len(hosts)))]
    for worker in workers:
        worker.start()
    try:
        for _ in hosts:
            host, answer = answers.get()
            if isinstance(answer, BaseException):
                raise answer
            yield host, answer
    finally:
        stopping.set()
