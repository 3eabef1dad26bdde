"""The sealed_serial module's own rules, with no service and no network:
which arguments it takes and how, the pinned key's forms, the time-out,
and how the library's outcomes become Outcome values.  The library just
built is loaded (SEALED_SERIAL_LIBRARY), as the module needs it at import.

usage: SEALED_SERIAL_LIBRARY=build/libsealedserial.so.1 PYTHONPATH=tests:python \\
       python3 -m pytest python/sealed_serial_rules_test.py
"""

import math
import os
import subprocess
import sys
import threading
import time

import pytest
import zmq
from zmq.utils import z85

import sealed_serial
import testsupport as ts
from sealed_serial import Outcome

# Nothing listens there; every case here raises before anything is asked.
NOWHERE = "tcp://127.0.0.1:1"


def later(seconds=5.0):
    return time.monotonic() + seconds


def test_outcome_values_are_the_library_words():
    assert [o.value for o in Outcome] == ["serial", "nostick", "refused", "noanswer",
                                          "badreply", "badkey", "unproven",
                                          "badargument", "nomemory", "unchanged"]
    # Each is the library's word for its value, in whatever order.
    name = sealed_serial._lib.sealed_serial_outcome_name
    assert {Outcome(name(i).decode()) for i in range(len(Outcome))} == set(Outcome)
    assert name(len(Outcome)) is None


def test_each_library_outcome_becomes_the_outcome_of_its_word():
    # The numbers of sealed_serial.h's sealed_serial_outcome.
    codes = {0: Outcome.SERIAL, 1: Outcome.NOSTICK, 2: Outcome.REFUSED, 3: Outcome.NOANSWER,
             4: Outcome.BADREPLY, 5: Outcome.BADKEY, 6: Outcome.UNPROVEN,
             7: Outcome.BADARGUMENT, 8: Outcome.NOMEMORY, 9: Outcome.UNCHANGED}
    for code, outcome in codes.items():
        assert sealed_serial._outcome_of(code) is outcome, code


def test_a_library_that_cannot_be_loaded_is_an_import_error(tmp_path):
    missing = tmp_path / "libmissing.so.1"
    ran = subprocess.run([sys.executable, "-c", "import sealed_serial"],
                         capture_output=True, timeout=30,
                         env=dict(os.environ, SEALED_SERIAL_LIBRARY=str(missing)))
    assert ran.returncode == 1
    last = ran.stderr.decode().splitlines()[-1]
    assert last.startswith("ImportError: ")
    assert str(missing) in last and "SEALED_SERIAL_LIBRARY" in last


def test_only_forty_z85_characters_are_a_pin_any_other_text_is_a_path(tmp_path, monkeypatch):
    public, _ = zmq.curve_keypair()
    raw = z85.decode(public)
    monkeypatch.chdir(tmp_path)
    # A file whose name is 40 characters, one of them ('_') not Z85: read as
    # the path it is, and its key's 32 bytes given.
    name = "service_key" + "." * 25 + "pub0"
    assert len(name) == 40 and not set(name) <= sealed_serial._Z85
    (tmp_path / name).write_bytes(public + b"\n")
    assert sealed_serial._pin(name, later()) == raw
    # The same key's 40 characters are the pin itself, no file read.
    assert sealed_serial._pin(public.decode(), later()) == public
    # 32 bytes are the key; a path-like names a file.
    assert sealed_serial._pin(raw, later()) == raw
    assert sealed_serial._pin(bytearray(raw), later()) == raw
    assert sealed_serial._pin(tmp_path / name, later()) == raw
    cases = [
        # 40 characters, one not Z85, naming no file: a path that is not there.
        ("~" + public.decode()[1:], ValueError, "No such file"),
        # 39 or 41 Z85 characters: paths, not pins.
        (public.decode()[:39], ValueError, "No such file"),
        (public.decode() + "0", ValueError, "No such file"),
        (b"\1" * 31, ValueError, "31 bytes; a key is 32 bytes"),
        (public, ValueError, "40 bytes; a key is 32 bytes"),
        (7903, TypeError, "service_key"),
    ]
    for pin, error, text in cases:
        with pytest.raises(error, match=text):
            sealed_serial._pin(pin, later())


def test_a_private_key_str_is_a_path_and_its_pem_text_is_refused(tmp_path):
    pem, _ = sealed_serial.new_key()
    path = tmp_path / "requester.pem"
    path.write_bytes(b"the file's bytes")
    assert sealed_serial._key_bytes(b"given bytes", later()) == b"given bytes"
    assert sealed_serial._key_bytes(memoryview(b"a view"), later()) == b"a view"
    assert sealed_serial._key_bytes(str(path), later()) == b"the file's bytes"
    assert sealed_serial._key_bytes(path, later()) == b"the file's bytes"
    with pytest.raises(TypeError, match="a str is a path"):
        sealed_serial._key_bytes("-----BEGIN PRIVATE KEY-----\nMIIE...\n", later())
    with pytest.raises(TypeError, match="a str is a path"):
        sealed_serial._key_bytes(pem.decode(), later())
    with pytest.raises(TypeError, match="not int"):
        sealed_serial._key_bytes(12, later())


