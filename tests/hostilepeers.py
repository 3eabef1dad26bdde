"""Hostile peers for the tests and the benchmarks: raw ZMTP peers (see
testsupport) that hold connections idle, stop half-way through the
handshake or send requests whose frames never end, and one host asking
without pause on many REQ connections.  Each runs in a thread of its own
until stopped, from loopback source addresses of its own (127.0.x.y)."""

import ctypes
import ctypes.util
import errno
import select
import selectors
import socket
import threading
import time

import zmq
import zmq.utils.z85

import testsupport as ts


def curve_greeting():
    """The greeting of a ZMTP 3.0 client with the CURVE mechanism."""
    return (b"\xff" + bytes(8) + b"\x7f" + bytes([3, 0]) +
            b"CURVE".ljust(20, b"\0") + b"\0" + bytes(31))


def curve_hello(server_key):
    """A CURVE HELLO command the server holding `server_key` (Z85) can open:
    libzmq's own libsodium seals its box.  One HELLO serves every
    connection of a flood, each costing the server its public-key work
    anew."""
    sodium = ctypes.CDLL(ctypes.util.find_library("sodium"))
    if sodium.sodium_init() < 0:
        raise RuntimeError("libsodium did not start")
    public, secret = ctypes.create_string_buffer(32), ctypes.create_string_buffer(32)
    sodium.crypto_box_keypair(public, secret)
    short_nonce = (1).to_bytes(8, "big")
    box = ctypes.create_string_buffer(80)
    sodium.crypto_box_easy(box, bytes(64), ctypes.c_ulonglong(64),
                           b"CurveZMQHELLO---" + short_nonce,
                           zmq.utils.z85.decode(server_key), secret)
    body = b"\x05HELLO\x01\x00" + bytes(72) + public.raw + short_nonce + box.raw
    return bytes([0x04, len(body)]) + body


# The server's answer to a HELLO: a WELCOME command of 168 bytes.
WELCOME_BYTES = 2 + 168


def sources(count):
    """`count` loopback source addresses other than 127.0.0.1."""
    return [f"127.0.{1 + i // 250}.{1 + i % 250}" for i in range(count)]


