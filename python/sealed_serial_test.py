"""The sealed_serial module against the real service, in private mount and
network namespaces as the service's own end-to-end tests run (root).

usage: SEALED_SERIAL_LIBRARY=build/libsealedserial.so.1 SEALED_SERIALD=... \\
       PYTHONPATH=tests:python unshare --mount --net python3 -m pytest \\
         python/sealed_serial_test.py
"""

import os
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest
import zmq
from zmq.utils import z85
from cryptography.hazmat.primitives import serialization

import sealed_serial
import testsupport as ts
from sealed_serial import Outcome, Result
from testsupport import World

SERVICE = os.environ.get("SEALED_SERIALD", "")
SERIAL = "0A1B2C3D4"


@pytest.fixture(scope="session", autouse=True)
def namespace():
    ts.enter_test_namespace()


@pytest.fixture
def world():
    w = World(SERVICE)
    yield w
    w.close()


def serve(world, serial=b"0A1 B2C 3D4\n", tagged=True):
    world.stick(serial=serial)
    if tagged:
        world.mount("/dev/sdz1")
    world.start()


def pem_file(tmp_path, name, key):
    path = tmp_path / name
    path.write_bytes(key.private_bytes(serialization.Encoding.PEM,
                                       serialization.PrivateFormat.PKCS8,
                                       serialization.NoEncryption()))
    return path


def peer(port, answer, delay=0.0):
    """A REP peer answering one request with `answer`'s frames after
    `delay` seconds; `answer` None never answers."""
    context = zmq.Context()
    sock = context.socket(zmq.REP)
    sock.bind(f"tcp://127.0.0.1:{port}")

    def serve_one():
        try:
            if sock.poll(20000):
                request = sock.recv()
                time.sleep(delay)
                if answer is not None:
                    sock.send_multipart(answer(request))
        finally:
            sock.close()

    thread = threading.Thread(target=serve_one, daemon=True)
    thread.start()
    return thread, context


def sealing(serial):
    def answer(request):
        return [serialization.load_der_public_key(request).encrypt(serial, ts.OAEP)]
    return answer


def test_serial_with_a_fresh_key(world):
    serve(world)
    assert sealed_serial.query("tcp://127.0.0.1:7902") == Result(Outcome.SERIAL, SERIAL, "")


def test_serial_bytes_that_are_not_utf8_come_back_whole(world):
    serve(world, serial=b"\xc3\xa9 \xff\t\n")
    result = sealed_serial.query("tcp://127.0.0.1:7902")
    assert result.serial == "\u00e9\udcff\t"
    assert result.serial.encode("utf-8", "surrogateescape") == b"\xc3\xa9\xff\t"


def test_no_tagged_stick(world):
    serve(world, tagged=False)
    result = sealed_serial.query("tcp://127.0.0.1:7902")
    assert (result.outcome, result.serial) == (Outcome.NOSTICK, None)
    assert "no tagged USB stick" in result.detail


def test_key_too_small_for_the_serial_is_refused(world, tmp_path):
    serve(world, serial=b"A-SERIAL-LONGER-THAN-TWENTY-TWO-BYTES\n")
    key = pem_file(tmp_path, "small.pem", ts.key(512))
    result = sealed_serial.query("tcp://127.0.0.1:7902", private_key=key)
    assert (result.outcome, result.serial) == (Outcome.REFUSED, None)
    assert "could not seal" in result.detail


def test_allowed_requesters_answer_the_key_given_to_the_operator(world, tmp_path):
    """The operator drops in public_key_pem's text (the same as OpenSSL's);
    that key, as a path or as DER bytes, is answered, another refused."""
    serve(world)
    allowed, other = ts.key(2048), ts.key(1024)
    path = pem_file(tmp_path, "allowed.pem", allowed)
    pem = sealed_serial.public_key_pem(path)
    assert pem == ts.public_pem(allowed)
    os.makedirs(ts.REQUESTERS)
    with open(f"{ts.REQUESTERS}/alice.pem", "wb") as f:
        f.write(pem)
    der = allowed.private_bytes(serialization.Encoding.DER,
                                serialization.PrivateFormat.TraditionalOpenSSL,
                                serialization.NoEncryption())
    for key in (path, str(path), der):
        assert sealed_serial.query("tcp://127.0.0.1:7902", private_key=key).serial == SERIAL
    refused = sealed_serial.query("tcp://127.0.0.1:7902",
                                  private_key=pem_file(tmp_path, "other.pem", other))
    assert refused.outcome is Outcome.REFUSED
    assert "not among the service's allowed requesters" in refused.detail


