"""End-to-end tests of the watch exchange with the real sealed-seriald.

Each watcher is a plain pyzmq DEALER speaking the exchange as a third party
would (docs/watch.md): "watch", its key, the token it last heard, its time-
out; the reply is the sealed answer and a token.  Run inside
`unshare --mount --net` (as root), as the other end-to-end tests are.

The service learns of changes from the mount table and the allowed
requesters' folder here: a private network namespace hears no kernel device
events, and the fixture's /sys tree is a tmpfs that sends none, so a serial
changed in that tree is seen at the next mount table change (or the next
query's lookup).

usage: PYTHONPATH=tests unshare --mount --net python3 service/watch_test.py \
         path/to/sealed-seriald
"""

import os
import shutil
import subprocess
import sys
import threading
import time
import unittest
import warnings

import zmq
from cryptography.hazmat.primitives.asymmetric import rsa

import testsupport as ts
import watching
from testsupport import REQUESTERS, World

BINARY = None
SERIAL = b"0A1B2C3D4\n"
# Far above what a change takes to be told; a failure, not a measure.
TOLD_WITHIN = 5.0
# The service's most watchers (service/limits.h).
MOST_WATCHERS = 1024
ATTACK_BOUND_KIB = 48 * 1024


class Watcher:
    """One requester watching over a DEALER socket of its own, from
    loopback address `source` (a connection of its own)."""

    def __init__(self, context, private_key, port=7902, source=None, server_key=None,
                 heartbeat_ms=None):
        self.private_key = private_key
        self.sock = context.socket(zmq.DEALER)
        self.sock.setsockopt(zmq.LINGER, 0)
        if heartbeat_ms:  # PINGs of its own, as often
            self.sock.setsockopt(zmq.HEARTBEAT_IVL, heartbeat_ms)
        if server_key:
            client_public, client_secret = zmq.curve_keypair()
            self.sock.curve_serverkey = server_key
            self.sock.curve_publickey = client_public
            self.sock.curve_secretkey = client_secret
        where = f"tcp://{source}:0;127.0.0.1:{port}" if source else f"tcp://127.0.0.1:{port}"
        self.sock.connect(where)
        self.token = b""

    def send(self, wait_ms):
        self.sock.send_multipart([b"", b"watch", ts.spki(self.private_key), self.token,
                                  str(wait_ms).encode()])

    def receive(self, timeout=TOLD_WITHIN):
        """The answer decrypted (b"" for the empty reply), the token kept."""
        if not self.sock.poll(int(timeout * 1000)):
            raise TimeoutError("no watch reply")
        frames = self.sock.recv_multipart()
        assert len(frames) == 3 and frames[0] == b"", frames
        self.token = frames[2]
        return ts.decrypt(self.private_key, frames[1]) if frames[1] else b""

    def watch(self, wait_ms=60000, timeout=TOLD_WITHIN):
        self.send(wait_ms)
        return self.receive(timeout)

    def close(self):
        self.sock.close()


class WatchTest(unittest.TestCase):
    def setUp(self):
        # Sockets left to the context's end, as a vanished peer leaves them.
        warnings.simplefilter("ignore", ResourceWarning)
        self.world = World(BINARY)
        self.context = zmq.Context()
        self.context.set(zmq.MAX_SOCKETS, 4096)

    def tearDown(self):
        self.context.destroy(linger=0)
        self.world.close()

    def watcher(self, bits=1024, **kwargs):
        return Watcher(self.context, ts.key(bits), **kwargs)

    def stick_mounted(self):
        self.world.stick()
        self.world.mount("/dev/sdz1")

    def unmount_last(self):
        point = self.world.mounts.pop()
        subprocess.run(["umount", point], check=True)

    def assert_told(self, watcher, expected, within=TOLD_WITHIN):
        began = time.monotonic()
        self.assertEqual(watcher.receive(within), expected)
        return time.monotonic() - began

    def assert_still_waiting(self, watcher, seconds=0.5):
        self.assertEqual(watcher.sock.poll(int(seconds * 1000)), 0, "told of no change")