class Peers:
    """Attacking peers, each a thread that runs until stopped; counts of
    what they did, for the printout."""

    def __init__(self):
        self.stop = threading.Event()
        self.threads = []
        self.lock = threading.Lock()
        self.counts = {}
        self.errors = []

    def count(self, what, n=1):
        with self.lock:
            self.counts[what] = self.counts.get(what, 0) + n

    def start(self, target, *args):
        def run():
            try:
                target(*args)
            except Exception as e:  # noqa: BLE001 (a thread's failure)
                self.errors.append(f"{target.__name__}: {e!r}")
        thread = threading.Thread(target=run)
        thread.start()
        self.threads.append(thread)

    def join(self):
        self.stop.set()
        for thread in self.threads:
            thread.join()

    # The attacks.

    def prune(self, held):
        """Closes and forgets the connections the service has closed."""
        poller = select.poll()
        for sock in held:
            poller.register(sock, select.POLLIN)
        readable = {fd for fd, _ in poller.poll(0)}
        still = []
        for sock in held:
            if sock.fileno() in readable:
                try:
                    gone = sock.recv(65536, socket.MSG_DONTWAIT) == b""
                except OSError:
                    gone = True
                if gone:
                    sock.close()
                    self.count("closed by the service")
                    continue
            still.append(sock)
        return still

    def idle_connections(self, addresses, most=4000, handshake=True):
        """Keeps up to `most` connections open that finish the handshake
        (or, without `handshake`, send 5 bytes of their greeting) and then
        say nothing, opening new ones as the service drops them."""
        held = []
        i = 0
        while not self.stop.is_set():
            while len(held) < most and not self.stop.is_set():
                source = addresses[i % len(addresses)]
                i += 1
                try:
                    sock = ts.raw_connect(source)
                except OSError:
                    self.count("connect failed")
                    time.sleep(0.01)
                    continue
                if handshake:
                    if not ts.raw_handshake(sock):
                        sock.close()
                        self.count("closed during the handshake")
                        continue
                else:
                    sock.sendall(ts.zmtp_greeting()[:5])
                held.append(sock)
                self.count("opened")
                if i % 200 == 0:
                    break
            held = self.prune(held)
            self.stop.wait(0.05)
        for sock in held:
            sock.close()

    def curve_hellos(self, addresses, server_key, most=2000, pending=64):
        """Opens connections to port 7903 as fast as it can, up to `pending`
        at once in their handshakes, each sending a valid HELLO and, once
        WELCOMEd, nothing more: every one costs the service a CURVE
        handshake's public-key work, and is held until the service drops
        it, up to `most` held."""
        greeting, hello = curve_greeting(), curve_hello(server_key)
        waiting = {}  # by socket: what it has received of the service's answer
        selector = selectors.DefaultSelector()
        held = []
        i = 0
        while not self.stop.is_set():
            while len(waiting) < pending and len(held) + len(waiting) < most:
                source = addresses[i % len(addresses)]
                i += 1
                sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                sock.setblocking(False)
                sock.bind((source, 0))
                if sock.connect_ex(("127.0.0.1", 7903)) not in (0, errno.EINPROGRESS):
                    sock.close()
                    self.count("connect failed")
                    continue
                waiting[sock] = None  # connecting
                selector.register(sock, selectors.EVENT_WRITE)
            for key, _ in selector.select(0.05):
                sock = key.fileobj
                try:
                    if waiting[sock] is None:
                        sock.send(greeting)
                        waiting[sock] = b""
                        selector.modify(sock, selectors.EVENT_READ)
                        continue
                    chunk = sock.recv(4096)
                except OSError:
                    chunk = b""
                got = waiting[sock] + chunk
                if not chunk:
                    selector.unregister(sock)
                    del waiting[sock]
                    sock.close()
                    self.count("closed before WELCOME")
                elif len(waiting[sock]) < 64 <= len(got):
                    sock.send(hello)
                    waiting[sock] = got
                elif len(got) >= 64 + WELCOME_BYTES:
                    selector.unregister(sock)
                    del waiting[sock]
                    held.append(sock)
                    self.count("WELCOMEs")
                else:
                    waiting[sock] = got
            if i % 200 < pending:
                held = self.prune(held)
        for sock in [*held, *waiting]:
            sock.close()

    def endless_frames(self, source, size):
        """Sends a request whose frames, `size` bytes each and all marked
        "more", never end; reconnects whenever the service drops it."""
        frame = ts.zmtp_frame(bytes(size), True)
        chunk = frame * max(1, 16384 // len(frame))
        while not self.stop.is_set():
            try:
                # A dropped connection may stall a write rather than fail
                # it (the service's side gone, the window closed).
                sock = ts.raw_connect(source, timeout=2)
            except OSError:
                time.sleep(0.01)
                continue
            if ts.raw_handshake(sock):
                try:
                    sock.sendall(ts.zmtp_frame(b"", True))
                    while not self.stop.is_set():
                        sock.sendall(chunk)
                        self.count(f"bytes in {size}-byte frames", len(chunk))
                except OSError:
                    self.count("endless requests dropped")
            sock.close()

    def busy_host(self, requesters, source="127.0.0.1"):
        """`requesters` REQ sockets of one host, each asking again as soon
        as its reply has come."""
        context = zmq.Context()
        request = ts.spki(ts.key(1024))
        poller = zmq.Poller()
        socks = []
        for _ in range(requesters):
            sock = context.socket(zmq.REQ)
            sock.setsockopt(zmq.LINGER, 0)
            sock.connect(f"tcp://{source}:0;127.0.0.1:7902")
            sock.send(request)
            poller.register(sock, zmq.POLLIN)
            socks.append(sock)
        try:
            while not self.stop.is_set():
                for sock, _ in poller.poll(100):
                    sock.recv()
                    self.count("busy host's replies")
                    sock.send(request)
        finally:
            context.destroy(linger=0)
