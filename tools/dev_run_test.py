"""`tools/dev run` on a machine that has no /etc/sealed-serial: it makes the
empty requesters folder and the service's key pair with the built
sealed-seriald-keygen, says so once, and says where the service listens
only once the ports are bound, naming those it serves; a SIGINT to its own
PID stops it.  `tools/dev demo`: the service in a mount namespace of its
own answers the command with its fake stick's serial, whatever the
machine's /etc/sealed-serial holds, and leaves the machine as it was.

The script runs as it is, but for installing and building: it is pointed at
an already built tree (SEALED_SERIAL_PREBUILT).  Each case has an /etc of
its own (an overlay on the host's, without /etc/sealed-serial).

usage: PYTHONPATH=tests unshare --mount --net python3 tools/dev_run_test.py \\
         SOURCE_DIR BUILD_DIR
"""

import os
import selectors
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

import zmq

import testsupport as ts

SOURCE = None
BUILD = None
FOLDER = "/etc/sealed-serial"
REQUESTERS = FOLDER + "/requesters"
SECRET = FOLDER + "/service.key"
PUBLIC = FOLDER + "/service.key.pub"

MADE_FOLDER = ("tools/dev run: made /etc/sealed-serial/requesters/, empty: every "
               "requester is answered until it holds a key (.pem)")
MADE_PAIR = ("tools/dev run: made the service's key pair for port 7903, "
             "/etc/sealed-serial/service.key (0600) and "
             "/etc/sealed-serial/service.key.pub (0644)")
BOTH = ("sealed-seriald: listening on tcp://*:7902 and tcp://*:7903 (CURVE, for "
        "requesters that pin /etc/sealed-serial/service.key.pub); Ctrl-C stops it.")
PLAIN_ONLY = "sealed-seriald: listening on tcp://*:7902; Ctrl-C stops it."
DEMO = ("tools/dev demo: a fake USB stick of the serial 0A1B2C3D4 mounted at "
        "/media/demo/KELDOMARE, seen by this service alone; every requester is answered")
DEMO_NO_KEY = ("port 7903 (CURVE) not served: /etc/sealed-serial/service.key: "
               "No such file or directory")


class Run:
    """`tools/dev run` (or `tools/dev demo`) in a process group of its own,
    its standard error read line by line."""

    def __init__(self, command="run"):
        self.process = subprocess.Popen(
            ["bash", os.path.join(SOURCE, "tools/dev"), command],
            env=dict(os.environ, SEALED_SERIAL_PREBUILT=BUILD),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE, start_new_session=True)
        self.lines = []
        self._pending = b""

    def read_until(self, predicate, seconds=30):
        """Lines of standard error until one meets `predicate` or the
        script ends; all lines read so far."""
        selector = selectors.DefaultSelector()
        selector.register(self.process.stderr, selectors.EVENT_READ)
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if not selector.select(deadline - time.monotonic()):
                break
            chunk = os.read(self.process.stderr.fileno(), 4096)
            if not chunk:
                break
            self._pending += chunk
            *complete, self._pending = self._pending.split(b"\n")
            self.lines += [line.decode() for line in complete]
            if any(predicate(line) for line in self.lines):
                break
        selector.close()
        return self.lines

    def stop(self):
        """Ctrl-C, as the terminal sends it to the whole group."""
        if self.process.stderr.closed:
            return self.process.returncode
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGINT)
        status = self.process.wait(30)
        self.read_until(lambda line: False, seconds=5)
        self.process.stderr.close()
        return status


def listening_ports():
    out = subprocess.run(["ss", "-Htln"], check=True, capture_output=True, text=True).stdout
    return {int(row.split()[3].rsplit(":", 1)[1]) for row in out.splitlines()}


def readme_sessions():
    """(command, lines shown) of each console block in README's quick start,
    in order; the line naming the command is left out of those of
    `tools/dev run` and `tools/dev demo`, which print it only when they
    build (this test runs a built tree)."""
    with open(os.path.join(SOURCE, "README.md")) as f:
        text = f.read()
    start = text.index("\n## Quick start\n")
    text = text[start:text.index("\n## ", start + 1)]
    sessions = []
    for block in text.split("```console\n")[1:]:
        command, *shown = block[:block.index("```")].splitlines()
        assert command.startswith("$ "), command
        sessions.append((command[2:], [line for line in shown
                                       if ": the command that asks it is " not in line]))
    return sessions


