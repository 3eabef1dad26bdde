"""End-to-end tests of the sealed-serial command against the real service,
in private mount and network namespaces, as the service's own tests run.

usage: unshare --mount --net python3 command_test.py SEALED_SERIALD SEALED_SERIAL
"""

import codecs
import os
import subprocess
import sys
import threading
import unittest

import zmq

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "service"))
import service_test  # noqa: E402
from service_test import World  # noqa: E402

COMMAND = None


def openssl_key(path, *args):
    subprocess.run(["openssl", args[0], "-out", path, *args[1:]], check=True,
                   capture_output=True)
    return path


class Command(unittest.TestCase):
    def setUp(self):
        self.world = World()
        self.keys = self.world.root

    def tearDown(self):
        self.world.close()

    def serve(self, serial=b"0A1 B2C 3D4\n", tagged=True):
        self.world.stick(serial=serial)
        if tagged:
            self.world.mount("/dev/sdz1")
        self.world.start()

    def run_command(self, *args):
        return subprocess.run([COMMAND, *args], capture_output=True, timeout=30)

    def assert_outcome(self, result, status, stdout=b"", stderr=b""):
        self.assertEqual(result.returncode, status, result.stderr)
        self.assertEqual(result.stdout, stdout)
        self.assertIn(stderr, result.stderr)
        if status != 0:
            self.assertEqual(result.stderr.count(b"\n"), 1, result.stderr)

    def test_serial_with_a_fresh_key_and_as_hex(self):
        self.serve()
        self.assert_outcome(self.run_command(), 0, b"0A1B2C3D4\n")
        self.assert_outcome(self.run_command("--hex"), 0,
                            b"3041314232433344340a\n")

    def test_key_files_as_openssl_writes_them(self):
        self.serve(serial=b"\tTAB\x01 \n")
        k = self.keys
        files = {
            "genpkey PEM (PKCS#8)": openssl_key(
                f"{k}/pkcs8.pem", "genpkey", "-algorithm", "RSA",
                "-pkeyopt", "rsa_keygen_bits:2048"),
            "genpkey DER (PKCS#8)": openssl_key(
                f"{k}/pkcs8.der", "genpkey", "-algorithm", "RSA",
                "-pkeyopt", "rsa_keygen_bits:1024", "-outform", "DER"),
            "genrsa PEM (PKCS#1)": openssl_key(
                f"{k}/pkcs1.pem", "genrsa", "-traditional", "1024"),
        }
        for what, path in files.items():
            with self.subTest(what):
                self.assert_outcome(self.run_command("--key", path), 0,
                                    b"\\tTAB\\x01\n")

    def test_no_tagged_stick(self):
        self.serve(tagged=False)
        self.assert_outcome(self.run_command(), 2, stderr=b"no tagged USB stick")

    def test_key_too_small_for_the_serial(self):
        self.serve(serial=b"A-SERIAL-LONGER-THAN-TWENTY-TWO-BYTES\n")
        key = openssl_key(f"{self.keys}/small.pem", "genpkey", "-algorithm",
                          "RSA", "-pkeyopt", "rsa_keygen_bits:512")
        self.assert_outcome(self.run_command("--key", key), 3,
                            stderr=b"could not seal")

    def test_nothing_listening(self):
        self.assert_outcome(self.run_command("--timeout", "0.5"), 4,
                            stderr=b"no reply from tcp://127.0.0.1:7902")

    def fake_peer(self, port, answer):
        """A REP peer that answers one request with `answer` (None: never)."""
        context = zmq.Context()
        sock = context.socket(zmq.REP)
        sock.bind(f"tcp://127.0.0.1:{port}")

        def serve():
            sock.recv()
            if answer is not None:
                sock.send(answer)

        thread = threading.Thread(target=serve, daemon=True)
        thread.start()
        self.addCleanup(context.destroy, 0)
        return thread

    def test_peer_that_answers_garbage(self):
        self.fake_peer(7999, os.urandom(256))
        self.assert_outcome(self.run_command("--port", "7999"), 5,
                            stderr=b"does not decrypt")

    def test_peer_that_never_answers(self):
        self.fake_peer(7998, None)
        self.assert_outcome(self.run_command("--port", "7998", "--timeout", "1"),
                            4, stderr=b"no reply")

    def test_usage(self):
        encrypted = f"{self.keys}/encrypted.pem"
        openssl_key(encrypted, "genpkey", "-algorithm", "RSA", "-pkeyopt",
                    "rsa_keygen_bits:1024", "-aes-128-cbc", "-pass", "pass:x")
        cases = [
            (["--port", "0"], b"usage:"),
            (["--timeout", "soon"], b"usage:"),
            (["--bogus"], b"usage:"),
            (["--key"], b"usage:"),
            (["--key", "/nonexistent"], b"No such file"),
            (["--key", encrypted], b"encrypted private keys are not supported"),
        ]
        for args, stderr in cases:
            with self.subTest(args=args):
                result = self.run_command(*args)
                self.assertEqual(result.returncode, 64)
                self.assertIn(stderr, result.stderr)

    def test_help_and_version(self):
        self.assert_outcome(self.run_command("--version"), 0, b"sealed-serial 1.0.0\n")
        result = self.run_command("--help")
        self.assertEqual(result.returncode, 0)
        self.assertIn(b"--timeout SECONDS", result.stdout)



