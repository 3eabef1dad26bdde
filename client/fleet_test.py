"""A fleet of our own: many sealed-seriald services, each with its own
fixture stick of a known serial, its own key pair and its own address on
the loopback (127.1.X.Y, port 7903 handed over by systemd-socket-activate),
each in a mount namespace of its own; a real nameserver (dnsmasq) serving
their names, one name it never answers and one it does not know; some of
the services stopped.  `sealed-serial --all`, HOST... and the Python
module's query_many then ask them all at once.

usage: PYTHONPATH=tests:python SEALED_SERIAL_LIBRARY=... unshare --mount --net \\
         python3 client/fleet_test.py SEALED_SERIALD SEALED_SERIAL

FLEET_SERVICES in the environment sets the number of services (200).
"""

import ctypes
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import testsupport as ts
from testsupport import World

SERVICE = COMMAND = None
SERVICES = int(os.environ.get("FLEET_SERVICES", "200"))
ALIASES = int(os.environ.get("FLEET_ALIASES", "1"))
# One in ten stopped: each is answered by no one and costs its time-out.
STOPPED = {i for i in range(SERVICES) if i % 10 == 9}
TIMEOUT = 3  # seconds, each query's
NAMESERVER = "127.0.0.1"
BLACKHOLE = "127.0.0.254"  # where dnsmasq sends slow.test's questions: never answered
DOMAIN = "fleet.test"
TWO_ADDRESSES = f"two.{DOMAIN}"
BROKEN = f"broken.{DOMAIN}"
CLONE_NEWNS = 0x00020000


def address(i):
    return f"127.1.{i // 200}.{i % 200 + 1}"


def name(i):
    return f"svc-{i:03d}.{DOMAIN}"


def aliases(i):
    """Service i's other names, FLEET_ALIASES - 1 of them (none for the
    test; the benchmark asks each service by several names)."""
    return [f"a{k}-{name(i)}" for k in range(1, ALIASES)]


def serial(i):
    return f"FLEET{i:04d}"


def start_service(i, keyfile):
    """Service `i` in a mount namespace of its own, with its /sys tree,
    stick and /etc (a fresh key pair, whose public half it writes to
    `keyfile`), serving port 7903 of its address under CURVE."""
    pid = os.fork()
    if pid:
        return pid
    try:
        if ctypes.CDLL(None, use_errno=True).unshare(CLONE_NEWNS) != 0:
            os._exit(70)
        world = World(SERVICE)
        world.stick(serial=f"{serial(i)[:5]} {serial(i)[5:]}\n".encode())
        world.mount("/dev/sdz1")
        with open(keyfile, "wb") as f:
            f.write(world.service_key)
        log = os.open(os.path.join(world.root, "stderr"), os.O_WRONLY | os.O_CREAT, 0o644)
        null = os.open(os.devnull, os.O_RDWR)
        os.dup2(null, 0)
        os.dup2(null, 1)
        os.dup2(log, 2)
        os.execvp("systemd-socket-activate",
                  ["systemd-socket-activate", "-l", f"{address(i)}:7903", "--fdname=curve",
                   SERVICE])
    finally:
        os._exit(71)


def swallowing_nameserver():
    """A UDP socket on the blackhole address that reads and never answers."""
    sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sink.bind((BLACKHOLE, 53))

    def swallow():
        while True:
            try:
                sink.recv(4096)
            except OSError:
                return

    threading.Thread(target=swallow, daemon=True).start()
    return sink


