"""End-to-end tests of the allowed requesters: the real sealed-seriald with
key files in its /etc/sealed-serial/requesters, changed while it runs.

Run inside `unshare --mount --net` (as root), like service_test.py: each
case has an /etc, a /sys tree and tagged mounts of its own.

usage: PYTHONPATH=tests unshare --mount --net python3 service/allowed_test.py \\
         path/to/sealed-seriald
"""

import base64
import hashlib
import os
import re
import subprocess
import sys
import time
import unittest

import zmq
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

import testsupport as ts
from testsupport import REQUESTERS, World

BINARY = None
TIMEOUT_MS = 60000 if ts.VALGRIND else 5000
SERIAL = b"0A1B2C3D4\n"


def fresh_key():
    return rsa.generate_private_key(public_exponent=65537, key_size=1024)


def fingerprint(private_key):
    """The key's fingerprint as ssh-keygen shows it, from OpenSSL's own
    encoding of the key."""
    line = private_key.public_key().public_bytes(
        serialization.Encoding.OpenSSH, serialization.PublicFormat.OpenSSH)
    digest = hashlib.sha256(base64.b64decode(line.split()[1])).digest()
    return "SHA256:" + base64.b64encode(digest).decode().rstrip("=")


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


class AllowedTest(unittest.TestCase):
    def setUp(self):
        ts.key(1024)
        self.world = World(BINARY)
        self.world.stick()
        self.world.mount("/dev/sdz")
        self.context = zmq.Context()
        self.alice = ts.key(1024)
        self.bob = fresh_key()

    def tearDown(self):
        self.context.destroy(linger=0)
        summary = self.world.close()
        if summary is not None:
            self.assertIn("ERROR SUMMARY: 0 errors", summary)

    def allow(self, name, private_key):
        os.makedirs(REQUESTERS, exist_ok=True)
        write(os.path.join(REQUESTERS, name), ts.public_pem(private_key))

    def answer(self, private_key, source="127.0.0.1"):
        """The serial sealed for `private_key`, or None for the empty reply."""
        sock = self.context.socket(zmq.REQ)
        sock.setsockopt(zmq.LINGER, 0)
        sock.setsockopt(zmq.RCVTIMEO, TIMEOUT_MS)
        sock.connect(f"tcp://{source}:0;127.0.0.1:7902")
        try:
            sock.send(ts.spki(private_key))
            reply = sock.recv_multipart()
        finally:
            sock.close()
        self.assertEqual(len(reply), 1)
        return ts.decrypt(private_key, reply[0]) if reply[0] else None

    def assert_answered(self, private_key, source="127.0.0.1"):
        self.assertEqual(self.answer(private_key, source), SERIAL)

    def assert_refused(self, private_key, source="127.0.0.1"):
        self.assertIsNone(self.answer(private_key, source))

    def stderr_lines(self):
        return self.world.stderr().decode(errors="replace").splitlines()

    def refusal_lines(self, private_key=None):
        mark = fingerprint(private_key) if private_key else "refused requester"
        return [line for line in self.stderr_lines()
                if "refused requester" in line and mark in line]


