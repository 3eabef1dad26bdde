"""sealed-seriald-keygen run for real in a folder of its own: the pair it
makes (modes, contents, the public half that of the secret), and what it
refuses.

usage: python3 service/keygen_test.py SEALED_SERIALD_KEYGEN
"""

import os
import re
import stat
import subprocess
import sys
import tempfile
import unittest

import zmq

KEYGEN = None
Z85_KEY_LINE = re.compile(rb"[0-9a-zA-Z.\-:+=^!/*?&<>()\[\]{}@%$#]{40}\n")


def keygen(*args, umask=0o022):
    return subprocess.run([KEYGEN, *args], capture_output=True,
                          preexec_fn=lambda: os.umask(umask))


def read(path):
    with open(path, "rb") as f:
        return f.read()


class KeyGen(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.folder = self.tmp.name
        self.secret = f"{self.folder}/service.key"
        self.public = f"{self.folder}/service.key.pub"

    def tearDown(self):
        self.tmp.cleanup()

    def assert_pair(self):
        """The folder holds a matching pair with its modes and nothing else;
        the public key's line."""
        self.assertEqual(sorted(os.listdir(self.folder)),
                         ["service.key", "service.key.pub"])
        for path, mode in ((self.secret, 0o600), (self.public, 0o644)):
            st = os.lstat(path)
            self.assertTrue(stat.S_ISREG(st.st_mode), path)
            self.assertEqual(stat.S_IMODE(st.st_mode), mode, path)
            self.assertEqual(st.st_uid, os.getuid(), path)
            self.assertRegex(read(path), Z85_KEY_LINE, path)
        public = read(self.public)
        self.assertEqual(zmq.curve_public(read(self.secret)[:40]) + b"\n", public)
        return public

    def test_makes_a_matching_pair_with_its_modes_whatever_the_umask(self):
        made = set()
        for umask in (0o000, 0o022, 0o077, 0o777):
            with self.subTest(umask=oct(umask)):
                for name in os.listdir(self.folder):
                    os.remove(f"{self.folder}/{name}")
                result = keygen(self.folder, umask=umask)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                public = self.assert_pair()
                # It prints the public key, to be copied to requesters.
                self.assertEqual(result.stdout, public)
                made.add(public)
        self.assertEqual(len(made), 4, "each run must make a key pair of its own")

    def test_makes_a_folder_that_is_not_there_with_those_above_it(self):
        folder = f"{self.folder}/made/here"
        result = keygen(folder, umask=0o077)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o755)
        self.assertEqual(sorted(os.listdir(folder)), ["service.key", "service.key.pub"])
        self.assertEqual(zmq.curve_public(read(f"{folder}/service.key")[:40]) + b"\n",
                         read(f"{folder}/service.key.pub"))
        self.assertEqual(result.stdout, read(f"{folder}/service.key.pub"))

    def test_never_replaces_a_secret(self):
        for what, secret in (("a key pair's", None), ("any file", b"not a key\n")):
            with self.subTest(secret=what):
                keygen(self.folder)
                if secret is not None:
                    with open(self.secret, "wb") as f:
                        f.write(secret)
                before = {p: read(p) for p in (self.secret, self.public)}
                result = keygen(self.folder)
                self.assertNotEqual(result.returncode, 0)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertIn(b"exists already", result.stderr)
                self.assertEqual({p: read(p) for p in before}, before)
                self.assertEqual(sorted(os.listdir(self.folder)),
                                 ["service.key", "service.key.pub"])
                os.remove(self.secret)

    def test_a_public_key_left_without_its_secret_is_replaced(self):
        # What a run cut short between its two files leaves.
        with open(self.public, "wb") as f:
            f.write(b"left from a run cut short\n")
        self.assertEqual(keygen(self.folder).returncode, 0)
        self.assert_pair()

    def test_runs_at_once_make_one_pair(self):
        runs = [subprocess.Popen([KEYGEN, self.folder], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE) for _ in range(8)]
        outcomes = [(run.wait(), run.stdout.read()) for run in runs]
        for run in runs:
            run.stdout.close()
            run.stderr.close()
        made = [out for status, out in outcomes if status == 0]
        self.assertEqual(len(made), 1, outcomes)
        self.assertEqual(made[0], self.assert_pair())

    def test_refuses_what_it_is_not_given_to_do(self):
        cases = [
            (["a", "b"], "two folders"),
            (["--force"], "an option"),
            ([""], "an empty folder name"),
            ([f"{self.folder}/file"], "a file, not a folder"),
        ]
        with open(f"{self.folder}/file", "w"):
            pass
        for args, what in cases:
            with self.subTest(what):
                result = keygen(*args)
                self.assertNotEqual(result.returncode, 0)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertEqual(os.listdir(self.folder), ["file"])
        # A path through a file cannot be made into a folder.
        result = keygen(f"{self.folder}/file/below")
        self.assertNotEqual(result.returncode, 0)
        self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
        self.assertEqual(os.listdir(self.folder), ["file"])
        result = keygen("--help")
        self.assertEqual((result.returncode, result.stdout),
                         (0, b"usage: sealed-seriald-keygen [DIR]\n"))


if __name__ == "__main__":
    KEYGEN = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