def test_nothing_listening():
    result = sealed_serial.query("tcp://127.0.0.1:7995", timeout=0.5)
    assert result == Result(Outcome.NOANSWER, None, "no reply from tcp://127.0.0.1:7995")


def test_peer_that_answers_garbage():
    thread, context = peer(7994, lambda request: [os.urandom(256)])
    result = sealed_serial.query("tcp://127.0.0.1:7994")
    thread.join()
    context.destroy(0)
    assert (result.outcome, result.serial) == (Outcome.BADREPLY, None)
    assert "does not decrypt" in result.detail


def test_pinned_service_right_and_wrong(world):
    """Port 7903 with the service's own key pair: its key as the .pub file,
    its text and its 32 bytes are heard; another key is unproven, before
    the time-out."""
    serve(world)
    public = world.service_key
    for pin in ("/etc/sealed-serial/service.key.pub", public.decode(),
                z85.decode(public)):
        result = sealed_serial.query("tcp://127.0.0.1:7903", service_key=pin)
        assert result == Result(Outcome.SERIAL, SERIAL, ""), pin
    other, _ = zmq.curve_keypair()
    began = time.monotonic()
    result = sealed_serial.query("tcp://127.0.0.1:7903", service_key=other.decode(),
                                 timeout=10)
    assert time.monotonic() - began < 10
    assert result.outcome is Outcome.UNPROVEN
    assert result.detail == ("the service at 127.0.0.1:7903 did not prove it holds "
                             "the pinned service key (its CURVE handshake failed)")


def test_a_fifo_nobody_writes_is_given_up_within_the_time_out(tmp_path):
    fifo = tmp_path / "key.fifo"
    os.mkfifo(fifo)
    began = time.monotonic()
    with pytest.raises(ValueError, match="nothing came through the pipe"):
        sealed_serial.query("tcp://127.0.0.1:1", private_key=fifo, timeout=0.5)
    assert time.monotonic() - began < 0.5 + 2  # the time-out and a margin
    # A pipe that gives its key in time is read.
    private, _ = sealed_serial.new_key()
    writer = threading.Thread(target=lambda: fifo.write_bytes(private))
    writer.start()
    result = sealed_serial.query("tcp://127.0.0.1:1", private_key=fifo, timeout=1)
    writer.join()
    assert result.outcome is Outcome.NOANSWER
    # The pipe's wait and the exchange share the one time-out: a key that
    # comes after 1.5 s of a 2 s time-out leaves the exchange 0.5 s, not 2.
    writer = threading.Thread(target=lambda: (time.sleep(1.5), fifo.write_bytes(private)))
    writer.start()
    began = time.monotonic()
    result = sealed_serial.query("tcp://127.0.0.1:1", private_key=fifo, timeout=2)
    took = time.monotonic() - began
    writer.join()
    assert result.outcome is Outcome.NOANSWER
    assert 1.5 <= took < 2 + 0.75, took


