"""libsealedserial's own ZMTP client against pyzmq's (libzmq's) REP and
ROUTER sockets, NULL and CURVE, over IPv4 and IPv6: serials sealed by the
peer come back, the pinned key is proven by libzmq's CURVE server (and an
impostor's is not), libzmq's heartbeats are answered while a reply is
awaited, and replies of another shape are bad replies.

usage: SEALED_SERIAL_LIBRARY=build/libsealedserial.so.1 \\
       PYTHONPATH=tests:python python3 -m pytest client/interop_test.py
"""

import socket
import threading
import time

import pytest
import zmq
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

import sealed_serial
import testsupport as ts
from sealed_serial import Outcome

KEY = rsa.generate_private_key(public_exponent=65537, key_size=2048)
PEM = KEY.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                        serialization.NoEncryption())
SERVER_PUBLIC, SERVER_SECRET = zmq.curve_keypair()


def sealed(request, serial=b"INTEROP\n"):
    return serialization.load_der_public_key(request).encrypt(serial, ts.OAEP)


class Server:
    """A pyzmq socket on a loopback port of its own answering each request
    by `answer` (the request's body to the reply's frames), until closed."""

    def __init__(self, kind, answer, curve=None, host="127.0.0.1", delay=0.0,
                 heartbeat_ms=0):
        self.context = zmq.Context()
        self.sock = self.context.socket(kind)
        self.sock.linger = 0
        if curve is not None:
            self.sock.curve_server = True
            self.sock.curve_secretkey = curve
        if heartbeat_ms:
            self.sock.heartbeat_ivl = heartbeat_ms
            self.sock.heartbeat_timeout = 5 * heartbeat_ms
        if ":" in host:
            self.sock.ipv6 = True
            host = f"[{host}]"
        port = self.sock.bind_to_random_port(f"tcp://{host}")
        self.endpoint = f"tcp://{host}:{port}"
        self.router = kind == zmq.ROUTER
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.serve, args=(answer, delay), daemon=True)
        self.thread.start()

    def serve(self, answer, delay):
        while not self.done.is_set():
            if not self.sock.poll(20):
                continue
            frames = self.sock.recv_multipart()
            time.sleep(delay)
            reply = answer(frames[-1])
            # ROUTER: the routing id and the envelope's empty frame first.
            self.sock.send_multipart((frames[:-1] if self.router else []) + reply)

    def close(self):
        self.done.set()
        self.thread.join(10)
        self.sock.close()
        self.context.term()


@pytest.fixture
def server():
    made = []

    def make(*args, **kwargs):
        made.append(Server(*args, **kwargs))
        return made[-1]
    yield make
    for s in made:
        s.close()


@pytest.mark.parametrize("kind", [zmq.REP, zmq.ROUTER], ids=["REP", "ROUTER"])
@pytest.mark.parametrize("host", ["127.0.0.1", "::1"])
@pytest.mark.parametrize("pinned", [False, True], ids=["NULL", "CURVE"])
def test_a_serial_from_libzmqs_sockets(server, kind, host, pinned):
    s = server(kind, lambda request: [sealed(request)],
               curve=SERVER_SECRET if pinned else None, host=host)
    result = sealed_serial.query(s.endpoint, private_key=PEM,
                                 service_key=SERVER_PUBLIC.decode() if pinned else None,
                                 timeout=5)
    assert (result.outcome, result.serial, result.detail) == \
        (Outcome.SERIAL, "INTEROP", "")


@pytest.mark.parametrize("kind", [zmq.REP, zmq.ROUTER], ids=["REP", "ROUTER"])
def test_libzmqs_curve_server_holding_another_key_is_unproven(server, kind):
    other_public, other_secret = zmq.curve_keypair()
    s = server(kind, lambda request: [sealed(request)], curve=other_secret)
    began = time.monotonic()
    result = sealed_serial.query(s.endpoint, private_key=PEM,
                                 service_key=SERVER_PUBLIC.decode(), timeout=10)
    assert result.outcome is Outcome.UNPROVEN
    assert time.monotonic() - began < 5


