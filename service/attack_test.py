"""Attack test of the real sealed-seriald binary: many requesters at once,
valid ones among malformed keys, refused and hostile values, multi-frame and
oversized requests, requesters that vanish and DEALER bursts that do not
wait.  Every valid requester must get its correct sealed serial, the process
must stay the same one throughout, and its resident memory afterwards must
be within 2 MiB of before.  Then two patterns that used to make it hold
memory: one-shot requesters, each request on a new connection, several at
once; and DEALER connections that pipeline large requests and never read.
Times are printed, not asserted; memory bounds are.

usage: PYTHONPATH=tests unshare --mount --net python3 service/attack_test.py \
         path/to/sealed-seriald
"""

import os
import random
import sys
import threading
import time
import unittest

import zmq

import testsupport as ts
from testsupport import World, resident_kib

BINARY = None
SERIAL = b"0A1B2C3D4\n"
TIMEOUT_MS = 60000


def random_odd(bits):
    return random.getrandbits(bits) | (1 << (bits - 1)) | 1


class ServingTest(unittest.TestCase):
    """A service over the fixture stick, and a messaging context to ask it."""

    def setUp(self):
        self.world = World(BINARY)
        self.world.stick()
        self.world.mount("/dev/sdz1")
        self.service = self.world.start()
        self.context = zmq.Context()

    def tearDown(self):
        self.context.destroy(linger=0)
        self.world.close()


class Attack(ServingTest):
    def setUp(self):
        super().setUp()
        self.counts = {}
        self.lock = threading.Lock()
        self.failures = []
        self.longest_wait = 0.0

    def count(self, kind, n=1):
        with self.lock:
            self.counts[kind] = self.counts.get(kind, 0) + n

    def fail_later(self, what):
        with self.lock:
            self.failures.append(what)

    def valid(self, bits, rounds):
        private_key = ts.key(bits)
        request = ts.spki(private_key)
        for _ in range(rounds):
            start = time.monotonic()
            reply = ts.ask(self.context, request, TIMEOUT_MS)
            waited = time.monotonic() - start
            with self.lock:
                self.longest_wait = max(self.longest_wait, waited)
            if ts.decrypt(private_key, reply[0]) != SERIAL:
                self.fail_later(f"{bits}-bit requester got a wrong serial")
            self.count("valid")

    def expect_empty(self, kind, requests):
        sock = ts.requester(self.context, TIMEOUT_MS)
        for request in requests:
            frames = request if isinstance(request, list) else [request]
            sock.send_multipart(frames)
            reply = sock.recv_multipart()
            if len(reply) != 1 or (kind != "wycheproof" and reply != [b""]):
                self.fail_later(f"{kind}: reply {[len(f) for f in reply]}")
            self.count(kind)
        sock.close()

    def malformed(self):
        self.expect_empty("wycheproof", ts.wycheproof_modified_keys())
        self.expect_empty("malformed", [b"", b"\x30", b"\x30\x84\xff\xff\xff\xff",
                                        os.urandom(2000)])

    def hostile(self):
        n = ts.key(1024).public_key().public_numbers().n
        refused = [ts.spki_values(n + 1, 65537), ts.spki_values(n, 1),
                   ts.spki_values(n, n)]
        # e = n - 2 where the cost table refuses it (above 3072 bits), and a
        # modulus above 16384 bits whatever the exponent.  (A 16384-bit key
        # with an exponent as long, and keys of 32768 bits and more, exceed
        # the longest request taken: see oversized.)
        for bits in (4096,):
            m = random_odd(bits)
            refused.append(ts.spki_values(m, m - 2))
        refused.append(ts.spki_values(random_odd(16392), 65537))
        self.expect_empty("refused", refused)
        # The costliest key still served: 3072-bit modulus and exponent.
        m = random_odd(3072)
        sock = ts.requester(self.context, TIMEOUT_MS)
        for _ in range(3):
            sock.send(ts.spki_values(m, m - 2))
            if len(sock.recv()) != 384:
                self.fail_later("3072-bit key with 3072-bit exponent not sealed")
            self.count("costliest accepted")
        sock.close()

    def multiframe(self):
        request = ts.spki(ts.key(1024))
        self.expect_empty("multi-frame", [[request, b"more"]] * 10 +
                          [[b"", b"", b""]] * 5)

    def oversized(self):
        # Over the socket's maximum: libzmq drops the connection, so this
        # requester never hears back.
        m, big = random_odd(16384), random_odd(65536)
        for request in (ts.spki_values(m, m - 2), ts.spki_values(big, big - 2),
                        b"\x30" + os.urandom(4096),
                        b"\x30" + os.urandom(60 * 1024),
                        b"\x30" + os.urandom(1024 * 1024)):
            size = len(request)
            sock = ts.requester(self.context, 1000)
            sock.send(request)
            try:
                sock.recv()
                self.fail_later(f"{size}-byte frame was answered")
            except zmq.Again:
                pass
            sock.close()
            self.count("oversized")

    def vanishing(self):
        request = ts.spki(ts.key(2048))
        for _ in range(20):
            sock = ts.requester(self.context)
            sock.send(request)
            sock.close()
            self.count("vanished")

    def dealer_bursts(self):
        request = ts.spki(ts.key(1024))
        for burst in range(3):
            sock = self.context.socket(zmq.DEALER)
            sock.setsockopt(zmq.LINGER, 0)
            sock.setsockopt(zmq.RCVTIMEO, TIMEOUT_MS)
            sock.connect(ts.ENDPOINT)
            for _ in range(100):
                sock.send_multipart([b"", request])
            self.count("dealer burst", 100)
            if burst == 0:  # one burst reads its replies; the others vanish
                for _ in range(100):
                    if len(sock.recv_multipart()) != 2:
                        self.fail_later("dealer reply without its envelope")
            sock.close()

    def guarded(self, target, *args):
        """Runs one attacker; whatever it raises fails the test."""
        def run():
            try:
                target(*args)
            except Exception as e:  # noqa: BLE001 (a thread's failure)
                self.fail_later(f"{target.__name__}: {e!r}")
        return threading.Thread(target=run)

    def warm(self, rounds=20):
        for bits in (1024, 2048, 4096):
            self.valid(bits, rounds)

    def test_attack(self):
        pid = self.service.pid
        self.warm()
        time.sleep(0.5)
        before = resident_kib(pid)
        threads = [self.guarded(t) for t in (
            self.malformed, self.hostile, self.multiframe, self.oversized,
            self.vanishing, self.dealer_bursts)]
        threads += [self.guarded(self.valid, bits, 15) for bits in (1024, 2048, 4096)]
        start = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        duration = time.monotonic() - start
        self.warm()
        time.sleep(0.5)
        after = resident_kib(pid)

        print(f"\nattack: {duration:.1f} s, requests {self.counts}")
        print(f"longest wait of a valid requester: {self.longest_wait * 1000:.0f} ms")
        print(f"resident memory: before {before} KiB, after {after} KiB")
        self.assertEqual(self.failures, [])
        self.assertIsNone(self.service.poll())
        self.assertEqual(self.service.pid, pid)
        self.assertLessEqual(abs(after - before), 2048)