def test_ctrl_c_in_the_main_thread_interrupts_a_query():
    """The library waits on through signals; the module's main thread
    does not."""
    asking = subprocess.Popen(
        [sys.executable, "-c", "import sealed_serial, sys; print('asking', flush=True); "
         "sealed_serial.query('tcp://127.0.0.1:1', timeout=20)"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert asking.stdout.readline() == b"asking\n"
    time.sleep(0.3)
    interrupted = time.monotonic()
    asking.send_signal(signal.SIGINT)
    _, stderr = asking.communicate(timeout=20)
    assert time.monotonic() - interrupted < 2, "not before the query's time-out"
    assert stderr.decode().splitlines()[-1] == "KeyboardInterrupt"


def test_a_resolver_that_never_answers_costs_the_time_out_and_no_more(world):
    """The test's own network namespace and /etc, with a nameserver that
    never answers: a name only a nameserver knows is looked up until the
    time-out, and no longer."""
    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    silent.bind(("127.0.0.1", 53))
    # The world's own /etc: a link there (to a resolver's runtime file) is
    # replaced, never followed.
    if os.path.lexists("/etc/resolv.conf"):
        os.remove("/etc/resolv.conf")
    with open("/etc/resolv.conf", "w") as f:
        f.write("nameserver 127.0.0.1\noptions timeout:30 attempts:5\n")
    try:
        began = time.monotonic()
        assert sealed_serial.query("tcp://stick.example:7902", timeout=1) == Result(
            Outcome.NOANSWER, None, "stick.example: the name lookup took the whole time-out")
        assert 1 <= time.monotonic() - began < 1 + 1  # the time-out and a margin
        # Names of /etc/hosts are looked up there.
        assert sealed_serial.query("tcp://localhost:1", timeout=0.2).outcome \
            is Outcome.NOANSWER
    finally:
        silent.close()


def test_a_host_one_knows_is_asked_pinned_and_a_malformed_line_asks_nothing(
        world, tmp_path, monkeypatch):
    serve(world)
    other, _ = zmq.curve_keypair()
    folder = tmp_path / ".config" / "sealed-serial"
    folder.mkdir(parents=True)
    (folder / "known_services").write_bytes(
        b"# this host\n"
        b"localhost " + world.service_key + b"\n"
        b"127.0.0.1 " + other + b"\n"
        b"[::1] " + world.service_key[:39] + b"\n")
    monkeypatch.setenv("HOME", str(tmp_path))
    assert sealed_serial.query_host("localhost") == Result(Outcome.SERIAL, SERIAL, "")
    assert sealed_serial.query_host("127.0.0.1", timeout=2).outcome is Outcome.UNPROVEN
    refused = sealed_serial.query_host("::1")
    assert refused.outcome is Outcome.BADKEY
    assert refused.detail.startswith(f"{folder}/known_services:4: the pin is no service key")
    assert refused.detail.endswith("::1 is not asked unpinned")
    # A host no line names is asked as before, unpinned on 7902; the port
    # given is asked either way.
    assert sealed_serial.query_host("127.0.0.2").serial == SERIAL
    # (7902 is no CURVE server: the pin is not proven there.)
    assert sealed_serial.query_host("localhost", port=7902, timeout=2).outcome \
        is Outcome.UNPROVEN
    answers = dict(sealed_serial.query_many(["localhost", "127.0.0.2", "::1"], at_once=2))
    assert {h: r.outcome for h, r in answers.items()} == {
        "localhost": Outcome.SERIAL, "127.0.0.2": Outcome.SERIAL, "::1": Outcome.BADKEY}
    with pytest.raises(TypeError, match="hosts: each a str"):
        sealed_serial.query_many(["localhost", 7])
    for at_once in (0, 33, True):
        with pytest.raises(ValueError, match="at_once"):
            sealed_serial.query_many(["localhost"], at_once=at_once)


def test_readme_python_example_as_it_stands(world, tmp_path):
    """README's Python example for program authors, run as it stands in a
    fresh folder, against the service."""
    serve(world)
    readme = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "README.md")
    text = open(readme).read()
    section = text[text.index("### Python"):]
    block = section[section.index("```python\n") + 10:]
    block = block[:block.index("```")]
    ran = subprocess.run([sys.executable, "-c", block], capture_output=True,
                         timeout=60, cwd=tmp_path)
    assert ran.returncode == 0, ran.stderr.decode()
    lines = ran.stdout.decode().splitlines()
    assert lines[0] == SERIAL
    assert lines[1] == "-----BEGIN PUBLIC KEY-----"
    assert (tmp_path / "requester.pem").stat().st_mode & 0o777 == 0o600


def test_new_key_pair_is_a_usable_key():
    private, public = sealed_serial.new_key()
    key = serialization.load_pem_private_key(private, password=None)
    assert key.key_size == 2048
    assert public == ts.public_pem(key) == sealed_serial.public_key_pem(private)


def test_threads_asking_at_once_do_not_wait_on_each_other():
    """Eight threads, each asking a peer that waits a second before it
    answers: together about one wait, not eight one after another."""
    threads = 8
    peers = [peer(7950 + i, sealing(b"T%d\n" % i), delay=1.0) for i in range(threads)]
    results = [None] * threads

    def ask(i):
        results[i] = sealed_serial.query(f"tcp://127.0.0.1:{7950 + i}", timeout=20)

    asking = [threading.Thread(target=ask, args=(i,)) for i in range(threads)]
    began = time.monotonic()
    for t in asking:
        t.start()
    for t in asking:
        t.join()
    took = time.monotonic() - began
    for thread, context in peers:
        thread.join()
        context.destroy(0)
    assert results == [Result(Outcome.SERIAL, f"T{i}", "") for i in range(threads)]
    assert took < 4, f"{threads} queries of a 1 s wait took {took:.1f} s"


def test_many_threads_ask_the_real_service(world, tmp_path):
    serve(world)
    key = pem_file(tmp_path, "shared.pem", ts.key(1024)).read_bytes()
    results = []

    def ask():
        results.append(sealed_serial.query("tcp://127.0.0.1:7902", private_key=key,
                                           timeout=30))

    asking = [threading.Thread(target=ask) for _ in range(16)]
    for t in asking:
        t.start()
    for t in asking:
        t.join()
    assert results == [Result(Outcome.SERIAL, SERIAL, "")] * 16


def next_within(iterator, seconds):
    """The iterator's next item within `seconds`, or None (its reader left
    waiting to the end of the process)."""
    got = []
    reader = threading.Thread(target=lambda: got.append(next(iterator)), daemon=True)
    reader.start()
    reader.join(seconds)
    return got[0] if got else None


def test_watch_tells_the_answer_then_each_change_and_a_restart_is_none(world, tmp_path):
    serve(world)
    key = pem_file(tmp_path, "watcher.pem", ts.key(2048))
    watching = sealed_serial.watch(ts.ENDPOINT, private_key=key)
    assert next(watching) == Result(Outcome.SERIAL, SERIAL, "")
    # Unmounted: told within a second.
    subprocess.run(["umount", world.mounts.pop()], check=True)
    pulled = next_within(watching, 2)
    assert pulled is not None and pulled.outcome is Outcome.NOSTICK
    # The service restarted: another token, the same answer, nothing told.
    world.service.terminate()
    world.service.wait()
    world.start()
    assert next_within(watching, 3) is None


def test_watch_tells_the_stick_put_back_after_a_restart(world, tmp_path):
    serve(world)
    watching = sealed_serial.watch(ts.ENDPOINT, heartbeat=2)
    assert next(watching).serial == SERIAL
    world.service.terminate()
    world.service.wait()
    # Not heard from for its 2 s heartbeat: gone.
    gone = next_within(watching, 5)
    assert gone is not None and gone.outcome is Outcome.NOANSWER
    world.start()
    back = next_within(watching, 5)
    assert back == Result(Outcome.SERIAL, SERIAL, "")


def test_ctrl_c_in_the_main_thread_ends_a_watch_at_once():
    watching = subprocess.Popen(
        [sys.executable, "-c", "import sealed_serial; print('watching', flush=True)\n"
         "for r in sealed_serial.watch('tcp://127.0.0.1:1', timeout=30): print(r)"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert watching.stdout.readline() == b"watching\n"
    time.sleep(0.3)
    interrupted = time.monotonic()
    watching.send_signal(signal.SIGINT)
    _, stderr = watching.communicate(timeout=20)
    assert time.monotonic() - interrupted < 1, "not before the call's time-out"
    assert stderr.decode().splitlines()[-1] == "KeyboardInterrupt"
