"""End-to-end tests of the real sealed-seriald binary.

Run inside `unshare --mount --net` (as root): every case lays out its own
/sys tree and tagged mounts on tmpfs, in this private mount namespace, and
queries the service on the namespace's own loopback.  Nothing of the host's
/sys, /proc or mounts is touched.

usage: PYTHONPATH=tests unshare --mount --net python3 service/service_test.py \
         path/to/sealed-seriald

With SEALED_SERIAL_VALGRIND=1 in the environment every service runs under
valgrind's memcheck, and a case fails when memcheck finds an invalid access,
a use of uninitialised memory or a lost block.
"""

import os
import re
import socket
import subprocess
import sys
import threading
import time
import unittest

import zmq

import testsupport as ts
from testsupport import USB_DEVICE, World

BINARY = None
TIMEOUT_MS = 60000 if ts.VALGRIND else 5000


class ServiceTest(unittest.TestCase):
    def setUp(self):
        self.world = World(BINARY)
        self.context = zmq.Context()

    def tearDown(self):
        self.context.destroy(linger=0)
        summary = self.world.close()
        if summary is not None:
            self.assertIn("ERROR SUMMARY: 0 errors", summary)

    def ask(self, frames, timeout_ms=TIMEOUT_MS):
        return ts.ask(self.context, frames, timeout_ms)

    def sealed(self, bits=2048):
        """Asks with a key of `bits` and returns the decrypted plaintext."""
        private_key = ts.key(bits)
        reply = self.ask(ts.spki(private_key))
        self.assertEqual(len(reply), 1)
        self.assertEqual(len(reply[0]), bits // 8)
        return ts.decrypt(private_key, reply[0])

    def assert_serving(self):
        self.assertEqual(self.sealed(1024), b"0A1B2C3D4\n")
        self.assertIsNone(self.world.service.poll())


class SealedSerial(ServiceTest):
    def test_serial_sealed_under_keys_of_several_sizes(self):
        self.world.stick()
        self.world.mount("/dev/sdz1")
        self.world.start()
        for bits in (1024, 2048, 4096):
            with self.subTest(bits=bits):
                self.assertEqual(self.sealed(bits), b"0A1B2C3D4\n")
        self.assertEqual(self.world.stdout(), b"")
        self.assertEqual(self.world.stderr(), b"")

    def test_two_replies_to_one_key_differ(self):
        self.world.stick()
        self.world.mount("/dev/sdz1")
        self.world.start()
        request = ts.spki(ts.key(2048))
        first, second = self.ask(request)[0], self.ask(request)[0]
        self.assertNotEqual(first, second)
        self.assertEqual(ts.decrypt(ts.key(2048), first),
                         ts.decrypt(ts.key(2048), second))

    def test_whole_disk_and_last_tagged_mount_decide(self):
        self.world.stick("sdy", serial=b"FIRST\n", usb=USB_DEVICE + "/2-1.1")
        self.world.stick("sdz", serial=b"SECOND\n")
        self.world.mount("/dev/sdy1", "media/KELDOMARE")
        self.world.start()
        self.assertEqual(self.sealed(), b"FIRST\n")
        # Mounted after start-up, and later in the table: it now decides.
        self.world.mount("/dev/sdz", "KELDOMAREdata")
        self.assertEqual(self.sealed(), b"SECOND\n")

    def test_disk_found_through_the_kernel_block_devices(self):
        # The string rule alone would read "sdz1" and "sda" here.
        self.world.stick("sdz", serial=b"PART TEN\n", partitions=["sdz10"])
        self.world.stick("sdaa", serial=b"FOUR LETTERS\n",
                         usb=USB_DEVICE + "/2-1.4", partitions=["sdaa1"])
        self.world.stick("sda", serial=b"WRONG DISK\n", usb=USB_DEVICE + "/2-1.3")
        self.world.mount("/dev/sdz10")
        self.world.start()
        self.assertEqual(self.sealed(), b"PARTTEN\n")
        self.world.mount("/dev/sdaa", "KELDOMARE2")
        self.assertEqual(self.sealed(), b"FOURLETTERS\n")

    def test_long_mount_point_with_spaces(self):
        # About 3.9 KB; the mount table writes each space as "\040".
        self.world.stick()
        self.world.mount("/dev/sdz1", os.path.join(*[" " * 255] * 15, "KELDOMARE"))
        self.assertGreater(len(self.world.mounts[-1]), 3900)
        self.world.start()
        self.assertEqual(self.sealed(), b"0A1B2C3D4\n")

    def test_nothing_is_written_at_start_up(self):
        self.world.start()
        time.sleep(0.2)
        self.assertEqual(self.world.stdout(), b"")
        self.assertEqual(self.world.stderr(), b"")


class NoStick(ServiceTest):
    def test_no_tagged_volume_seals_error_and_says_so_per_request(self):
        self.world.stick()
        self.world.mount("/dev/sdz1", "keldomare")  # wrong case: not tagged
        self.world.start()
        self.assertEqual(self.sealed(), b"error")
        self.assertEqual(self.world.stdout(), b"NoUSBdevise\n")
        self.assertEqual(self.sealed(1024), b"error")
        self.assertEqual(self.world.stdout(), b"NoUSBdevise\nNoUSBdevise\n")

    def test_traversing_mount_source_reads_nothing_outside_sys_block(self):
        # Without the single-component rule, /sys/block/../..<root>/x would
        # be read as the link and lead to a serial file of the mounter's choice.
        self.world.stick()
        planted = os.path.join(self.world.root, "planted")
        os.makedirs(planted + "/a/b/c/d/e/f")
        with open(planted + "/a/serial", "wb") as f:
            f.write(b"PLANTED\n")
        # Relative, as the serial path is built under /sys/block/.
        os.symlink("../.." + planted + "/a/b/c/d/e/f/g", self.world.root + "/x")
        self.world.mount("/dev/../.." + self.world.root + "/x1")
        self.world.start()
        self.assertEqual(self.sealed(), b"error")
        self.assertEqual(self.world.stdout(), b"NoUSBdevise\n")

    def test_unreadable_device_tree_seals_error(self):
        # What standard error must hold, whole.
        cases = [
            ("no /sys/block link", None, None, b"error", rb""),
            ("no serial attribute", "sdz", None, b"error",
             rb"read\(\): Bad file descriptor\n"),
            # An empty read sets no error number: any description.
            ("empty serial attribute", "sdz", b"", b"", rb"read\(\): [^\n]+\n"),
            ("link with too few separators", "sdz-short", b"X\n", b"error", rb""),
        ]
        for what, disk, serial, plaintext, stderr in cases:
            with self.subTest(what):
                self.tearDown()
                self.setUp()
                if disk == "sdz-short":
                    os.symlink("a", "/sys/block/sdz")
                elif disk:
                    self.world.stick(disk, serial=serial)
                self.world.mount("/dev/sdz1")
                self.world.start()
                self.assertEqual(self.sealed(), plaintext)
                self.assertRegex(self.world.stderr(), re.compile(rb"\A" + stderr + rb"\Z"))
                self.assertEqual(self.world.stdout(), b"")


class Refusals(ServiceTest):
    """Whatever a request holds, it gets exactly one reply frame and the
    service goes on serving."""

    def serve(self, serial=b"0A1 B2C 3D4\n"):
        self.world.stick(serial=serial)
        self.world.mount("/dev/sdz1")
        self.world.start()

    def test_unusable_keys_get_the_empty_reply(self):
        n = ts.key(1024).public_key().public_numbers().n
        small = ts.key(512)  # seals at most 22 bytes
        self.serve(serial=b"A-SERIAL-OF-MORE-THAN-22-BYTES\n")
        raw_n = n.to_bytes(128, "big")  # top bit set: reads as negative
        cases = {
            "serial too long for the key": ts.spki(small),
            "even modulus": ts.spki_values(n + 1, 65537),
            "exponent 1": ts.spki_values(n, 1),
            "even exponent": ts.spki_values(n, 65536),
            "exponent not below modulus": ts.spki_values(n, n),
            "negative modulus": ts.spki_of(ts.der_integer(0, raw_n),
                                           ts.der_integer(65537)),
        }
        for what, request in cases.items():
            with self.subTest(what):
                self.assertEqual(self.ask(request), [b""])
        self.assertEqual(self.sealed(1024), b"A-SERIAL-OF-MORE-THAN-22-BYTES\n")

    def test_malformed_requests_get_the_empty_reply_and_no_lookup(self):
        self.world.start()  # no tagged volume: a lookup would print a line
        good = ts.spki(ts.key(1024))
        cases = [b"", b"\0", good[:-1], b"not a key at all", good[:20],
                 ts.spki_of(ts.der_integer(187), ts.der_integer(3),
                            params=ts.tlv(0x04, b"x"))]
        for request in cases:
            self.assertEqual(self.ask(request), [b""], request)
        self.assertEqual(self.world.stdout(), b"")
        self.assertEqual(self.sealed(1024), b"error")

    def test_every_wycheproof_modified_key_gets_one_reply(self):
        requests = ts.wycheproof_modified_keys()
        self.serve()
        sock = ts.requester(self.context, TIMEOUT_MS)
        for request in requests:
            sock.send(request)
            reply = sock.recv_multipart()
            self.assertEqual(len(reply), 1)
            self.assertIn(len(reply[0]), (0, 128))
        sock.close()
        self.assert_serving()

    def test_two_frame_request_gets_one_empty_reply(self):
        self.serve()
        request = ts.spki(ts.key(1024))
        self.assertEqual(self.ask([request, b"second frame"]), [b""])
        self.assert_serving()

    def test_requester_vanishing_before_its_reply(self):
        self.serve()
        sock = ts.requester(self.context, TIMEOUT_MS)
        sock.send(ts.spki(ts.key(1024)))
        sock.close()
        self.assert_serving()


class Exchange(ServiceTest):
    def setUp(self):
        super().setUp()
        self.world.stick()
        self.world.mount("/dev/sdz1")

    def test_reply_never_comes_sooner_than_the_pause(self):
        self.world.start()
        request = ts.spki(ts.key(1024))
        sock = ts.requester(self.context, TIMEOUT_MS)
        fastest = 1.0
        for _ in range(20):
            start = time.monotonic()
            sock.send(request)
            sock.recv()
            fastest = min(fastest, time.monotonic() - start)
        sock.close()
        self.assertGreaterEqual(fastest, 0.010)

    def test_requesters_at_once_each_get_their_own_reply(self):
        self.world.start()
        keys = [ts.key(bits) for bits in (1024, 2048, 1024, 2048, 1024, 2048)]
        results = [None] * len(keys)

        def query(i):
            context = zmq.Context()
            try:
                reply = ts.ask(context, ts.spki(keys[i]), TIMEOUT_MS)
                results[i] = ts.decrypt(keys[i], reply[0])
            finally:
                context.destroy(linger=0)

        threads = [threading.Thread(target=query, args=(i,))
                   for i in range(len(keys))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(results, [b"0A1B2C3D4\n"] * len(keys))


class Envelopes(ServiceTest):
    """Replies go back as a REP socket sends them, with the request's
    envelope, to DEALER peers as to REQ ones."""

    def setUp(self):
        super().setUp()
        self.world.stick()
        self.world.mount("/dev/sdz1")
        self.world.start()
        self.dealer = self.context.socket(zmq.DEALER)
        self.dealer.setsockopt(zmq.LINGER, 0)
        self.dealer.setsockopt(zmq.RCVTIMEO, TIMEOUT_MS)
        self.dealer.connect(ts.ENDPOINT)

    def test_labels_before_the_empty_frame_come_back_with_the_reply(self):
        key = ts.key(1024)
        self.dealer.send_multipart([b"label", b"", ts.spki(key)])
        label, empty, sealed = self.dealer.recv_multipart()
        self.assertEqual((label, empty), (b"label", b""))
        self.assertEqual(ts.decrypt(key, sealed), b"0A1B2C3D4\n")

    def test_message_without_the_empty_frame_is_not_answered(self):
        self.dealer.send_multipart([ts.spki(ts.key(1024))])
        self.dealer.setsockopt(zmq.RCVTIMEO, 500)
        with self.assertRaises(zmq.Again):
            self.dealer.recv_multipart()
        self.assert_serving()

    def test_requests_past_a_peers_share_are_answered_empty(self):
        # A requester has one request in flight; a few more queued are
        # served in order, the rest answered empty without waiting.
        key = ts.key(1024)
        for _ in range(20):
            self.dealer.send_multipart([b"", ts.spki(key)])
        replies = [self.dealer.recv_multipart()[1] for _ in range(20)]
        sealed = [r for r in replies if r]
        self.assertGreaterEqual(len(sealed), 1)
        self.assertLessEqual(len(sealed), 10)
        self.assertTrue(all(ts.decrypt(key, r) == b"0A1B2C3D4\n" for r in sealed))
        self.assert_serving()


class Failures(ServiceTest):
    def test_unreadable_mount_table_ends_the_service_at_the_first_request(self):
        # /proc hidden by an empty tmpfs in the service's own namespace
        # (valgrind itself needs /proc, so this case runs without it).
        service = self.world.start(prefix=(
            "unshare", "--mount", "sh", "-c",
            'mount -t tmpfs none /proc && exec "$0" "$@"'), memcheck=False)
        time.sleep(0.2)
        self.assertIsNone(service.poll())
        with self.assertRaises(zmq.Again):
            self.ask(ts.spki(ts.key(1024)), timeout_ms=2000)
        self.assertEqual(service.wait(5), 1)
        # A sanitizer build adds its own lines about the missing /proc.
        self.assertIn(b"setmntent: No such file or directory",
                      self.world.stderr().splitlines())

    def test_full_descriptor_table_fails_that_request_only(self):
        self.world.stick()
        self.world.mount("/dev/sdz1")
        # A hard limit as small, so that raising the soft one changes nothing.
        service = self.world.start(prefix=("prlimit", "--nofile=64:64"),
                                   memcheck=False)
        key = ts.key(1024)
        sock = ts.requester(self.context, TIMEOUT_MS)
        sock.send(ts.spki(key))  # connected before the table fills
        self.assertEqual(ts.decrypt(key, sock.recv()), b"0A1B2C3D4\n")
        idle = []
        try:
            # More than the table holds: the rest wait in the listen queue
            # and take every descriptor that comes free.
            for _ in range(100):
                idle.append(socket.create_connection(("127.0.0.1", 7902), 5))
            self.wait_for_descriptors(service.pid, 64)
            sock.send(ts.spki(key))
            reply = sock.recv_multipart()
        finally:
            sock.close()
            for connection in idle:
                connection.close()
        # The random source cannot be opened either: the empty reply, or
        # "error" sealed.
        self.assertEqual(len(reply), 1)
        if reply[0]:
            self.assertEqual(ts.decrypt(key, reply[0]), b"error")
        self.assertIn(b"setmntent: Too many open files",
                      self.world.stderr().splitlines())
        self.assert_serving()

    def wait_for_descriptors(self, pid, count, seconds=10):
        deadline = time.monotonic() + seconds
        while len(os.listdir(f"/proc/{pid}/fd")) < count:
            self.assertLess(time.monotonic(), deadline, "descriptors not taken")
            time.sleep(0.05)

    def test_soft_descriptor_limit_raised_to_the_hard_one(self):
        service = self.world.start(prefix=("prlimit", "--nofile=64:4096"),
                                   memcheck=False)
        with open(f"/proc/{service.pid}/limits") as f:
            limit = [line.split() for line in f
                     if line.startswith("Max open files")][0]
        self.assertEqual(limit[3:5], ["4096", "4096"])

    def test_log_pipe_without_reader_does_not_end_the_service(self):
        # No tagged stick: every request writes "NoUSBdevise" to a pipe
        # whose reader has gone, so each write fails with EPIPE.
        read_end, write_end = os.pipe()
        os.close(read_end)
        service = subprocess.Popen([BINARY], stdout=write_end,
                                   stderr=subprocess.DEVNULL,
                                   stdin=subprocess.DEVNULL)
        os.close(write_end)
        try:
            self.assertTrue(ts.wait_until_listening())
            for _ in range(3):
                self.assertEqual(self.sealed(1024), b"error")
            self.assertIsNone(service.poll())
        finally:
            service.kill()
            service.wait()

    def test_port_taken_ends_start_up_with_the_bind_failure(self):
        self.world.stick()
        self.world.mount("/dev/sdz1")
        self.world.start()
        second = subprocess.run([BINARY], capture_output=True, timeout=10)
        self.assertEqual(second.returncode, 1)
        self.assertEqual(second.stderr,
                         b"bind tcp://*:7902: Address already in use\n")
        self.assertEqual(second.stdout, b"")
        self.assert_serving()



def socket_activated(*env, listen=("[::]:7902",)):
    """A prefix that starts the service as systemd's socket activation
    does: the listening sockets made before it and passed in from
    descriptor 3 on, with LISTEN_FDS and LISTEN_PID, and the given
    VAR=value settings."""
    passed = [arg for setting in env for arg in ("-E", setting.split("=")[0])]
    listening = [arg for address in listen for arg in ("-l", address)]
    return ["env", *env, "systemd-socket-activate", *listening, *passed]


class Supervised(ServiceTest):
    """The service as systemd runs it: on a passed socket, telling a notify
    socket (here the test's) that it is ready and alive."""

    def setUp(self):
        super().setUp()
        self.notify_path = os.path.join(self.world.root, "notify")
        self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.notify.bind(self.notify_path)
        # Read at once, as systemd reads its own: a local datagram socket
        # queues only a few messages, and the service's next one would then
        # wait for room.
        self.received = []
        reader = threading.Thread(target=self.read_notify, daemon=True)
        reader.start()
        self.addCleanup(reader.join)
        self.addCleanup(self.notify.shutdown, socket.SHUT_RDWR)
        self.told_up_to = 0
        self.world.stick()
        self.world.mount("/dev/sdz1")

    def read_notify(self):
        while message := self.notify.recv(4096):
            self.received.append((time.monotonic(), message))
        self.notify.close()

    def told(self, seconds):
        """The messages the service sent the notify socket since the last
        call and within `seconds` from now, with the time each came."""
        time.sleep(seconds)
        messages = self.received[self.told_up_to:]
        self.told_up_to += len(messages)
        return messages

    def start_supervised(self, *env):
        """Starts the service on a passed socket and waits until it says it
        is ready (the passed socket takes connections before that)."""
        self.world.start(prefix=socket_activated(f"NOTIFY_SOCKET={self.notify_path}",
                                                 *env))
        deadline = time.monotonic() + (60 if ts.VALGRIND else 10)
        while not self.received and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual([m for _, m in self.received[:1]], [b"READY=1"])
        self.told_up_to = 1

    def ask_ipv6(self):
        private_key = ts.key(1024)
        sock = self.context.socket(zmq.REQ)
        sock.setsockopt(zmq.IPV6, 1)
        sock.setsockopt(zmq.LINGER, 0)
        sock.setsockopt(zmq.RCVTIMEO, TIMEOUT_MS)
        sock.connect("tcp://[::1]:7902")
        sock.send(ts.spki(private_key))
        try:
            return ts.decrypt(private_key, sock.recv())
        finally:
            sock.close()

    def test_passed_socket_serves_both_families_once_ready_is_told(self):
        self.start_supervised()
        self.assertEqual(self.ask_ipv6(), b"0A1B2C3D4\n")
        self.assert_serving()
        # No watchdog asked for, none told.
        self.assertEqual([m for _, m in self.told(1) if m.startswith(b"WATCHDOG")], [])

    def test_several_passed_sockets_each_served(self):
        # As from a drop-in with two ListenStream= lines.
        self.world.start(prefix=socket_activated(
            listen=("127.0.0.1:7902", "[::1]:7903")))
        private_key = ts.key(1024)
        for endpoint in ("tcp://127.0.0.1:7902", "tcp://[::1]:7903"):
            with self.subTest(endpoint=endpoint):
                sock = self.context.socket(zmq.REQ)
                sock.setsockopt(zmq.IPV6, 1)
                sock.setsockopt(zmq.LINGER, 0)
                sock.setsockopt(zmq.RCVTIMEO, TIMEOUT_MS)
                sock.connect(endpoint)
                sock.send(ts.spki(private_key))
                try:
                    self.assertEqual(ts.decrypt(private_key, sock.recv()), b"0A1B2C3D4\n")
                finally:
                    sock.close()

    def test_watchdog_told_within_its_period_idle_and_busy(self):
        period = 1.0
        self.start_supervised(f"WATCHDOG_USEC={int(period * 1e6)}")
        idle = self.told(3)
        busy_until = time.monotonic() + 4
        asked = 0
        while time.monotonic() < busy_until:
            self.assertEqual(self.sealed(1024), b"0A1B2C3D4\n")
            asked += 1
        busy = self.told(0.1)
        for what, messages in (("idle", idle), ("busy", busy)):
            with self.subTest(what):
                times = [t for t, m in messages if m == b"WATCHDOG=1"]
                self.assertGreaterEqual(len(times), 3, messages)
                gaps = [b - a for a, b in zip(times, times[1:])]
                self.assertLess(max(gaps), period, gaps)
        self.assertGreaterEqual(asked, 3)

    def statuses(self, seconds):
        return [m[len(b"STATUS="):].decode() for _, m in self.told(seconds)
                if m.startswith(b"STATUS=")]

    def test_status_line_says_what_the_last_request_found(self):
        self.start_supervised()
        self.assertEqual(self.statuses(1.2)[-1:], ["no request yet; 0 answered; "
                                                    "0 connections held; 0 dropped"])
        self.assert_serving()
        line = self.statuses(1.2)[-1]
        self.assertRegex(line, r"^last request [\d-]+ [\d:]+: serial read from sdz; "
                               r"1 answered; [01] connections? held; 0 dropped$")
        for serial in ("0A1B2C3D4", "0A1 B2C 3D4"):
            self.assertNotIn(serial, line)
        self.world.close()  # the stick's mounts go, the service with them
        self.world = World(BINARY)
        self.start_supervised()
        self.assertEqual(self.sealed(1024), b"error")
        self.assertIn(": no tagged stick; 1 answered", self.statuses(1.2)[-1])

    def test_status_line_told_at_most_once_a_second(self):
        self.start_supervised()
        self.told(0)
        began = time.monotonic()
        while time.monotonic() < began + 3:
            self.assertEqual(self.sealed(1024), b"0A1B2C3D4\n")
        told = [t for t, m in self.told(0.1) if m.startswith(b"STATUS=")]
        seconds = time.monotonic() - began
        # Every request changes the line; it is told once a second at most
        # (the times are when this test read them, which may bunch them).
        self.assertGreaterEqual(len(told), 2)
        self.assertLessEqual(len(told), int(seconds) + 2, (seconds, told))
        gaps = [b - a for a, b in zip(told, told[1:])]
        self.assertGreater(min(gaps), 0.5, gaps)

    def test_status_line_counts_connections_held_and_dropped(self):
        ts.raise_descriptor_limit()
        self.start_supervised()
        peers = []
        for _ in range(300):  # past the most held, from one address
            sock = ts.raw_connect("127.0.0.5")
            if ts.raw_handshake(sock):
                peers.append(sock)
        lines = self.statuses(2.5)
        for sock in peers:
            sock.close()
        held = [int(m.group(1)) for m in
                (re.search(r"; (\d+) connections held; ", line) for line in lines) if m]
        self.assertTrue(held and max(held) >= 200, lines)
        self.assertRegex(lines[-1], r"dropped \(\d+ past the most connections held\)$")
        # One line for the address and rule: it may come as soon as the
        # first connection is dropped, and then says "1 connection".
        said = re.findall(r"^dropped (\d+) connections? from 127\.0\.0\.5 since .*: "
                          r"past the most connections held$",
                          self.world.stderr().decode(), re.MULTILINE)
        self.assertEqual(len(said), 1, self.world.stderr())

    def test_stop_answers_the_requests_already_taken(self):
        self.start_supervised()
        private_key = ts.key(1024)
        socks = [ts.requester(self.context, TIMEOUT_MS) for _ in range(8)]
        for sock in socks:
            sock.send(ts.spki(private_key))
        replies = [socks[0].recv()]
        self.world.service.terminate()
        for sock in socks[1:]:
            try:
                replies.append(sock.recv())
            except zmq.Again:
                pass
        for sock in socks:
            sock.close()
        self.assertEqual(self.world.service.wait(10), 0)
        self.assertEqual([ts.decrypt(private_key, r) for r in replies],
                         [b"0A1B2C3D4\n"] * 8)

    def test_stop_waits_for_a_requester_connected_before_it(self):
        # Under systemd a requester may connect just before a restart's stop
        # and send its request a moment after: closing its connection then
        # would lose the request, which a REQ socket never sends again.  A
        # peer that connects and never asks holds the stop only briefly.
        self.start_supervised()
        private_key = ts.key(1024)
        late = ts.requester(self.context, TIMEOUT_MS)
        idle = ts.requester(self.context, TIMEOUT_MS)
        time.sleep(0.2)  # both connected, handshakes done
        self.world.service.terminate()
        time.sleep(0.3)  # well past the quiet time after the last request
        late.send(ts.spki(private_key))
        try:
            reply = late.recv()
        finally:
            late.close()
        self.assertEqual(ts.decrypt(private_key, reply), b"0A1B2C3D4\n")
        self.assertEqual(self.world.service.wait(10), 0)
        idle.close()

    def test_without_a_passed_socket_a_stop_ends_it_at_once(self):
        # Run by hand: it binds its own socket and SIGTERM takes its default
        # action.
        self.world.start()
        self.assert_serving()
        self.world.service.terminate()
        self.assertEqual(self.world.service.wait(10), -15)

    def test_passed_socket_that_is_not_tcp_ends_start_up(self):
        path = os.path.join(self.world.root, "local")
        service = subprocess.Popen(
            socket_activated(listen=(path,)) + [BINARY], stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while not os.path.exists(path):
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)
        with socket.socket(socket.AF_UNIX) as local:
            local.connect(path)
            out, err = service.communicate(timeout=60)
        self.assertEqual(service.returncode, 1)
        self.assertEqual(err.splitlines()[-1],
                         b"passed socket 3: Socket operation on non-socket")


class Arguments(unittest.TestCase):
    def test_any_argument_is_refused_in_one_line(self):
        for args in (["--help"], ["--port", "8000"], ["x"]):
            with self.subTest(args=args):
                result = subprocess.run([BINARY, *args], capture_output=True,
                                        timeout=10)
                self.assertEqual(result.returncode, 64)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(result.stderr, b"sealed-seriald: takes no "
                                 b"arguments (given: " + args[0].encode() + b")\n")
                self.assertFalse(ts.wait_until_listening(seconds=0.2))


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    ts.enter_test_namespace()
    unittest.main(verbosity=2)