class Connections(ServingTest):
    """Memory under patterns of connections, each against a fresh service."""

    def settled_kib(self):
        """Resident memory once the service has answered one more request
        after the load has gone (it hands freed memory back while it
        pauses before a reply)."""
        time.sleep(0.5)
        private_key = ts.key(1024)
        reply = ts.ask(self.context, ts.spki(private_key), TIMEOUT_MS)
        self.assertEqual(ts.decrypt(private_key, reply[0]), SERIAL)
        time.sleep(0.2)
        return resident_kib(self.service.pid)

    def one_shot_requesters(self, requesters, requests):
        private_key = ts.key(1024)
        request = ts.spki(private_key)
        left = [requests]
        lock = threading.Lock()
        wrong = []

        def requester():
            context = zmq.Context()
            try:
                while True:
                    with lock:
                        if left[0] == 0:
                            return
                        left[0] -= 1
                    try:
                        reply = ts.ask(context, request, TIMEOUT_MS)
                        good = (len(reply) == 1 and
                                ts.decrypt(private_key, reply[0]) == SERIAL)
                    except (zmq.Again, ValueError) as e:
                        reply, good = repr(e), False
                    if not good:
                        wrong.append(reply)
            finally:
                context.destroy(linger=0)

        threads = [threading.Thread(target=requester) for _ in range(requesters)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return wrong

    def test_one_shot_requesters_at_once_leave_memory_flat(self):
        # Each request on a connection of its own, several requesters at
        # once: every connection's memory must be given back while the load
        # goes on, not only once the requesters stop (libzmq's fair queue
        # used to keep every served connection for as long as new ones kept
        # coming, some 11 KiB per request), and after it.
        for requesters in (8, 32):
            with self.subTest(requesters=requesters):
                self.assertEqual(self.one_shot_requesters(requesters, 200), [])
                before = self.settled_kib()
                samples, wrong = [], []
                load = threading.Thread(target=lambda: wrong.extend(
                    self.one_shot_requesters(requesters, 1500)))
                start = time.monotonic()
                load.start()
                while load.is_alive():
                    samples.append(resident_kib(self.service.pid))
                    time.sleep(0.5)
                load.join()
                after = self.settled_kib()
                print(f"\none-shot: 1500 requests, {requesters} at once, "
                      f"{time.monotonic() - start:.1f} s; resident memory before "
                      f"{before} KiB, highest under load {max(samples)} KiB, "
                      f"after {after} KiB")
                self.assertEqual(wrong, [])
                self.assertIsNone(self.service.poll())
                self.assertLessEqual(max(samples) - before, 3 * 1024)
                self.assertLessEqual(after - before, 3 * 1024)

    def test_pipelining_dealers_are_bounded_and_memory_comes_back(self):
        before = self.settled_kib()
        # The longest request taken: a key, padded with bytes the key
        # decoder ignores.
        request = ts.spki(ts.key(1024))
        request += bytes(4096 - len(request))
        dealers = []
        for _ in range(4):
            sock = self.context.socket(zmq.DEALER)
            sock.setsockopt(zmq.LINGER, 0)
            sock.setsockopt(zmq.SNDHWM, 0)  # queue all 1000 on this side
            sock.connect(ts.ENDPOINT)
            dealers.append(sock)
        for _ in range(1000):
            for sock in dealers:
                sock.send_multipart([b"", request])
        peak = before
        for _ in range(20):
            time.sleep(0.1)
            peak = max(peak, resident_kib(self.service.pid))
        for sock in dealers:
            sock.close()
        after = self.settled_kib()
        print(f"\npipelining dealers: resident memory before {before} KiB, "
              f"peak {peak} KiB, after they left {after} KiB")
        self.assertIsNone(self.service.poll())
        self.assertLessEqual(peak - before, 32 * 1024)
        self.assertLessEqual(after - before, 3 * 1024)


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    ts.enter_test_namespace()
    unittest.main(verbosity=2)