class Told(WatchTest):
    def test_mounted_unmounted_and_the_serial_changed(self):
        self.world.stick()
        self.world.start()
        w = self.watcher(2048)
        self.assertEqual(w.watch(), b"error")  # no stick yet: at once
        first = w.token
        self.assertEqual(len(first), 16)
        w.send(60000)
        self.assert_still_waiting(w)
        self.world.mount("/dev/sdz1")
        self.assert_told(w, SERIAL)
        self.assertNotEqual(w.token, first)
        w.send(60000)
        self.unmount_last()
        self.assert_told(w, b"error")
        # The serial changed in the /sys tree, then any mount table change.
        self.world.mount("/dev/sdz1")
        self.assertEqual(w.watch(), SERIAL)
        with open(f"/sys/{ts.USB_DEVICE}/serial", "wb") as f:
            f.write(b"NEW 5\n")
        w.send(60000)
        self.assert_still_waiting(w, 0.3)
        self.world._mount("tmpfs", ts.tempfile.mkdtemp())
        self.assert_told(w, b"NEW5\n")
        self.assertEqual(self.world.service.poll(), None)

    def test_a_query_is_answered_while_watchers_wait(self):
        self.stick_mounted()
        self.world.start()
        watchers = [self.watcher(1024) for _ in range(20)]
        for w in watchers:
            self.assertEqual(w.watch(), SERIAL)
            w.send(60000)
        began = time.monotonic()
        reply = ts.ask(self.context, ts.spki(ts.key(2048)))
        self.assertLess(time.monotonic() - began, 1.0)
        self.assertEqual(ts.decrypt(ts.key(2048), reply[0]), SERIAL)
        for w in watchers:
            self.assert_still_waiting(w, 0.01)

    def test_at_its_time_out_the_same_answer_again(self):
        self.stick_mounted()
        self.world.start()
        w = self.watcher()
        self.assertEqual(w.watch(), SERIAL)
        token = w.token
        began = time.monotonic()
        self.assertEqual(w.watch(400), SERIAL)
        self.assertGreaterEqual(time.monotonic() - began, 0.39)
        self.assertEqual(w.token, token)

    def test_its_key_removed_from_and_put_back_in_the_allowed_folder(self):
        self.stick_mounted()
        os.makedirs(REQUESTERS, exist_ok=True)
        mine, other = ts.key(1024), ts.key(2048)
        for name, k in (("mine.pem", mine), ("other.pem", other)):
            with open(os.path.join(REQUESTERS, name), "wb") as f:
                f.write(ts.public_pem(k))
        self.world.start()
        w = Watcher(self.context, mine)
        self.assertEqual(w.watch(), SERIAL)
        w.send(60000)
        os.rename(os.path.join(REQUESTERS, "mine.pem"), os.path.join(REQUESTERS, "mine.off"))
        self.assert_told(w, b"")  # the empty reply, as a refused query's
        w.send(60000)
        self.assert_still_waiting(w, 0.3)
        os.rename(os.path.join(REQUESTERS, "mine.off"), os.path.join(REQUESTERS, "mine.pem"))
        self.assert_told(w, SERIAL)

    def test_a_restarted_service_answers_another_starts_token_at_once(self):
        self.stick_mounted()
        self.world.start()
        w = self.watcher()
        self.assertEqual(w.watch(), SERIAL)
        old = w.token
        self.world.service.terminate()
        self.world.service.wait(10)
        self.world.start()
        began = time.monotonic()
        # libzmq reconnects the DEALER by itself; the token is of the start
        # before: answered at once, the same serial, a new epoch.
        self.assertEqual(w.watch(60000), SERIAL)
        self.assertLess(time.monotonic() - began, 3)
        self.assertNotEqual(w.token[:8], old[:8])

    def test_under_curve_on_7903(self):
        self.stick_mounted()
        self.world.start()
        self.assertTrue(ts.wait_until_listening(7903))
        w = self.watcher(2048, port=7903, server_key=self.world.service_key)
        self.assertEqual(w.watch(), SERIAL)
        w.send(60000)
        self.unmount_last()
        self.assert_told(w, b"error")

    def test_a_time_out_that_is_none_is_outside_the_exchange(self):
        self.stick_mounted()
        self.world.start()
        w = self.watcher()
        w.sock.send_multipart([b"", b"watch", ts.spki(w.private_key), b"", b"soon"])
        self.assertTrue(w.sock.poll(5000))
        self.assertEqual(w.sock.recv_multipart(), [b"", b""])


class Iterated(WatchTest):
    def test_a_restart_is_no_change_and_the_next_change_is_one(self):
        self.stick_mounted()
        self.world.start()
        answers = watching.watch(ts.key(2048), context=self.context)
        self.assertEqual(next(answers), SERIAL)
        # The service restarted: its new token is answered at once with the
        # same serial, which the iterator does not yield.
        told = []
        reader = threading.Thread(target=lambda: told.append(next(answers)))
        reader.start()
        self.world.service.terminate()
        self.world.service.wait(10)
        self.world.start()
        time.sleep(1)
        self.assertEqual(told, [])
        self.unmount_last()
        reader.join(TOLD_WITHIN)
        self.assertEqual(told, [b"error"])
        answers.close()