def test_the_time_out_is_seconds_above_0_up_to_a_day():
    for seconds in (0.001, 0.5, 1, 2.75, 86400, 86400.0):
        sealed_serial._check_timeout(seconds)
    for seconds in (0, 0.0, -1, -0.5, 86400.001, math.inf, -math.inf, math.nan):
        with pytest.raises(ValueError, match="not a number of seconds above 0, up to 86400"):
            sealed_serial._check_timeout(seconds)
    for seconds in ("5", None, True, b"5", [5]):
        with pytest.raises(TypeError, match="timeout: seconds as a number"):
            sealed_serial._check_timeout(seconds)


def test_what_is_left_of_the_time_out_is_at_least_a_millisecond():
    # Rounded to the millisecond; a deadline passed still leaves one.
    assert 240 <= sealed_serial._milliseconds_left(time.monotonic() + 0.25) <= 250
    assert 1_999 <= sealed_serial._milliseconds_left(time.monotonic() + 2) <= 2_000
    assert sealed_serial._milliseconds_left(time.monotonic() - 10) == 1
    assert sealed_serial._milliseconds_left(time.monotonic()) == 1


def test_bad_arguments_raise(tmp_path):
    """Arguments that cannot be used raise before anything is asked, with
    a text naming the argument."""
    empty = tmp_path / "empty"
    empty.write_bytes(b"")
    two = tmp_path / "two-lines.pub"
    public, _ = zmq.curve_keypair()
    two.write_bytes(public + b"\n" + public + b"\n")
    cases = [
        (dict(endpoint=7902), TypeError, "endpoint"),
        (dict(private_key=12), TypeError, "private_key"),
        (dict(private_key="-----BEGIN PRIVATE KEY-----\n..."), TypeError,
         "a str is a path"),
        (dict(private_key=b"not a key"), ValueError,
         "private_key: not an RSA private key in PEM or DER"),
        (dict(private_key=empty), ValueError, "private_key: not an RSA private key"),
        (dict(private_key=tmp_path / "missing"), ValueError, "No such file"),
        (dict(private_key=ts.public_pem(ts.key(1024))), ValueError,
         "a PEM block of another kind"),
        (dict(service_key=b"\1" * 31), ValueError, "31 bytes; a key is 32 bytes"),
        (dict(service_key=public.decode()[:39]), ValueError, "No such file"),
        (dict(service_key=two), ValueError, "more than one line"),
        (dict(private_key=tmp_path), ValueError, "a folder, not a key file"),
        (dict(private_key="/dev/null"), ValueError, "a device, not a key file"),
        (dict(endpoint="not an endpoint"), ValueError, "tcp://HOST:PORT"),
        (dict(endpoint="tcp://127.0.0.1:99999"), ValueError, "tcp://HOST:PORT"),
        # Judged before a fresh key is made: no time-out is too short for it.
        (dict(endpoint="tcp://127.0.0.1", timeout=0.001), ValueError, "tcp://HOST:PORT"),
        (dict(service_key=7903), TypeError, "service_key"),
        (dict(timeout=0), ValueError, "timeout"),
        (dict(timeout=float("nan")), ValueError, "timeout"),
        (dict(timeout="5"), TypeError, "timeout"),
    ]
    for arguments, error, text in cases:
        endpoint = arguments.pop("endpoint", NOWHERE)
        with pytest.raises(error, match=text):
            sealed_serial.query(endpoint, **arguments)


def test_watch_judges_its_arguments_before_anything_is_asked():
    for kwargs, error, text in (
            (dict(timeout=0), ValueError, "timeout: 0 is not"),
            (dict(timeout=3601), ValueError, "timeout: 3601"),
            (dict(heartbeat=float("nan")), ValueError, "heartbeat: nan"),
            (dict(heartbeat=True), TypeError, "heartbeat: seconds as a number"),
            (dict(service_key=b"short"), ValueError, "service_key: 5 bytes")):
        with pytest.raises(error, match=text):
            sealed_serial.watch(NOWHERE, **kwargs)
    with pytest.raises(TypeError, match="endpoint: a str"):
        sealed_serial.watch(b"tcp://127.0.0.1:1")
    with pytest.raises(ValueError, match="endpoint: "):
        next(sealed_serial.watch("tcp://127.0.0.1", timeout=1))


def test_watching_nothing_listening_yields_noanswer_once_then_waits_on():
    began = time.monotonic()
    watching = sealed_serial.watch(NOWHERE, timeout=0.3)
    first = next(watching)
    assert first.outcome is Outcome.NOANSWER
    assert 0.25 < time.monotonic() - began < 2
    # Nothing changes: no next answer within a second (the reader is left
    # to the end of the process).
    got = []
    reader = threading.Thread(target=lambda: got.append(next(watching)), daemon=True)
    reader.start()
    reader.join(1.0)
    assert reader.is_alive() and not got
