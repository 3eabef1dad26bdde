"""sealed-seriald-keygen run for real: the plain pair it makes in a folder
of its own (modes, contents, the public half that of the secret) and what it
refuses; and, as root, the key's life with this machine's systemd-creds, in
private mount namespaces whose /etc/sealed-serial, /etc/credstore.encrypted,
/run/sealed-serial-key and /var/lib/systemd (the host key) are folders of
the test's own.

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
        self.assertEqual(result.returncode, 0)
        self.assertTrue(result.stdout.startswith(b"usage: sealed-seriald-keygen show |"))
        self.assertTrue(result.stdout.endswith(b"| [DIR]\n"), result.stdout)


SYSTEMD_CREDS = "/usr/bin/systemd-creds"
PLACES = {"etc": "/etc/sealed-serial", "credstore": "/etc/credstore.encrypted",
          "run": "/run/sealed-serial-key", "hostkey": "/var/lib/systemd"}


@unittest.skipUnless(os.getuid() == 0 and os.path.exists(SYSTEMD_CREDS),
                     "needs root (mount namespaces) and systemd-creds")
class KeyLife(unittest.TestCase):
    """Each step runs in a mount namespace of its own over the same folders
    of the test, as the package's scripts and units run on one host."""

    def setUp(self):
        # On the disk, not a tmpfs: systemd-creds takes no host key from
        # a temporary file system.
        self.tmp = tempfile.TemporaryDirectory(dir=os.path.dirname(KEYGEN))
        self.places = {}
        for name in PLACES:
            self.places[name] = f"{self.tmp.name}/{name}"
            os.mkdir(self.places[name])

    def tearDown(self):
        self.tmp.cleanup()

    def step(self, *args, hostkey_on_tmpfs=False):
        mounts = "".join(
            f"mkdir -p {PLACES[n]} && mount --bind {self.places[n]} {PLACES[n]} && "
            for n in PLACES if not (n == "hostkey" and hostkey_on_tmpfs))
        if hostkey_on_tmpfs:
            mounts += f"mount -t tmpfs tmpfs {PLACES['hostkey']} && "
        return subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c",
             mounts + 'exec "$@"', "sh", KEYGEN, *args],
            capture_output=True, timeout=60)

    def file(self, place, name):
        return read(f"{self.places[place]}/{name}")

    def exported(self):
        target = f"{self.tmp.name}/exported-{len(os.listdir(self.tmp.name))}"
        result = self.step("export", target)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o600)
        return read(target)

    def assert_no_secret_in_clear(self, secret):
        for place in ("etc", "credstore", "hostkey"):
            for folder, _, names in os.walk(self.places[place]):
                for name in names:
                    self.assertNotIn(secret[:40], read(f"{folder}/{name}"),
                                     f"{folder}/{name}")

    def test_sealed_opened_moved_rotated_with_the_host_key(self):
        made = self.step("install")
        self.assertEqual((made.returncode, made.stderr), (0, b""))
        self.assertEqual(sorted(os.listdir(self.places["etc"])), ["service.key.pub"])
        self.assertEqual(made.stdout, self.file("etc", "service.key.pub"))
        self.assertEqual(os.listdir(self.places["credstore"]), ["sealed-seriald.key"])
        shown = self.step("show")
        self.assertEqual(shown.returncode, 0)
        self.assertIn(b"sealed-seriald.key: sealed by the host key\n", shown.stdout)
        secret = self.exported()
        self.assertEqual(zmq.curve_public(secret[:40]) + b"\n",
                         self.file("etc", "service.key.pub"))
        self.assert_no_secret_in_clear(secret)

        # At boot: opened for the service, in this boot's folder alone.
        self.assertEqual(self.step("open").returncode, 0)
        self.assertEqual(self.file("run", "service.key"), secret)

        # Another host key (the disk in another machine): nothing opened,
        # and one line says why.
        os.remove(f"{self.places['hostkey']}/credential.secret")
        refused = self.step("open")
        self.assertEqual(refused.returncode, 0)
        self.assertEqual(os.listdir(self.places["run"]), ["unopened"])
        self.assertEqual(len(refused.stderr.splitlines()), 1, refused.stderr)
        self.assertIn(b"does not open on this host", refused.stderr)

        # The operator's copy sealed there: the same pin is served again.
        with open(f"{self.tmp.name}/copy", "wb") as f:
            f.write(secret)
        self.assertEqual(self.step("seal", f"{self.tmp.name}/copy").returncode, 0)
        self.assertEqual(self.step("open").returncode, 0)
        self.assertEqual(self.file("run", "service.key"), secret)

        rotated = self.step("rotate")
        self.assertEqual(rotated.returncode, 0, rotated.stderr)
        self.assertNotEqual(rotated.stdout, made.stdout)
        self.assertEqual(rotated.stdout, self.file("etc", "service.key.pub"))
        self.assertEqual(zmq.curve_public(self.exported()[:40]) + b"\n", rotated.stdout)

    def test_an_upgrade_seals_the_plain_secret_and_keeps_the_pin(self):
        self.assertEqual(keygen(self.places["etc"]).returncode, 0)
        plain = self.file("etc", "service.key")
        public = self.file("etc", "service.key.pub")
        sealed = self.step("install")
        self.assertEqual(sealed.returncode, 0, sealed.stderr)
        self.assertEqual(os.listdir(self.places["etc"]), ["service.key.pub"])
        self.assertEqual(self.file("etc", "service.key.pub"), public)
        self.assertEqual(self.exported(), plain)
        self.assert_no_secret_in_clear(plain)

    def test_where_nothing_seals_the_plain_file_is_made_and_said_once(self):
        made = self.step("install", hostkey_on_tmpfs=True)
        self.assertEqual(made.returncode, 0)
        self.assertEqual(sorted(os.listdir(self.places["etc"])),
                         ["service.key", "service.key.pub"])
        self.assertEqual(os.listdir(self.places["credstore"]), [])
        self.assertEqual(len(made.stderr.splitlines()), 1, made.stderr)
        self.assertIn(b"kept in the clear in /etc/sealed-serial/service.key", made.stderr)


if __name__ == "__main__":
    KEYGEN = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