class Fleet(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="fleet-")
        began = time.monotonic()
        cls.pids = []
        keyfiles = {}
        for i in range(SERVICES):
            keyfiles[i] = os.path.join(cls.folder, f"svc-{i}.pub")
            if i not in STOPPED:
                cls.pids.append(start_service(i, keyfiles[i]))
        # This process's own world: /etc/resolv.conf naming dnsmasq, and a
        # HOME whose known services name every service and the odd ones.
        cls.world = World(SERVICE)
        cls.sink = swallowing_nameserver()
        hosts = os.path.join(cls.folder, "hosts")
        with open(hosts, "w") as f:
            for i in range(SERVICES):
                f.write(" ".join([address(i), name(i), *aliases(i)]) + "\n")
            # A name of two addresses, the first a stopped service's: the
            # second is asked in the time left.
            f.write(f"{address(min(STOPPED))} {TWO_ADDRESSES}\n{address(0)} {TWO_ADDRESSES}\n")
        cls.dnsmasq = subprocess.Popen(
            ["dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
             "--no-hosts", f"--addn-hosts={hosts}", f"--listen-address={NAMESERVER}",
             "--bind-interfaces", "--port=53", f"--local=/{DOMAIN}/",
             f"--server=/slow.test/{BLACKHOLE}", "--user=root", "--pid-file="],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        os.remove("/etc/resolv.conf") if os.path.lexists("/etc/resolv.conf") else None
        with open("/etc/resolv.conf", "w") as f:
            f.write(f"nameserver {NAMESERVER}\nsearch {DOMAIN}\n")
        deadline = time.monotonic() + 60
        while not all(os.path.exists(k) for i, k in keyfiles.items() if i not in STOPPED):
            if time.monotonic() > deadline:
                raise RuntimeError("the services did not all start")
            time.sleep(0.05)
        cls.keys = {}
        for i in range(SERVICES):
            if i in STOPPED:
                # A stopped service's pin: a key of its own that no one holds.
                cls.keys[i] = b"Yne@$w-vo<fVvi]a<NY6T1ed:M$fCG*[IaLV{hID"
            else:
                with open(keyfiles[i], "rb") as f:
                    cls.keys[i] = f.read().strip()
        # Every service, a host whose name the nameserver never answers,
        # one it does not know, and a pin the service at that name does not
        # hold (service 0's address under another name, pinned with
        # service 1's key).
        cls.home = os.path.join(cls.folder, "home")
        os.makedirs(f"{cls.home}/.config/sealed-serial")
        cls.wrongly_pinned = address(0)
        with open(f"{cls.home}/.config/sealed-serial/known_services", "wb") as f:
            f.write(b"# the fleet\n")
            for i in range(SERVICES):
                f.write(f"{name(i)} ".encode() + cls.keys[i] + b"\n")
            f.write(b"hang.slow.test " + cls.keys[1] + b"\n")
            f.write(f"nowhere.{DOMAIN} ".encode() + cls.keys[1] + b"\n")
            f.write(f"{cls.wrongly_pinned}:7903 ".encode() + cls.keys[1] + b"\n")
            f.write(f"{TWO_ADDRESSES} ".encode() + cls.keys[0] + b"\n")
            # A pin mistyped: its host is never asked unpinned; a line that
            # names no host is skipped.
            f.write(f"{BROKEN} ".encode() + cls.keys[0][:39] + b"\n")
            f.write(b"not/a/host " + cls.keys[0] + b"\n")
        print(f"fleet: {SERVICES} services ({len(STOPPED)} stopped) up in "
              f"{time.monotonic() - began:.1f} s", file=sys.stderr)

    @classmethod
    def tearDownClass(cls):
        for pid in cls.pids:
            try:
                os.kill(pid, 15)
            except ProcessLookupError:
                pass
        for pid in cls.pids:
            os.waitpid(pid, 0)
        cls.dnsmasq.terminate()
        cls.dnsmasq.wait()
        cls.sink.close()
        cls.world.close()

    def expected(self):
        """host -> (outcome, serial or a piece of the detail)."""
        wanted = {}
        for i in range(SERVICES):
            wanted[name(i)] = (("noanswer", "no reply from") if i in STOPPED
                               else ("serial", serial(i)))
        wanted["hang.slow.test"] = ("noanswer", "the name lookup took the whole time-out")
        wanted[f"nowhere.{DOMAIN}"] = ("badargument", "no nameserver knows the name")
        wanted[self.wrongly_pinned] = ("unproven", "did not prove it holds")
        wanted[TWO_ADDRESSES] = ("serial", serial(0))
        wanted[BROKEN] = ("badkey", "the pin is no service key")
        return wanted

    def check(self, got):
        """`got` maps each host to (outcome, serial, detail)."""
        wanted = self.expected()
        self.assertEqual(sorted(got), sorted(wanted))
        for host, (outcome, text) in wanted.items():
            with self.subTest(host=host):
                self.assertEqual(got[host][0], outcome, got[host])
                if outcome == "serial":
                    self.assertEqual(got[host][1], text)
                else:
                    self.assertIn(text, got[host][2])

    def command(self, *args):
        environment = dict(os.environ, HOME=self.home)
        began = time.monotonic()
        done = subprocess.run([COMMAND, "--timeout", str(TIMEOUT), *args], env=environment,
                              capture_output=True, timeout=120)
        return done, time.monotonic() - began

    def key(self):
        """A requester's key file."""
        path = os.path.join(self.folder, "requester.pem")
        if not os.path.exists(path):
            subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-out", path],
                           check=True, capture_output=True)
        return path

    def test_all_gives_each_host_its_own_line_as_it_answers(self):
        done, took = self.command("--all", "--json")
        lines = done.stdout.decode().splitlines()
        self.assertEqual(len(lines), SERVICES + 5, done.stderr)
        answers = [json.loads(line) for line in lines]
        self.check({a["host"]: (a["outcome"], a["serial"], a["detail"]) for a in answers})
        self.assertEqual(done.returncode, 1)  # not every host gave a serial
        # The line that names no host, and the mistyped pin, told first.
        known = f"{self.home}/.config/sealed-serial/known_services"
        self.assertEqual(done.stderr.decode().splitlines(), [
            f"sealed-serial: {known}:{SERVICES + 6}: the pin is no service key: "
            f"39 characters; a key is one line of 40 Z85 characters; {BROKEN} is not "
            "asked unpinned",
            f"sealed-serial: {known}:{SERVICES + 7}: \"not/a/host\" is not a host, HOST "
            "or HOST:PORT (a port 1 to 65535); the line is skipped"])
        # The hosts that answer come before those that took the time-out.
        first_silent = min(n for n, a in enumerate(answers) if a["outcome"] == "noanswer")
        self.assertGreater(first_silent, SERVICES // 2)
        print(f"fleet: --all of {SERVICES + 5} hosts in {took:.2f} s "
              f"(each query's time-out {TIMEOUT} s)", file=sys.stderr)

    def test_hosts_named_are_asked_pinned_and_a_plain_line_says_each(self):
        running = [i for i in range(SERVICES) if i not in STOPPED][:3]
        done, _ = self.command(*[name(i) for i in running])
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertEqual(sorted(done.stdout.decode().splitlines()),
                         sorted(f"{name(i)} serial {serial(i)}" for i in running))
        # One host alone is answered as the command always answered.
        done, _ = self.command(name(running[0]))
        self.assertEqual((done.returncode, done.stdout), (0, f"{serial(running[0])}\n".encode()))
        done, _ = self.command("--key", self.key(), BROKEN)
        self.assertEqual(done.returncode, 64)
        self.assertEqual(done.stderr.decode(), f"sealed-serial: {self.home}/.config/sealed-serial/"
                         f"known_services:{SERVICES + 6}: the pin is no service key: 39 "
                         f"characters; a key is one line of 40 Z85 characters; {BROKEN} is "
                         "not asked unpinned\n")
        done, _ = self.command(f"nowhere.{DOMAIN}")
        self.assertEqual(done.returncode, 64)
        self.assertIn(b"no nameserver knows the name", done.stderr)
        # A search domain of /etc/resolv.conf completes a short name, which
        # no line pins: asked unpinned on 7902, where nothing listens.
        done, _ = self.command("--json", f"svc-{running[0]:03d}")
        self.assertEqual(done.returncode, 4)
        self.assertEqual(json.loads(done.stdout)["endpoint"], f"tcp://svc-{running[0]:03d}:7902")

    def test_query_many_yields_each_host_as_it_answers(self):
        import sealed_serial
        os.environ["HOME"] = self.home
        hosts = sorted(self.expected())
        got, threads = {}, 0
        for host, result in sealed_serial.query_many(hosts, timeout=TIMEOUT):
            got[host] = (result.outcome.value, result.serial, result.detail)
            threads = max(threads, threading.active_count())
        self.check(got)
        # This one, the blackhole's and the pool's.
        self.assertLessEqual(threads, 2 + sealed_serial.MOST_AT_ONCE)


if __name__ == "__main__":
    SERVICE = os.path.abspath(sys.argv.pop(1))
    COMMAND = os.path.abspath(sys.argv.pop(1))
    ts.enter_test_namespace()
    unittest.main()
