"""End-to-end tests of port 7903: the real sealed-seriald serving the
exchange under CURVE with a key pair in its /etc/sealed-serial, beside the
null-security exchange on 7902.  The requesters are python3-zmq's CURVE
clients, the replies decrypted by python3-cryptography (OpenSSL).

Run inside `unshare --mount --net` (as root), like service_test.py: each
case has an /etc, a /sys tree and tagged mounts of its own.

usage: PYTHONPATH=tests unshare --mount --net python3 service/curve_test.py \\
         path/to/sealed-seriald
"""

import errno
import os
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

import zmq

import testsupport as ts
from testsupport import ETC_FOLDER, REQUESTERS, World

BINARY = None
TIMEOUT_MS = 60000 if ts.VALGRIND else 5000
# How long a requester that cannot be answered is waited for.
NO_ANSWER_MS = 1000
SERIAL = b"0A1B2C3D4\n"
SECRET = ETC_FOLDER + "/service.key"
PUBLIC = ETC_FOLDER + "/service.key.pub"
SOCKET_ACTIVATE_LINES = ("Listening on ", "Communication attempt on fd ", "Execing ")


def write(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def write_pair():
    """A fresh key pair where the package keeps it; its public key."""
    public, secret = zmq.curve_keypair()
    write(SECRET, secret + b"\n", 0o600)
    write(PUBLIC, public + b"\n")
    return public


def refused(port):
    """Whether a TCP connection to `port` is refused: nothing listens."""
    try:
        socket.create_connection(("127.0.0.1", port), 1).close()
        return False
    except OSError as e:
        return e.errno == errno.ECONNREFUSED


class CurveTest(unittest.TestCase):
    def setUp(self):
        self.world = World(BINARY)
        self.world.stick()
        self.world.mount("/dev/sdz")
        self.context = zmq.Context()
        self.key = ts.key(1024)

    def tearDown(self):
        self.context.destroy(linger=0)
        summary = self.world.close()
        if summary is not None:
            self.assertIn("ERROR SUMMARY: 0 errors", summary)

    def requester(self, port, server_key=None, source="127.0.0.1"):
        """A REQ socket to `port`; under CURVE pinning `server_key` when
        one is given, with a fresh client key pair."""
        sock = self.context.socket(zmq.REQ)
        sock.setsockopt(zmq.LINGER, 0)
        if server_key is not None:
            sock.curve_serverkey = server_key
            sock.curve_publickey, sock.curve_secretkey = zmq.curve_keypair()
        sock.connect(f"tcp://{source}:0;127.0.0.1:{port}")
        return sock

    def answer(self, port, server_key=None, key=None, timeout_ms=TIMEOUT_MS):
        """The serial sealed for `key` (the test's own by default), b"" for
        the empty reply, None for no reply within `timeout_ms`."""
        key = key or self.key
        sock = self.requester(port, server_key)
        sock.setsockopt(zmq.RCVTIMEO, timeout_ms)
        try:
            sock.send(ts.spki(key))
            reply = sock.recv_multipart()
        except zmq.Again:
            return None
        finally:
            sock.close()
        self.assertEqual(len(reply), 1)
        return ts.decrypt(key, reply[0]) if reply[0] else b""

    def stderr_lines(self):
        """The service's lines, not systemd-socket-activate's."""
        return [line for line in self.world.stderr().decode(errors="replace").splitlines()
                if not line.startswith(SOCKET_ACTIVATE_LINES)]


class Pinned(CurveTest):
    def test_a_requester_pinning_the_service_key_gets_the_serial_on_7903(self):
        # The pair every test world has, as the package makes it.
        public = self.world.service_key
        self.world.start(port=7903)
        self.assertEqual(self.answer(7903, public), SERIAL)
        self.assertEqual(self.answer(7902), SERIAL)
        self.assertEqual(self.stderr_lines(), [])

    def test_a_requester_pinning_another_key_gets_nothing(self):
        write_pair()
        self.world.start(port=7903)
        other, _ = zmq.curve_keypair()
        self.assertIsNone(self.answer(7903, other, timeout_ms=NO_ANSWER_MS))

    def test_the_wrong_security_on_either_port_gets_nothing_and_disturbs_neither(self):
        public = write_pair()
        self.world.start(port=7903)
        # Each left waiting while the right requesters ask on both ports.
        wrong = [self.requester(7903), self.requester(7902, public)]
        for sock in wrong:
            sock.send(ts.spki(self.key))
        self.assertEqual(self.answer(7903, public), SERIAL)
        self.assertEqual(self.answer(7902), SERIAL)
        for sock in wrong:
            self.assertEqual(sock.poll(NO_ANSWER_MS), 0)
            sock.close()

    def test_allowed_requesters_apply_on_7903_too(self):
        public = write_pair()
        write(os.path.join(REQUESTERS, "alice.pem"), ts.public_pem(self.key))
        self.world.start(port=7903)
        self.assertEqual(self.answer(7903, public), SERIAL)
        stranger = ts.key(2048)
        self.assertEqual(self.answer(7903, public, stranger), b"")
        self.assertEqual(len([line for line in self.stderr_lines()
                              if line.startswith("refused requester")]), 1,
                         self.stderr_lines())

    def test_turns_by_source_address_span_both_ports(self):
        # One host queues eight requests on 7903; another host's one
        # request on 7902 is answered within a turn, not after all eight.
        public = write_pair()
        self.world.start(port=7903)
        order, lock = [], threading.Lock()

        def ask(port, server_key, source, name):
            sock = self.requester(port, server_key, source)
            sock.setsockopt(zmq.RCVTIMEO, TIMEOUT_MS)
            sock.send(ts.spki(self.key))
            sock.recv()
            sock.close()
            with lock:
                order.append(name)

        busy = [threading.Thread(target=ask, args=(7903, public, "127.0.0.2", "busy"))
                for _ in range(8)]
        for thread in busy:
            thread.start()
        other = threading.Thread(target=ask, args=(7902, None, "127.0.0.3", "other"))
        other.start()
        for thread in [*busy, other]:
            thread.join()
        self.assertEqual(len(order), 9)
        self.assertLess(order.index("other"), 8, order)


class WithoutAUsableSecret(CurveTest):
    def test_7902_is_served_7903_closed_and_one_line_says_why(self):
        public, secret = zmq.curve_keypair()
        other_public, _ = zmq.curve_keypair()
        cases = [
            ("no secret", None, None, "service.key: No such file or directory"),
            ("an empty file", b"", public, "empty, not a key"),
            ("a short key", secret[:39] + b"\n", public, "39 characters"),
            ("not Z85", secret[:39] + b"~\n", public, "not Z85"),
            ("the public key in its place", public + b"\n", public,
             "holds the public key, not the secret one"),
            ("the secret of another pair", secret + b"\n", other_public,
             "is not the secret half of /etc/sealed-serial/service.key.pub"),
            ("a folder in its place", "folder", None, "Is a directory"),
        ]
        for what, secret_file, public_file, because in cases:
            with self.subTest(what):
                for path in (SECRET, PUBLIC):
                    if os.path.isdir(path):
                        os.rmdir(path)
                    elif os.path.exists(path):
                        os.unlink(path)
                if secret_file == "folder":
                    os.makedirs(SECRET)
                elif secret_file is not None:
                    write(SECRET, secret_file, 0o600)
                if public_file is not None:
                    write(PUBLIC, public_file + b"\n")
                self.world.start()
                try:
                    self.assertEqual(self.answer(7902), SERIAL)
                    self.assertTrue(refused(7903))
                    lines = self.stderr_lines()
                    self.assertEqual(len(lines), 1, lines)
                    self.assertTrue(lines[0].startswith(
                        "port 7903 (CURVE) not served: /etc/sealed-serial/service.key"),
                        lines[0])
                    self.assertIn(because, lines[0])
                    self.assertNotIn(secret.decode(), lines[0])
                finally:
                    self.world.service.terminate()
                    self.world.service.wait()

    def test_7902_is_served_when_7903_is_taken(self):
        public = write_pair()
        taken = socket.socket()
        taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        taken.bind(("0.0.0.0", 7903))
        taken.listen()
        self.addCleanup(taken.close)
        self.world.start()
        self.assertEqual(self.answer(7902), SERIAL)
        self.assertEqual(self.stderr_lines(), [
            "port 7903 (CURVE) not served: bind tcp://*:7903: Address already in use"])


def activated(listen, names, *env):
    """A prefix that starts the service as systemd's socket activation
    does, the sockets passed with their FileDescriptorName= names."""
    passed = [arg for setting in env for arg in ("-E", setting.split("=")[0])]
    listening = [arg for address in listen for arg in ("-l", address)]
    return ["env", *env, "systemd-socket-activate", *listening,
            "--fdname=" + ":".join(names), *passed]


class PassedSockets(CurveTest):
    """The sockets as the socket units pass them, and the secret as
    LoadCredential= hands it over."""

    def credentials(self, contents, unopened=b"\n"):
        """systemd's credentials folder: the secret, and the key unit's line
        on why a sealed key did not open (an empty line when it did)."""
        folder = tempfile.mkdtemp(prefix="credentials-")
        write(os.path.join(folder, "service.key"), contents, 0o400)
        write(os.path.join(folder, "service.key.unopened"), unopened, 0o400)
        return f"CREDENTIALS_DIRECTORY={folder}"

    def test_the_socket_named_curve_is_served_under_curve_with_the_credential(self):
        # The pair in /etc is not the one used: the credential is.
        public, secret = zmq.curve_keypair()
        os.unlink(PUBLIC)
        self.world.start(activated(["[::]:7902", "[::]:7903"], ["plain", "curve"],
                                   self.credentials(secret + b"\n")), port=7903)
        self.assertEqual(self.answer(7903, public), SERIAL)
        self.assertEqual(self.answer(7902), SERIAL)

    def test_a_port_whose_socket_is_not_passed_is_not_served(self):
        public, secret = zmq.curve_keypair()
        os.unlink(PUBLIC)
        self.world.start(activated(["[::]:7903"], ["curve"], self.credentials(secret)),
                         port=7903)
        self.assertEqual(self.answer(7903, public), SERIAL)
        self.assertTrue(refused(7902))
        self.world.service.terminate()
        self.world.service.wait()
        self.world.start(activated(["[::]:7902"], ["plain"], self.credentials(secret)))
        self.assertEqual(self.answer(7902), SERIAL)
        self.assertTrue(refused(7903))
        self.assertEqual(self.stderr_lines(), [])

    def test_an_empty_credential_leaves_7902_served_and_says_why(self):
        self.world.start(activated(["[::]:7902", "[::]:7903"], ["plain", "curve"],
                                   self.credentials(b"")))
        self.assertEqual(self.answer(7902), SERIAL)
        self.assertEqual(self.stderr_lines(), [
            "port 7903 (CURVE) not served: the key opened for this boot (the credential "
            "service.key, empty when none was opened): empty, not a key"])

    def test_a_sealed_key_that_did_not_open_is_said_once_with_7902_served(self):
        # The curve socket's condition kept it closed: only 7902 is passed.
        why = (b"the sealed key /etc/credstore.encrypted/sealed-seriald.key does not open "
               b"on this host (Failed to unseal secret using TPM2)")
        self.world.start(activated(["[::]:7902"], ["plain"],
                                   self.credentials(b"\n", unopened=why + b"\n")))
        self.assertEqual(self.answer(7902), SERIAL)
        self.assertTrue(refused(7903))
        self.assertEqual(self.stderr_lines(), [
            "port 7903 (CURVE) not served: " + why.decode()])


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    ts.enter_test_namespace()
    unittest.main()