@pytest.mark.parametrize("pinned", [False, True], ids=["NULL", "CURVE"])
def test_libzmqs_heartbeats_are_answered_while_the_reply_is_awaited(server, pinned):
    # A PING every 50 ms, the connection dropped after 250 ms without a
    # PONG; the reply after 1.2 s.
    s = server(zmq.REP, lambda request: [sealed(request)],
               curve=SERVER_SECRET if pinned else None, delay=1.2, heartbeat_ms=50)
    result = sealed_serial.query(s.endpoint, private_key=PEM,
                                 service_key=SERVER_PUBLIC.decode() if pinned else None,
                                 timeout=5)
    assert result.outcome is Outcome.SERIAL, result.detail


@pytest.mark.parametrize("pinned", [False, True], ids=["NULL", "CURVE"])
def test_replies_of_another_shape_are_bad_replies(server, pinned):
    cases = [
        ("two frames", zmq.REP, lambda request: [sealed(request), b"x"],
         "more than one frame"),
        ("a ROUTER's junk before the reply", zmq.ROUTER, None, "envelope"),
    ]
    for what, kind, answer, detail in cases:
        if answer is None:
            s = server(kind, lambda request: [], curve=SERVER_SECRET if pinned else None)
            # The ROUTER's own sends: a message without the envelope, then
            # the reply.
            s.done.set()
            s.thread.join(10)

            def junk_then_reply(sock=s.sock):
                if sock.poll(5000):
                    frames = sock.recv_multipart()
                    sock.send_multipart([frames[0], b"j" * 1300])
                    sock.send_multipart(frames[:-1] + [sealed(frames[-1])])
            threading.Thread(target=junk_then_reply, daemon=True).start()
        else:
            s = server(kind, answer, curve=SERVER_SECRET if pinned else None)
        result = sealed_serial.query(s.endpoint, private_key=PEM,
                                     service_key=SERVER_PUBLIC.decode() if pinned else None,
                                     timeout=5)
        assert result.outcome is Outcome.BADREPLY, what
        assert detail in result.detail, what


class TricklingProxy:
    """A TCP proxy on a loopback port of its own to `target` that passes
    one byte each way every `pause` seconds: every message comes in pieces."""

    def __init__(self, target_port, pause=0.0005):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.endpoint = f"tcp://127.0.0.1:{self.listener.getsockname()[1]}"
        self.target_port, self.pause = target_port, pause
        self.done = threading.Event()
        self.accepting = threading.Thread(target=self.accept, daemon=True)
        self.accepting.start()

    def accept(self):
        self.listener.settimeout(0.05)
        while not self.done.is_set():
            try:
                near, _ = self.listener.accept()
            except socket.timeout:
                continue
            far = socket.create_connection(("127.0.0.1", self.target_port))
            for a, b in ((near, far), (far, near)):
                threading.Thread(target=self.pass_bytes, args=(a, b), daemon=True).start()

    def pass_bytes(self, source, sink):
        source.settimeout(0.05)
        try:
            while not self.done.is_set():
                try:
                    byte = source.recv(1)
                except socket.timeout:
                    continue
                if not byte:
                    break
                sink.sendall(byte)
                time.sleep(self.pause)
        except OSError:
            pass
        finally:
            sink.close()

    def close(self):
        self.done.set()
        self.accepting.join(10)
        self.listener.close()


@pytest.mark.parametrize("pinned", [False, True], ids=["NULL", "CURVE"])
def test_a_trickling_connection_is_read_in_pieces_within_the_time_out(server, pinned):
    s = server(zmq.REP, lambda request: [sealed(request)],
               curve=SERVER_SECRET if pinned else None)
    proxy = TricklingProxy(int(s.endpoint.rsplit(":", 1)[1]))
    try:
        pin = SERVER_PUBLIC.decode() if pinned else None
        result = sealed_serial.query(proxy.endpoint, private_key=PEM, service_key=pin,
                                     timeout=20)
        assert result.outcome is Outcome.SERIAL, result.detail
        # Too slow for a time-out of 0.3 s: no answer, at the time-out.
        began = time.monotonic()
        result = sealed_serial.query(proxy.endpoint, private_key=PEM, service_key=pin,
                                     timeout=0.3)
        took = time.monotonic() - began
        assert result.outcome is Outcome.NOANSWER, result.detail
        assert 0.3 <= took < 0.5, took
    finally:
        proxy.close()
