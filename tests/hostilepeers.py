"""Hostile peers for the tests and the benchmarks: raw ZMTP peers (see
testsupport) that hold connections idle, stop half-way through the
handshake or send requests whose frames never end, and one host asking
without pause on many REQ connections.  Each runs in a thread of its own
until stopped, from loopback source addresses of its own (127.0.x.y)."""

import select
import socket
import threading
import time

import zmq

import testsupport as ts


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