def readme_session_after(command):
    """What README shows for `command`, and the session that follows it:
    the command asking the service it started."""
    sessions = readme_sessions()
    index = [name for name, _ in sessions].index(command)
    return sessions[index][1], sessions[index + 1]


def run_as_readme_shows(command):
    """`command` run by sh where build-service/ is the built tree, as a
    terminal shows it (standard error among standard output)."""
    top = tempfile.mkdtemp(prefix="clone-")
    os.symlink(BUILD, os.path.join(top, "build-service"))
    ran = subprocess.run(["sh", "-c", command], cwd=top, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True, timeout=30)
    return ran.stdout.splitlines()


def mount_table():
    with open("/proc/mounts") as f:
        return f.read()


def owner_mode(path):
    status = os.stat(path)
    return status.st_uid, status.st_gid, stat.S_IMODE(status.st_mode)


def curve_reply(public):
    """A reply on port 7903 to a requester that pins `public`, decrypted."""
    key = ts.key(2048)
    context = zmq.Context()
    try:
        sock = context.socket(zmq.REQ)
        sock.setsockopt(zmq.LINGER, 0)
        sock.setsockopt(zmq.RCVTIMEO, 5000)
        sock.curve_serverkey = public
        sock.curve_publickey, sock.curve_secretkey = zmq.curve_keypair()
        sock.connect("tcp://127.0.0.1:7903")
        sock.send(ts.spki(key))
        return ts.decrypt(key, sock.recv())
    finally:
        context.destroy(linger=0)