class Documented(WatchTest):
    def test_the_example_of_docs_watch_md_runs_as_it_stands(self):
        path = os.path.join(os.path.dirname(__file__), "..", "docs", "watch.md")
        with open(path) as f:
            text = f.read()
        example = text.split("```python\n", 1)[1].split("```", 1)[0]
        self.stick_mounted()
        self.world.start()
        run = subprocess.Popen([sys.executable, "-c", example], stdout=subprocess.PIPE)
        first = run.stdout.readline()
        self.assertEqual(first, b"serial: " + repr(SERIAL).encode() + b"\n")
        time.sleep(0.3)
        self.unmount_last()
        self.assertEqual(run.stdout.readline(), b"serial: b'error'\n")
        self.assertEqual(run.wait(10), 0)


class Many(WatchTest):
    def watchers_from(self, addresses, count, keys):
        """`count` watchers spread over `addresses`, each address's with its
        own key, each told its first answer and watching again; started a
        hundred at a time, as their first answers come at the pace of
        replies."""
        watchers = []
        for start in range(0, count, 100):
            batch = []
            for i in range(start, min(start + 100, count)):
                a = i % len(addresses)
                w = Watcher(self.context, keys[a], source=addresses[a])
                w.send(600000)
                batch.append(w)
            for w in batch:
                self.assertEqual(w.receive(10), SERIAL)
                w.send(600000)
            watchers += batch
        return watchers

    def test_a_thousand_watchers_from_fifty_addresses_told_of_one_change(self):
        ts.raise_descriptor_limit()
        self.stick_mounted()
        self.world.start()
        addresses = [f"127.0.0.{10 + i}" for i in range(50)]
        keys = [rsa.generate_private_key(public_exponent=65537, key_size=1024)
                for _ in addresses]
        watchers = self.watchers_from(addresses, 1000, keys)
        time.sleep(0.5)
        idle_kib = ts.resident_kib(self.world.service.pid)
        self.unmount_last()
        began = time.monotonic()
        poller = zmq.Poller()
        for w in watchers:
            poller.register(w.sock, zmq.POLLIN)
        told = {}
        while len(told) < len(watchers) and time.monotonic() < began + 10:
            for sock, _ in poller.poll(1000):
                frames = sock.recv_multipart()
                told[sock] = frames
        last = time.monotonic() - began
        self.assertEqual(len(told), 1000, self.world.stderr()[-3000:])
        for w in watchers:
            frames = told[w.sock]
            self.assertEqual(ts.decrypt(w.private_key, frames[1]), b"error")
        print(f"\n1000 watchers: the last told {last * 1000:.0f} ms after the umount; "
              f"service resident {idle_kib} KiB")
        self.assertEqual(self.world.service.poll(), None)

    def test_past_the_most_watchers_the_empty_reply_and_no_token(self):
        ts.raise_descriptor_limit()
        self.stick_mounted()
        self.world.start()
        k = ts.key(1024)
        watchers = self.watchers_from(["127.0.0.2"], MOST_WATCHERS, [k])
        extra = Watcher(self.context, k, source="127.0.0.2")
        extra.token = watchers[0].token
        extra.send(60000)
        self.assertTrue(extra.sock.poll(5000))
        self.assertEqual(extra.sock.recv_multipart(), [b"", b"", b""])
        # Another address is made room for: the first address's soonest
        # due is told (its answer again), the newcomer waits.
        newcomer = Watcher(self.context, k, source="127.0.0.3")
        newcomer.token = watchers[0].token
        newcomer.send(60000)
        poller = zmq.Poller()
        for w in watchers:
            poller.register(w.sock, zmq.POLLIN)
        ready = poller.poll(5000)
        self.assertEqual(len(ready), 1)
        self.assert_still_waiting(newcomer, 0.3)


def read_message(sock):
    """The frames of the next message on a raw ZMTP connection whose
    greeting has been read, commands (READY, PING) passed over."""
    buffered = b""

    def take(n):
        nonlocal buffered
        while len(buffered) < n:
            chunk = sock.recv(4096)
            if not chunk:
                raise ConnectionError("closed")
            buffered += chunk
        taken, buffered = buffered[:n], buffered[n:]
        return taken

    frames = []
    while True:
        flags = take(1)[0]
        size = int.from_bytes(take(8 if flags & 0x02 else 1), "big")
        body = take(size)
        if flags & 0x04:
            continue
        frames.append(body)
        if not flags & 0x01:
            return frames


class Vanished(WatchTest):
    def test_a_watcher_that_stops_answering_is_let_go_within_seconds(self):
        """A raw ZMTP watcher that never answers the service's PINGs, as a
        host that vanished without closing its connection: the service
        closes the connection within 15 s (a PING each 5 s, 10 s without
        an answer)."""
        self.stick_mounted()
        self.world.start()
        sock = ts.raw_connect("127.0.0.7", timeout=30)
        self.assertTrue(ts.raw_handshake(sock))
        frames = [b"watch", ts.spki(ts.key(1024)), b"", b"600000"]

        def watch(token):
            frames[2] = token
            sock.sendall(ts.zmtp_frame(b"", True) + b"".join(
                ts.zmtp_frame(f, i + 1 < len(frames)) for i, f in enumerate(frames)))

        watch(b"")
        reply = read_message(sock)
        self.assertEqual(len(reply), 3)
        self.assertEqual(len(reply[2]), 16)
        watch(reply[2])
        began = time.monotonic()
        while True:
            try:
                if not sock.recv(4096):
                    break
            except ConnectionResetError:
                break
        waited = time.monotonic() - began
        sock.close()
        self.assertLess(waited, 20)
        self.assertGreater(waited, 5)
        # A watcher that answers stays, and is told.
        w = self.watcher()
        self.assertEqual(w.watch(), SERIAL)
        w.send(60000)
        self.unmount_last()
        self.assert_told(w, b"error")