class WhoIsAnswered(AllowedTest):
    def test_without_the_folder_or_a_pem_file_everyone_is_answered(self):
        self.world.start()
        self.assert_answered(self.bob)
        os.makedirs(REQUESTERS)
        write(os.path.join(REQUESTERS, "README"), b"keys go in NAME.pem\n")
        write(os.path.join(REQUESTERS, "alice.pub"), ts.public_pem(self.alice))
        self.assert_answered(self.bob)
        self.assertEqual(self.refusal_lines(), [])

    def test_only_allowed_keys_answered_and_a_refusal_says_who(self):
        self.allow("alice.pem", self.alice)
        self.world.start()
        self.assert_answered(self.alice)
        self.assert_refused(self.bob)
        self.assert_answered(self.alice)
        lines = self.refusal_lines(self.bob)
        self.assertEqual(len(lines), 1, self.stderr_lines())
        self.assertIn("from 127.0.0.1", lines[0])
        self.assertEqual(self.refusal_lines(self.alice), [])
        # No sealed text for a refused key: nothing was looked up for it.
        self.assertNotIn(b"NoUSBdevise", self.world.stdout())

    def test_the_same_key_in_another_encoding_is_the_same_requester(self):
        # The allowed file names modulus and exponent; the request encodes
        # them with a leading zero the DER rule forbids but BER allows.
        numbers = self.alice.public_key().public_numbers()
        os.makedirs(REQUESTERS)
        write(os.path.join(REQUESTERS, "alice.pem"), ts.pem_of(numbers.n, numbers.e))
        self.world.start()
        modulus = b"\0" + numbers.n.to_bytes(numbers.n.bit_length() // 8 + 1, "big")
        request = ts.spki_of(ts.tlv(0x02, modulus), ts.der_integer(numbers.e))
        reply = ts.ask(self.context, request, TIMEOUT_MS)
        self.assertEqual(ts.decrypt(self.alice, reply[0]), SERIAL)


class LiveChanges(AllowedTest):
    def test_keys_added_and_removed_take_effect_by_the_next_request(self):
        self.allow("alice.pem", self.alice)
        self.world.start()
        pid = self.world.service.pid
        self.assert_refused(self.bob)
        self.allow("bob.pem", self.bob)
        self.assert_answered(self.bob)
        os.remove(os.path.join(REQUESTERS, "alice.pem"))
        self.assert_refused(self.alice)
        # Replaced in place by a rename, as editors and config managers do.
        write(os.path.join(REQUESTERS, "new.tmp"), ts.public_pem(self.alice))
        os.rename(os.path.join(REQUESTERS, "new.tmp"), os.path.join(REQUESTERS, "bob.pem"))
        self.assert_answered(self.alice)
        self.assert_refused(self.bob)
        self.assertEqual(self.world.service.pid, pid)
        self.assertIsNone(self.world.service.poll())

    def test_folders_made_and_removed_while_it_runs(self):
        self.world.start()
        self.assert_answered(self.bob)
        self.allow("alice.pem", self.alice)  # makes /etc/sealed-serial too
        self.assert_refused(self.bob)
        self.assert_answered(self.alice)
        subprocess.run(["rm", "-r", REQUESTERS], check=True)
        self.assert_answered(self.bob)
        self.allow("alice.pem", self.alice)
        self.assert_refused(self.bob)
        os.rename(ts.ETC_FOLDER, ts.ETC_FOLDER + ".old")
        self.assert_answered(self.bob)
        os.rename(ts.ETC_FOLDER + ".old", ts.ETC_FOLDER)
        self.assert_refused(self.bob)
        self.assert_answered(self.alice)


class FailClosed(AllowedTest):
    def bad_files(self):
        """Each kind of .pem file that holds no usable key, and what it is
        reported as."""
        os.makedirs(REQUESTERS)
        here = lambda name: os.path.join(REQUESTERS, name)
        write(here("garbage.pem"), b"not a key\n")
        write(here("two.pem"), ts.public_pem(self.alice) + ts.public_pem(self.bob))
        write(here("private.pem"), self.alice.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
            serialization.NoEncryption()))
        write(here("large.pem"), ts.public_pem(self.alice) + b" " * (64 * 1024))
        os.mkdir(here("folder.pem"))
        os.mkfifo(here("fifo.pem"))
        os.symlink("/dev/zero", here("zero.pem"))
        os.symlink(here("fifo.pem"), here("tofifo.pem"))
        os.symlink("/nowhere/alice.pem", here("dangling.pem"))
        os.symlink("loop.pem", here("loop.pem"))
        return {"garbage.pem": "not a PEM public key", "two.pem": "not one PEM block",
                "private.pem": "not a PEM public key", "large.pem": "larger than 64 KiB",
                "folder.pem": "a folder", "fifo.pem": "a FIFO", "zero.pem": "a device",
                "tofifo.pem": "a FIFO", "dangling.pem": "a symbolic link to nothing",
                "loop.pem": "cannot be read"}

    def test_a_folder_of_only_bad_files_refuses_everyone_and_says_why_once(self):
        expected = self.bad_files()
        self.world.start()
        self.assert_refused(self.alice)
        self.assert_refused(self.bob)
        # A good file: its key answered, the bad ones still left out, and
        # none of them reported again.
        self.allow("alice.pem", self.alice)
        self.assert_answered(self.alice)
        self.assert_refused(self.bob, source="127.0.0.2")
        # A link to a regular file elsewhere counts.
        target = os.path.join(ts.tempfile.gettempdir(), "bob-key")
        write(target, ts.public_pem(self.bob))
        os.symlink(target, os.path.join(REQUESTERS, "bob.pem"))
        self.assert_answered(self.bob)
        lines = self.stderr_lines()
        for name, why in expected.items():
            said = [line for line in lines if f"/{name}: " in line]
            self.assertEqual(len(said), 1, (name, lines))
            self.assertIn(why, said[0])
        self.assertIsNone(self.world.service.poll())

    def test_an_unlistable_folder_refuses_everyone(self):
        os.symlink("requesters", REQUESTERS)  # a loop: exists, cannot be listed
        self.world.start()
        self.assert_refused(self.alice)
        self.assertTrue(any("cannot be read" in line for line in self.stderr_lines()),
                        self.stderr_lines())
        os.remove(REQUESTERS)
        self.assert_answered(self.alice)


