"""Hostile peers that hold connections, end to end against the real
sealed-seriald binary: thousands of idle connections from one address and
from many, handshakes left half-way, requests whose frames never end, one
host asking without pause on many connections, and a flood of CURVE
handshakes on port 7903; each while valid requesters keep asking, then all
of them at once.  Every valid request must
be answered, the service's resident memory must stay within a stated bound
over its idle figure, and come back near it once the peers have gone.
Figures (memory, connections held, waits) are printed.

The peers speak ZMTP over plain TCP (testsupport's raw peers), from
loopback addresses of their own (127.0.x.y).

usage: PYTHONPATH=tests unshare --mount --net python3 service/hostile_peers_test.py \
         path/to/sealed-seriald
"""

import os
import re
import subprocess
import sys
import threading
import time
import unittest

import zmq

import testsupport as ts
from hostilepeers import Peers, sources
from testsupport import World, resident_kib

BINARY = None
SERIAL = b"0A1B2C3D4\n"
ATTACK_SECONDS = 14        # past the service's 10 s grace time
TIMEOUT_MS = 10000

# Bounds over the idle figure while peers attack, and after they have gone.
ATTACK_BOUND_KIB = 32 * 1024
AFTER_BOUND_KIB = 4 * 1024
# Connections the valid requesters may still hold once the peers have gone.
HELD_AFTER_ROOM = 16


