"""Attack test of the real sealed-seriald binary: many requesters at once,
valid ones among malformed keys, refused and hostile values, multi-frame and
oversized requests, requesters that vanish and DEALER bursts that do not
wait.  Every valid requester must get its correct sealed serial, the process
must stay the same one throughout, and its resident memory afterwards must
be within 2 MiB of before.  Figures are printed, not asserted.

usage: unshare --mount --net python3 attack_test.py path/to/sealed-seriald
"""

import os
import random
import sys
import threading
import time
import unittest

import zmq

sys.path.insert(0, os.path.dirname(__file__))
import service_test  # noqa: E402
from service_test import World, rq  # noqa: E402

SERIAL = b"0A1B2C3D4\n"
TIMEOUT_MS = 60000


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def random_odd(bits):
    return random.getrandbits(bits) | (1 << (bits - 1)) | 1


class Attack(unittest.TestCase):
    def setUp(self):
        self.world = World()
        self.world.stick()
        self.world.mount("/dev/sdz1")
        self.service = self.world.start()
        self.context = zmq.Context()
        self.counts = {}
        self.lock = threading.Lock()
        self.failures = []
        self.longest_wait = 0.0

    def tearDown(self):
        self.context.destroy(linger=0)
        self.world.close()

    def count(self, kind, n=1):
        with self.lock:
            self.counts[kind] = self.counts.get(kind, 0) + n

    def fail_later(self, what):
        with self.lock:
            self.failures.append(what)

    def valid(self, bits, rounds):
        private_key = rq.key(bits)
        request = rq.spki(private_key)
        for _ in range(rounds):
            start = time.monotonic()
            reply = rq.ask(self.context, request, TIMEOUT_MS)
            waited = time.monotonic() - start
            with self.lock:
                self.longest_wait = max(self.longest_wait, waited)
            if rq.decrypt(private_key, reply[0]) != SERIAL:
                self.fail_later(f"{bits}-bit requester got a wrong serial")
            self.count("valid")

    def expect_empty(self, kind, requests):
        sock = rq.requester(self.context, TIMEOUT_MS)
        for request in requests:
            frames = request if isinstance(request, list) else [request]
            sock.send_multipart(frames)
            reply = sock.recv_multipart()
            if len(reply) != 1 or (kind != "wycheproof" and reply != [b""]):
                self.fail_later(f"{kind}: reply {[len(f) for f in reply]}")
            self.count(kind)
        sock.close()

    def malformed(self):
        self.expect_empty("wycheproof", rq.wycheproof_modified_keys())
        self.expect_empty("malformed", [b"", b"\x30", b"\x30\x84\xff\xff\xff\xff",
                                        os.urandom(2000)])

    def hostile(self):
        n = rq.key(1024).public_key().public_numbers().n
        refused = [rq.spki_values(n + 1, 65537), rq.spki_values(n, 1),
                   rq.spki_values(n, n)]
        # e = n - 2 at every size of the cost table; all refused above 3072
        # bits, and above 16384 bits whatever the exponent.
        for bits in (4096, 16384, 65536, 131072):
            m = random_odd(bits)
            refused.append(rq.spki_values(m, m - 2))
        refused.append(rq.spki_values(random_odd(16392), 65537))
        self.expect_empty("refused", refused)
        # The costliest key still served: 3072-bit modulus and exponent.
        m = random_odd(3072)
        sock = rq.requester(self.context, TIMEOUT_MS)
        for _ in range(3):
            sock.send(rq.spki_values(m, m - 2))
            if len(sock.recv()) != 384:
                self.fail_later("3072-bit key with 3072-bit exponent not sealed")
            self.count("costliest accepted")
        sock.close()

    def multiframe(self):
        request = rq.spki(rq.key(1024))
        self.expect_empty("multi-frame", [[request, b"more"]] * 10 +
                          [[b"", b"", b""]] * 5)

    def oversized(self):
        # Over the socket's maximum: libzmq drops the connection, so this
        # requester never hears back.
        for size in (128 * 1024, 1024 * 1024):
            sock = rq.requester(self.context, 1000)
            sock.send(b"\x30" + os.urandom(size))
            try:
                sock.recv()
                self.fail_later(f"{size}-byte frame was answered")
            except zmq.Again:
                pass
            sock.close()
            self.count("oversized")

    def vanishing(self):
        request = rq.spki(rq.key(2048))
        for _ in range(20):
            sock = rq.requester(self.context)
            sock.send(request)
            sock.close()
            self.count("vanished")

    def dealer_bursts(self):
        request = rq.spki(rq.key(1024))
        for burst in range(3):
            sock = self.context.socket(zmq.DEALER)
            sock.setsockopt(zmq.LINGER, 0)
            sock.setsockopt(zmq.RCVTIMEO, TIMEOUT_MS)
            sock.connect(rq.ENDPOINT)
            for _ in range(100):
                sock.send_multipart([b"", request])
            self.count("dealer burst", 100)
            if burst == 0:  # one burst reads its replies; the others vanish
                for _ in range(100):
                    if len(sock.recv_multipart()) != 2:
                        self.fail_later("dealer reply without its envelope")
            sock.close()

    def warm(self, rounds=20):
        for bits in (1024, 2048, 4096):
            self.valid(bits, rounds)

    def test_attack(self):
        pid = self.service.pid
        self.warm()
        time.sleep(0.5)
        before = resident_kib(pid)
        threads = [threading.Thread(target=t) for t in (
            self.malformed, self.hostile, self.multiframe, self.oversized,
            self.vanishing, self.dealer_bursts)]
        threads += [threading.Thread(target=self.valid, args=(bits, 15))
                    for bits in (1024, 2048, 4096)]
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


if __name__ == "__main__":
    service_test.BINARY = os.path.abspath(sys.argv.pop(1))
    service_test.enter_test_namespace()
    unittest.main(verbosity=2)