class Explain(unittest.TestCase):
    """--explain on the service's machine and the running service, over the
    same mount table and /sys tree: the text that --explain says would be
    sealed is the one the service seals."""

    def setUp(self):
        self.world = World()

    def tearDown(self):
        self.world.close()

    def explain(self):
        result = subprocess.run([COMMAND, "--explain"], capture_output=True,
                                timeout=30)
        self.assertEqual(result.stderr, b"")
        return result.returncode, result.stdout.decode().splitlines()

    def test_explain_and_the_service_agree(self):
        self.world.stick(serial=b"0A1 B2C\t3D4\n", partitions=("sdz1",))
        self.world.mount("/dev/sdz1")
        self.world.start()
        status, lines = self.explain()
        self.assertEqual(status, 0, lines)
        point = os.path.join(self.world.root, "KELDOMARE")
        self.assertIn(f"tagged entry   /dev/sdz1 on {point} (tmpfs), "
                      "the last tagged entry", lines)
        self.assertIn("disk           sdz (the kernel's block device sdz1 is "
                      "a partition of sdz)", lines)
        self.assertEqual(lines[-1], 'sealed text    "0A1B2C\\t3D4\\n"')
        explained = codecs.escape_decode(lines[-1].split(None, 2)[2][1:-1])[0]

        served = subprocess.run([COMMAND, "--hex"], capture_output=True,
                                timeout=30)
        self.assertEqual(served.returncode, 0, served.stderr)
        self.assertEqual(bytes.fromhex(served.stdout.decode()), explained)

    def test_both_find_no_tagged_stick(self):
        self.world.stick()
        self.world.mount("/dev/sdz1", mountpoint="keldomare")
        self.world.start()
        status, lines = self.explain()
        self.assertEqual(status, 2, lines)
        point = os.path.join(self.world.root, "keldomare")
        self.assertEqual(lines[-1], f"hint           {point} holds the tag word "
                                    "in another letter case")
        served = subprocess.run([COMMAND], capture_output=True, timeout=30)
        self.assertEqual(served.returncode, 2, served.stderr)
        self.assertEqual(self.world.stdout(), b"NoUSBdevise\n")

    def test_explain_takes_no_other_option(self):
        for args in (["--explain", "--hex"], ["--port", "7999", "--explain"],
                     ["--explain", "--explain"]):
            with self.subTest(args=args):
                result = subprocess.run([COMMAND, *args], capture_output=True,
                                        timeout=30)
                self.assertEqual(result.returncode, 64)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(result.stderr, b"sealed-serial: --explain "
                                                b"takes no other option\n")


if __name__ == "__main__":
    service_test.BINARY = os.path.abspath(sys.argv.pop(1))
    COMMAND = os.path.abspath(sys.argv.pop(1))
    service_test.enter_test_namespace()
    unittest.main(verbosity=2)