class Heartbeats(WatchTest):
    def test_a_watcher_past_its_answers_to_heartbeats_is_answered_and_watches_again(self):
        """A watcher whose libzmq sends a PING of its own every 100 ms has
        sent more than 256 bytes after its watch within 3 s; still so a
        heartbeat interval (5 s) on, its watch is answered with the same
        answer and token, as at a time-out, and the watch it sends next is
        told the next change."""
        self.stick_mounted()
        self.world.start()
        w = self.watcher(heartbeat_ms=100)
        self.assertEqual(w.watch(), SERIAL)
        token = w.token
        w.send(600000)
        began = time.monotonic()
        self.assertEqual(w.receive(30), SERIAL)
        waited = time.monotonic() - began
        print(f"answered {waited:.1f} s into its watch", flush=True)
        self.assertEqual(w.token, token)
        self.assertGreater(waited, 5)
        w.send(600000)
        self.unmount_last()
        self.assert_told(w, b"error")


class Hostile(WatchTest):
    def test_hostile_watchers_leave_others_answered_and_memory_bounded(self):
        """Watchers that never read, vanish mid-wait, flood one address with
        watch requests, or never end one, beside an honest watcher and
        queries."""
        ts.raise_descriptor_limit()
        self.stick_mounted()
        self.world.start()
        time.sleep(0.3)
        idle = ts.resident_kib(self.world.service.pid)
        honest = self.watcher(2048, source="127.0.0.2")
        self.assertEqual(honest.watch(), SERIAL)
        honest.send(600000)
        stop = threading.Event()
        errors = []

        def never_reading():
            # Watches whose replies are never read, on many connections.
            socks = []
            for i in range(200):
                w = Watcher(self.context, ts.key(1024), source="127.0.1.1")
                w.send(100)
                socks.append(w)
            stop.wait()

        def vanishing():
            while not stop.is_set():
                w = Watcher(self.context, ts.key(1024), source="127.0.1.2")
                w.send(600000)
                time.sleep(0.05)
                w.close()

        def flooding():
            w = Watcher(self.context, ts.key(1024), source="127.0.1.3")
            token = b""
            while not stop.is_set():
                for _ in range(4):
                    w.sock.send_multipart([b"", b"watch", ts.spki(w.private_key), token, b"0"])
                while w.sock.poll(10):
                    frames = w.sock.recv_multipart()
                    token = frames[-1]

        def endless():
            # A watch request whose frames never end: each frame marked "more".
            while not stop.is_set():
                sock = ts.raw_connect("127.0.1.4")
                if not ts.raw_handshake(sock):
                    continue
                try:
                    sock.sendall(ts.zmtp_frame(b"", True) + ts.zmtp_frame(b"watch", True))
                    for _ in range(100):
                        sock.sendall(ts.zmtp_frame(b"x" * 4000, True))
                except OSError:
                    pass
                sock.close()

        threads = [threading.Thread(target=f) for f in
                   (never_reading, vanishing, flooding, endless)]
        for t in threads:
            t.start()
        peak = idle
        waits = []
        began = time.monotonic()
        while time.monotonic() < began + 6:
            start = time.monotonic()
            try:
                reply = ts.ask(self.context, ts.spki(ts.key(2048)), 5000)
                self.assertEqual(ts.decrypt(ts.key(2048), reply[0]), SERIAL)
            except zmq.Again:
                errors.append("a query went unanswered")
            waits.append(time.monotonic() - start)
            peak = max(peak, ts.resident_kib(self.world.service.pid))
        self.unmount_last()
        self.assertEqual(honest.receive(), b"error")
        stop.set()
        for t in threads:
            t.join()
        print(f"\nhostile watchers: queries {len(waits)}, longest "
              f"{max(waits) * 1000:.0f} ms; resident {idle} KiB idle, peak {peak} KiB")
        self.assertEqual(errors, [])
        if not ts.sanitized(BINARY):
            self.assertLessEqual(peak - idle, ATTACK_BOUND_KIB)
        self.assertEqual(self.world.service.poll(), None)


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    ts.enter_test_namespace()
    unittest.main(verbosity=2)