class Bounds(AllowedTest):
    def test_ten_thousand_keys_held_the_rest_left_out(self):
        self.world.start()
        self.assert_answered(self.alice)
        before = ts.resident_kib(self.world.service.pid)
        ts.allow_many(10000)
        self.assert_refused(self.alice)
        # Held: the keys themselves, some 2.6 MiB of moduli, not the files.
        grown = ts.resident_kib(self.world.service.pid) - before
        if not ts.sanitized(BINARY):
            self.assertLess(grown, 8 * 1024)
        # One more: past the bound, left out whichever it is.
        self.allow("alice.pem", self.alice)
        self.answer(self.alice)
        lines = self.stderr_lines()
        self.assertTrue(any("left out 1 more .pem files" in line for line in lines), lines)
        self.assertTrue(any("10000 keys from" in line for line in lines), lines)
        os.remove(os.path.join(REQUESTERS, "k00000.pem"))
        self.assert_answered(self.alice)
        print(f"10000 keys: +{grown} KiB resident", file=sys.stderr)


class Reports(AllowedTest):
    def test_refusal_lines_bounded_per_address_and_in_all(self):
        self.allow("alice.pem", self.alice)
        self.world.start()
        for _ in range(3):
            self.assert_refused(self.bob)
        self.assertEqual(len(self.refusal_lines(self.bob)), 1, self.stderr_lines())
        # Forty more addresses, each once: five lines in any second.
        started = time.monotonic()
        for last in range(2, 42):
            self.assert_refused(self.bob, source=f"127.0.0.{last}")
        seconds = time.monotonic() - started
        lines = self.refusal_lines(self.bob)
        self.assertLessEqual(len(lines), 1 + 5 * (int(seconds) + 2), seconds)
        self.assertLess(len(lines), 41)
        time.sleep(1)
        self.assert_refused(self.bob, source="127.0.0.99")
        left = [line for line in self.stderr_lines()
                if re.search(r"left out \d+ lines on refused requesters", line)]
        self.assertTrue(left, self.stderr_lines())

    def test_lines_carry_priorities_for_the_journal(self):
        self.allow("alice.pem", self.alice)
        self.world.start(journal=True)
        self.assert_refused(self.bob)
        lines = self.refusal_lines(self.bob)
        self.assertEqual(len(lines), 1)
        self.assertTrue(lines[0].startswith("<4>refused requester "), lines[0])


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    ts.enter_test_namespace()
    unittest.main()