class DevRunTest(unittest.TestCase):
    def setUp(self):
        upper = tempfile.mkdtemp(prefix="etc-upper-")
        work = tempfile.mkdtemp(prefix="etc-work-")
        ts.run("mount", "-t", "overlay", "etc", "-o",
               f"lowerdir=/etc,upperdir={upper},workdir={work}", "/etc")
        self.addCleanup(subprocess.run, ["umount", "-l", "/etc"], check=False)
        shutil.rmtree(FOLDER, ignore_errors=True)
        self.runs = []

    def tearDown(self):
        for run in self.runs:
            run.stop()

    def start(self, command="run"):
        run = Run(command)
        self.runs.append(run)
        return run

    def test_first_run_makes_the_folder_and_key_pair_and_names_both_ports(self):
        run = self.start()
        lines = run.read_until(lambda line: "listening" in line)
        self.assertEqual(lines, [MADE_FOLDER, MADE_PAIR, BOTH])
        # README's quick start shows these lines, and then the command's
        # answer without a stick.
        shown, (ask, answer) = readme_session_after("tools/dev run")
        self.assertEqual(lines, shown)
        self.assertEqual(run_as_readme_shows(ask), answer)
        self.assertEqual(listening_ports() & {7902, 7903}, {7902, 7903})
        self.assertEqual(owner_mode(FOLDER), (0, 0, 0o755))
        self.assertEqual(owner_mode(REQUESTERS), (0, 0, 0o755))
        self.assertEqual(os.listdir(REQUESTERS), [])
        self.assertEqual(owner_mode(SECRET), (0, 0, 0o600))
        self.assertEqual(owner_mode(PUBLIC), (0, 0, 0o644))
        with open(SECRET, "rb") as f:
            secret = f.read()
        with open(PUBLIC, "rb") as f:
            public = f.read()
        self.assertEqual(zmq.curve_public(secret[:40]) + b"\n", public)
        # The service serves the pair it was given: a requester pinning the
        # public half is answered on 7903.
        self.assertTrue(curve_reply(public[:40]))

        # A second run makes nothing and keeps the pair.
        self.assertEqual(run.stop(), 130)
        again = self.start()
        self.assertEqual(again.read_until(lambda line: "listening" in line), [BOTH])
        with open(SECRET, "rb") as f:
            self.assertEqual(f.read(), secret)

    def take_port(self, port):
        """Listens on `port` of every IPv4 address, as another program would."""
        taken = socket.socket()
        self.addCleanup(taken.close)
        taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        taken.bind(("0.0.0.0", port))
        taken.listen()

    def test_port_7903_taken_is_not_named(self):
        self.take_port(7903)
        run = self.start()
        lines = run.read_until(lambda line: "listening" in line)
        self.assertEqual(lines[:2], [MADE_FOLDER, MADE_PAIR])
        self.assertEqual(lines[-1], PLAIN_ONLY)
        # The service's own line on the port it could not have.
        self.assertTrue(any(line.startswith("port 7903 (CURVE) not served: bind tcp://*:7903")
                            for line in lines[2:-1]), lines)

    def test_port_7902_taken_claims_nothing(self):
        self.take_port(7902)
        run = self.start()
        status = run.process.wait(30)
        lines = run.read_until(lambda line: False, seconds=5)
        self.assertEqual(status, 1)
        self.assertFalse([line for line in lines if "listening" in line], lines)
        self.assertIn("sealed-seriald: ended before it listened (status 1)", lines)

    def test_sigint_to_its_own_pid_stops_it(self):
        """kill -INT of a backgrounded run: the signal reaches its PID
        alone, not the process group, and stops the service all the same."""
        run = self.start()
        self.assertEqual(run.read_until(lambda line: "listening" in line)[-1], BOTH)
        # IPv4 alone, as README and sealed-serial(1) say: ::1 waits out its
        # time-out.
        asked = subprocess.run([os.path.join(BUILD, "sealed-serial"), "--host", "::1",
                                "--timeout", "0.5"], capture_output=True, timeout=30)
        self.assertEqual((asked.returncode, asked.stderr),
                         (4, b"sealed-serial: no reply from tcp://[::1]:7902\n"))
        os.kill(run.process.pid, signal.SIGINT)
        self.assertEqual(run.process.wait(30), 130)
        self.assertFalse(listening_ports() & {7902, 7903})

    def test_demo_answers_its_fake_sticks_serial_and_changes_nothing(self):
        # This machine's folder restricts the requesters and holds a key
        # pair; the demo's namespace has an empty one of its own.
        os.makedirs(REQUESTERS)
        allowed = REQUESTERS + "/alice.pem"
        with open(allowed, "wb") as f:
            f.write(ts.public_pem(ts.key(2048)))
        public, secret = zmq.curve_keypair()
        for path, key in ((SECRET, secret), (PUBLIC, public)):
            with open(path, "wb") as f:
                f.write(key + b"\n")
        mounts = mount_table()
        run = self.start("demo")
        lines = run.read_until(lambda line: "listening" in line)
        self.assertEqual(lines, [DEMO, DEMO_NO_KEY, PLAIN_ONLY])
        shown, (ask, answer) = readme_session_after("tools/dev demo")
        self.assertEqual(lines, shown)
        self.assertEqual(run_as_readme_shows(ask), answer)
        for arguments, shown in (((), b"0A1B2C3D4\n"),
                                 (("--hex",), b"3041314232433344340a\n")):
            asked = subprocess.run([os.path.join(BUILD, "sealed-serial"), *arguments],
                                   capture_output=True, timeout=30)
            self.assertEqual((asked.returncode, asked.stdout, asked.stderr), (0, shown, b""))
        # Its /sys, mounts and folder are its namespace's alone.
        self.assertEqual(mount_table(), mounts)
        self.assertFalse(os.path.lexists("/sys/block/sdz"))
        self.assertEqual(os.listdir(REQUESTERS), ["alice.pem"])
        os.kill(run.process.pid, signal.SIGINT)
        self.assertEqual(run.process.wait(30), 130)
        self.assertFalse(listening_ports() & {7902})


if __name__ == "__main__":
    SOURCE, BUILD = sys.argv[1], sys.argv[2]
    del sys.argv[1:3]
    ts.enter_test_namespace()
    unittest.main(verbosity=2)