class HostilePeers(unittest.TestCase):
    def setUp(self):
        ts.raise_descriptor_limit()
        self.world = World(BINARY)
        self.world.stick()
        self.world.mount("/dev/sdz1")
        self.service = self.world.start()
        self.context = zmq.Context()
        for bits in (1024, 2048):
            self.assertEqual(self.sealed(ts.key(bits)), SERIAL)
        self.idle = self.settled_kib()
        self.idle_held = self.connections_held()

    def tearDown(self):
        self.context.destroy(linger=0)
        self.world.close()

    def sealed(self, private_key, source=None, curve=False):
        """The reply to `private_key` from `source`; with `curve`, asked on
        7903 pinning the service's key."""
        sock = self.context.socket(zmq.REQ)
        sock.setsockopt(zmq.LINGER, 0)
        sock.setsockopt(zmq.RCVTIMEO, TIMEOUT_MS)
        port = 7902
        if curve:
            sock.curve_serverkey = self.world.service_key
            sock.curve_publickey, sock.curve_secretkey = zmq.curve_keypair()
            port = 7903
        sock.connect(f"tcp://{source or '127.0.0.1'}:0;127.0.0.1:{port}")
        try:
            sock.send(ts.spki(private_key))
            reply = sock.recv_multipart()
        finally:
            sock.close()
        return ts.decrypt(private_key, reply[0]) if len(reply) == 1 and reply[0] else reply

    def settled_kib(self):
        time.sleep(0.5)
        return resident_kib(self.service.pid)

    def connections_held(self):
        """The service's sockets: its connections, and a few of libzmq's own."""
        held = 0
        for fd in os.listdir(f"/proc/{self.service.pid}/fd"):
            try:
                held += os.readlink(f"/proc/{self.service.pid}/fd/{fd}").startswith("socket:")
            except FileNotFoundError:  # closed meanwhile
                pass
        return held

    def attack(self, start_peers, seconds=ATTACK_SECONDS, valid_sources=(None,),
               curve_sources=()):
        """Runs the peers `start_peers` starts for `seconds` while valid
        requesters (one per source in `valid_sources`, None for 127.0.0.1,
        and one per source in `curve_sources` on 7903 under CURVE) ask every
        0.3 s; then stops them and checks what the service did."""
        peers = Peers()
        started = time.monotonic()
        start_peers(peers)
        results, lock = [], threading.Lock()
        peak = [self.idle]
        most_held = [0]

        def valid(source, curve):
            private_key = ts.key(2048)
            while not peers.stop.is_set():
                began = time.monotonic()
                try:
                    reply = self.sealed(private_key, source, curve)
                except zmq.Again:
                    reply = "no reply"
                with lock:
                    results.append((reply, time.monotonic() - began,
                                    f"{source or '127.0.0.1'}:{7903 if curve else 7902}"))
                peers.stop.wait(0.3)

        def sample():
            while not peers.stop.is_set():
                peak[0] = max(peak[0], resident_kib(self.service.pid))
                most_held[0] = max(most_held[0], self.connections_held())
                peers.stop.wait(0.1)

        watchers = [threading.Thread(target=valid, args=(s, False)) for s in valid_sources]
        watchers += [threading.Thread(target=valid, args=(s, True)) for s in curve_sources]
        watchers.append(threading.Thread(target=sample))
        for t in watchers:
            t.start()
        time.sleep(seconds)
        peers.join()
        for t in watchers:
            t.join()
        after = self.after_kib()
        held_after = self.connections_held()
        answered = [w for r, w, _ in results if r == SERIAL]
        print(f"\n{self.id().split('.')[-1]}: {peers.counts}")
        print(f"  resident memory: idle {self.idle} KiB, peak {peak[0]} KiB "
              f"(+{peak[0] - self.idle}), after {after} KiB (+{after - self.idle}); "
              f"sockets held at most {most_held[0]}, after {held_after} "
              f"(idle {self.idle_held})")
        for port in ("7902", "7903"):
            waits = [w for r, w, s in results if r == SERIAL and s.endswith(port)]
            if waits:
                print(f"  valid requests on {port}: {len(waits)} answered, "
                      f"longest wait {max(waits) * 1000:.0f} ms")
        print(f"  valid requests: {len(answered)} of {len(results)} answered")
        self.assertEqual(peers.errors, [])
        self.assertIsNone(self.service.poll())
        self.assertGreater(len(results), 0)
        self.assertEqual([(r, s) for r, _, s in results if r != SERIAL], [])
        self.assertEqual(self.sealed(ts.key(1024)), SERIAL)
        self.assertLessEqual(peak[0] - self.idle, ATTACK_BOUND_KIB)
        self.assertLessEqual(after - self.idle, AFTER_BOUND_KIB)
        self.drop_rules = self.assert_drop_lines_bounded(time.monotonic() - started)
        return peers

    def drop_lines(self):
        """The service's lines on connections it dropped: (address, rule)
        of each."""
        text = self.world.stderr().decode(errors="replace")
        return re.findall(r"^dropped \d+ connections? from (\S+) since [\d-]+ [\d:]+: (.+)$",
                          text, re.MULTILINE)

    def assert_drop_lines_bounded(self, seconds):
        """A flood of any size writes a bounded number of lines: one per
        address and rule a minute (a test lasts less), five a second."""
        lines = self.drop_lines()
        print(f"  lines on dropped connections: {len(lines)}")
        self.assertEqual(len(lines), len(set(lines)), lines)
        self.assertLessEqual(len(lines), 5 * (seconds + 1))
        return {rule for _, rule in lines}

    def after_kib(self, seconds=5):
        """Resident memory once the peers have gone: once the service has let
        go of their connections (within 10 s; hundreds of them are torn down
        by libzmq's own threads), the lowest seen within `seconds` (freed
        memory goes back a moment after connections close)."""
        deadline = time.monotonic() + 10
        while (self.connections_held() > self.idle_held + HELD_AFTER_ROOM and
               time.monotonic() < deadline):
            time.sleep(0.2)
        lowest = resident_kib(self.service.pid)
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and lowest - self.idle > AFTER_BOUND_KIB // 2:
            time.sleep(0.2)
            lowest = min(lowest, resident_kib(self.service.pid))
        return lowest

    def test_idle_connections_from_one_address(self):
        peers = self.attack(lambda p: p.start(p.idle_connections, ["127.0.0.1"]))
        self.assertGreater(peers.counts.get("closed by the service", 0), 0)
        self.assertIn("past the most connections held", self.drop_rules)

    def test_idle_connections_spread_over_many_addresses(self):
        addresses = sources(200)
        peers = self.attack(lambda p: [p.start(p.idle_connections, addresses[i::2], 2000)
                                       for i in range(2)])
        self.assertGreater(peers.counts.get("closed by the service", 0), 0)

    def test_half_finished_handshakes(self):
        addresses = sources(50)
        self.attack(lambda p: p.start(p.idle_connections, addresses, 4000, False))

    def test_requests_whose_frames_never_end(self):
        # 4000-byte frames, each under the longest frame taken, and empty
        # ones, which cost the most memory for the bytes sent.
        def start(p):
            for i, source in enumerate(sources(8)):
                p.start(p.endless_frames, source, 4000 if i % 2 else 0)
        peers = self.attack(start)
        self.assertGreater(peers.counts.get("endless requests dropped", 0), 0)
        self.assertIn("unfinished request over its bound", self.drop_rules)

    def test_a_message_over_the_bound_is_dropped_every_time(self):
        """A request behind a 20,000-hop envelope, some 200 KB on the wire,
        over the 64 KiB bound on a connection's unfinished message: sent six
        times on fresh connections, never answered, however the service's
        passes fall while it comes; a requester is answered after them."""
        hops = [b"hop%05d" % i for i in range(20000)]
        request = ts.spki(ts.key(1024))
        for attempt in range(6):
            sock = self.context.socket(zmq.DEALER)
            sock.setsockopt(zmq.LINGER, 0)
            sock.connect("tcp://127.0.0.1:7902")
            sock.send_multipart(hops + [b"", request])
            answered = sock.poll(1000)
            sock.close()
            self.assertEqual(answered, 0, f"answered at attempt {attempt + 1}")
        self.assertEqual(self.sealed(ts.key(1024)), SERIAL)
        self.assertIn(("127.0.0.1", "unfinished request over its bound"), self.drop_lines())

    def test_busy_host_slows_only_itself(self):
        # One host keeps 100 connections asking without pause; a requester
        # on another address must wait about one turn, not one per
        # connection: counted as the busy host's replies sent while it waits.
        peers = Peers()
        peers.start(peers.busy_host, 100)
        time.sleep(2)
        private_key = ts.key(2048)
        between, waits = [], []
        for _ in range(20):
            before = peers.counts.get("busy host's replies", 0)
            began = time.monotonic()
            self.assertEqual(self.sealed(private_key, "127.0.0.2"), SERIAL)
            waits.append(time.monotonic() - began)
            between.append(peers.counts.get("busy host's replies", 0) - before)
        peers.join()
        waits.sort()
        print(f"\nbusy host: {peers.counts}; the other address waited "
              f"{waits[len(waits) // 2] * 1000:.0f} ms (median), "
              f"{waits[-1] * 1000:.0f} ms at most; the busy host's replies "
              f"meanwhile: {between}")
        self.assertEqual(peers.errors, [])
        self.assertGreater(peers.counts.get("busy host's replies", 0), 100)
        # One turn of the busy host, and one more that may have begun just
        # before the request came.
        self.assertLessEqual(max(between), 3)

    def test_vanished_peers_are_probed_within_minutes(self):
        # A peer whose host is gone never closes its connection: the
        # service's side of every connection carries TCP keepalive, its
        # first probe due within two minutes (not the system's two hours).
        sock = ts.raw_connect()
        self.assertTrue(ts.raw_handshake(sock))
        sock.sendall(ts.zmtp_request(ts.spki(ts.key(1024))))
        time.sleep(0.5)
        out = subprocess.run(["ss", "-tnoH", "state", "established", "sport", "= :7902"],
                             capture_output=True, text=True, check=True).stdout
        sock.close()
        timer = re.search(r"timer:\(keepalive,(?:(\d+)min)?([\d.]+)(m?s)", out)
        self.assertIsNotNone(timer, out)
        minutes, value, unit = timer.groups()
        seconds = int(minutes or 0) * 60 + float(value) / (1000 if unit == "ms" else 1)
        self.assertLessEqual(seconds, 120)

    def test_curve_handshakes_flood_beside_valid_requesters_on_both_ports(self):
        def start(p):
            for i in range(2):
                p.start(p.curve_hellos, sources(100)[i::2], self.world.service_key)
        started = time.monotonic()
        peers = self.attack(start, valid_sources=("127.0.0.2",),
                            curve_sources=("127.0.0.3",))
        welcomes = peers.counts.get("WELCOMEs", 0)
        print(f"  CURVE handshakes answered: {welcomes}, "
              f"{welcomes / (time.monotonic() - started):.0f} a second")
        self.assertGreater(welcomes, 0)
        self.assertGreater(peers.counts.get("closed by the service", 0), 0)

    def test_all_at_once_with_valid_requesters(self):
        def start(p):
            p.start(p.idle_connections, ["127.0.0.1"], 2000)
            p.start(p.idle_connections, sources(100), 2000)
            p.start(p.idle_connections, sources(20), 1000, False)
            for i, source in enumerate(sources(4)):
                p.start(p.endless_frames, source, 4000 if i % 2 else 0)
            p.start(p.busy_host, 50, "127.0.9.9")
            p.start(p.curve_hellos, sources(50), self.world.service_key)
        self.attack(start, valid_sources=(None, "127.0.0.2", "127.0.0.3"),
                    curve_sources=("127.0.0.4",))


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    ts.enter_test_namespace()
    unittest.main(verbosity=2)
