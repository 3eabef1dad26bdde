"""Watchers, measured in one run against floors of the same run:

- from an event (an umount in this namespace) to the watcher's reply: p50
  for 1 watcher, and for the last of 1,000 (50 source addresses), beside
  the floor server's reply p50 (the same 10 ms pause, doing nothing else);
- the service's CPU (utime + stime) over an idle spell with 1,000
  watchers held, beside the same service idle with none;
- the same CPU over as long beside 100 pollers (the load client, a process
  of its own: 100 requesters each asking once a second on its own
  connection, spread over the second, 2048-bit keys, every reply checked),
  with 1,000 watchers held and with none: the watchers' cost is the
  difference;
- a query's p50 with 1,000 watchers held, against none held.

bench/run.py prints its table; run alone, inside `unshare --mount --net` as
bench/run.py is, on a build with the load client (the bench preset):

usage: PYTHONPATH=tests watch.py BUILD [ROUNDS [IDLE_SECONDS]]
(3 rounds and 60 s by default, as bench/run.py runs it)"""

import ctypes
import os
import subprocess
import sys
import tempfile
import time

import zmq
from cryptography.hazmat.primitives.asymmetric import rsa

import testsupport as ts

SERIAL = "0A1B2C3D4\n"
WATCHERS = 1000
POLLERS = 100
ADDRESSES = [f"127.0.0.{10 + i}" for i in range(50)]
libc = ctypes.CDLL(None, use_errno=True)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Watchers:
    """`count` DEALER watchers, each address's with a key of its own, each
    told its first answer and watching again.  A watcher is [socket, key,
    token last heard, index of its address]."""

    def __init__(self, count, keys):
        self.context = zmq.Context()
        self.context.set(zmq.MAX_SOCKETS, 4 * count + 64)
        self.watchers = []
        for start in range(0, count, 100):
            batch = []
            for i in range(start, min(start + 100, count)):
                a = i % len(ADDRESSES)
                batch.append([self.connected(a), keys[a], b"", a])
            for w in batch:
                self.send(w)
            for w in batch:
                self.receive(w)
                self.send(w)
            self.watchers += batch
        self.poller = zmq.Poller()
        for w in self.watchers:
            self.poller.register(w[0], zmq.POLLIN)

    def connected(self, a):
        """A DEALER socket from the address ADDRESSES[a] to the service."""
        sock = self.context.socket(zmq.DEALER)
        sock.setsockopt(zmq.LINGER, 0)
        sock.connect(f"tcp://{ADDRESSES[a]}:0;127.0.0.1:7902")
        return sock

    def renew(self, w):
        """Watcher `w` on a new connection from its address, told the
        answer of now (its first watch, with no token) and watching again."""
        self.poller.unregister(w[0])
        w[0].close()
        w[0], w[2] = self.connected(w[3]), b""
        self.send(w)
        self.receive(w)
        self.send(w)
        self.poller.register(w[0], zmq.POLLIN)

    def send(self, w):
        w[0].send_multipart([b"", b"watch", ts.spki(w[1]), w[2], b"600000"])

    def receive(self, w):
        if not w[0].poll(20000):
            raise RuntimeError("a watcher was not answered")
        frames = w[0].recv_multipart()
        w[2] = frames[2]
        return ts.decrypt(w[1], frames[1]).decode()

    def told_by(self, began):
        """Waits for every watcher's reply; the seconds from `began` to the
        last, after which each watches again."""
        pending = {w[0]: w for w in self.watchers}
        last = began
        while pending:
            ready = self.poller.poll(10000)
            if not ready:
                raise RuntimeError(f"{len(pending)} watchers not told")
            now = time.monotonic()
            for sock, _ in ready:
                w = pending.pop(sock, None)
                if w:
                    self.receive(w)
                    last = now
        for w in self.watchers:
            self.send(w)
        return last - began

    def close(self):
        self.context.destroy(linger=0)


def toggle(point):
    """Unmounts the stick's tagged mount and mounts it again, each one
    system call; the time just before the umount."""
    began = time.monotonic()
    if libc.umount2(point.encode(), 0) != 0:
        raise OSError(ctypes.get_errno(), "umount")
    return began


def remount(point):
    if libc.mount(b"/dev/sdz1", point.encode(), b"tmpfs", 0, None) != 0:
        raise OSError(ctypes.get_errno(), "mount")


def progress(text):
    print(text, file=sys.stderr, flush=True)


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def loadclient_p50(build, expect=True):
    out = subprocess.run([f"{build}/bench/loadclient", "--requests", "400", "--bits", "2048",
                          *(("--expect", SERIAL) if expect else ())],
                         capture_output=True, text=True).stdout
    figures = dict(kv.split("=") for kv in out.split())
    assert figures["failures"] == "0", out
    return float(figures["p50"])


def polled_cpu(build, pid, seconds):
    """The service's CPU (% of a core) over `seconds` while POLLERS
    requesters each ask once a second, measured from a second after their
    first requests; beside it the pollers' reply p50 (ms) and replies a
    second.  Every reply must be the serial; a late one costs its poller
    a turn, as it would a program that polls."""
    pollers = subprocess.Popen([f"{build}/bench/loadclient", "--requesters", str(POLLERS),
                                "--interval", "1", "--seconds", str(seconds + 2),
                                "--bits", "2048", "--expect", SERIAL],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if pollers.stderr.readline() != "asking\n":
        raise RuntimeError("the pollers did not start: " + pollers.communicate()[1])
    time.sleep(1)
    before = cpu_seconds(pid)
    time.sleep(seconds)
    cpu = 100 * (cpu_seconds(pid) - before) / seconds
    out, err = pollers.communicate()
    figures = dict(kv.split("=") for kv in out.split())
    if figures["failures"] != "0":
        raise RuntimeError(f"a poller was not answered its serial: {out}{err}")
    return cpu, float(figures["p50"]), float(figures["rate"])


def event_latencies(watchers, point, rounds):
    """Per round, the seconds from the umount to the last watcher's reply
    (the mount again, and its replies, between rounds)."""
    figures = []
    for _ in range(rounds):
        began = toggle(point)
        figures.append(watchers.told_by(began))
        remount(point)
        watchers.told_by(time.monotonic())
        time.sleep(0.2)
    return figures


def watch_rounds(build, world, rounds=3, idle_seconds=60):
    """The figures of one run over `world` (the fixture world, its tagged
    mount the last of its mounts, no service running), each a list over
    the rounds (ms, or % of a core): the floor's reply p50; event to reply
    for 1 and for 1,000 watchers; CPU idle with none and with 1,000; query
    p50 with none and with 1,000."""
    ts.raise_descriptor_limit()
    point = world.mounts[-1]
    keys = [rsa.generate_private_key(public_exponent=65537, key_size=2048)
            for _ in ADDRESSES]
    figures = {k: [] for k in ("floor", "one", "thousand", "cpu none", "cpu thousand",
                               "query none", "query thousand", "cpu polled", "cpu polled thousand",
                               "poll p50", "poll p50 thousand", "poll rate",
                               "poll rate thousand")}
    for _ in range(rounds):
        floor = subprocess.Popen([f"{build}/bench/floorserver"], stdout=subprocess.DEVNULL)
        ts.wait_until_listening()
        figures["floor"].append(loadclient_p50(build, expect=False))
        floor.kill()
        floor.wait()
        service = world.start(memcheck=False)
        time.sleep(0.5)
        figures["query none"].append(loadclient_p50(build))
        before = cpu_seconds(service.pid)
        time.sleep(idle_seconds)
        figures["cpu none"].append(100 * (cpu_seconds(service.pid) - before) / idle_seconds)
        progress("idle with none measured")
        cpu, poll, rate = polled_cpu(build, service.pid, idle_seconds)
        figures["cpu polled"].append(cpu)
        figures["poll p50"].append(poll)
        figures["poll rate"].append(rate)
        progress(f"{POLLERS} pollers with no watcher measured")
        one = Watchers(1, keys)
        figures["one"] += [1000 * s for s in event_latencies(one, point, 5)]
        one.close()
        progress("1 watcher measured")
        many = Watchers(WATCHERS, keys)
        progress(f"{WATCHERS} watchers held")
        time.sleep(1)
        before = cpu_seconds(service.pid)
        time.sleep(idle_seconds)
        figures["cpu thousand"].append(100 * (cpu_seconds(service.pid) - before) / idle_seconds)
        figures["query thousand"].append(loadclient_p50(build))
        cpu, poll, rate = polled_cpu(build, service.pid, idle_seconds)
        figures["cpu polled thousand"].append(cpu)
        figures["poll p50 thousand"].append(poll)
        figures["poll rate thousand"].append(rate)
        progress(f"{POLLERS} pollers beside {WATCHERS} watchers measured")
        figures["thousand"] += [1000 * s for s in event_latencies(many, point, 2)]
        figures.setdefault("resident", []).append(ts.resident_kib(service.pid))
        many.close()
        service.terminate()
        service.wait()
        world.service = None
    return figures


def tagged_world(build):
    """This namespace set up for a run of its own, and the fixture world
    over `build`'s service: the tagged stick mounted last, no service yet."""
    ts.enter_test_namespace()
    os.environ["TMPDIR"] = tempfile.gettempdir()
    world = ts.World(f"{build}/sealed-seriald")
    world.stick()
    world.mount("/dev/sdz1", "media/KELDOMARE")
    return world


def watch_table(figures, rounds, idle_seconds):
    m = {k: median(v) for k, v in figures.items()}
    yield (f"{rounds} rounds, each of the floor server, then the service with no watcher, "
           f"1 watcher and {WATCHERS} watchers from {len(ADDRESSES)} addresses (2048-bit keys); "
           f"CPU over {idle_seconds} s idle, and over {idle_seconds} s beside {POLLERS} pollers "
           f"(2048-bit keys, every reply checked); medians over the rounds.\n")
    yield "| measure | floor | service | service ÷ floor |"
    yield "|---|---|---|---|"
    yield (f"| umount → reply, 1 watcher (p50, ms) | {m['floor']:.3f} (reply p50) "
           f"| {m['one']:.3f} | {m['one'] / m['floor']:.4f} |")
    yield (f"| umount → the last of {WATCHERS} replies (p50, ms) | {m['floor']:.3f} (reply p50) "
           f"| {m['thousand']:.3f} | {m['thousand'] / m['floor']:.4f} |")
    yield (f"| CPU idle, % of a core | {m['cpu none']:.3f} (no watcher) "
           f"| {m['cpu thousand']:.3f} ({WATCHERS} watchers) "
           f"| +{m['cpu thousand'] - m['cpu none']:.3f} points |")
    yield (f"| CPU beside {POLLERS} pollers (each asking once a second), % of a core "
           f"| {m['cpu polled']:.3f} ({POLLERS} pollers) "
           f"| {m['cpu polled thousand']:.3f} ({POLLERS} pollers, {WATCHERS} watchers) "
           f"| +{m['cpu polled thousand'] - m['cpu polled']:.3f} points |")
    yield (f"| the {POLLERS} pollers' reply p50 (ms) "
           f"| {m['poll p50']:.3f} (no watcher; {m['poll rate']:.1f} replies/s) "
           f"| {m['poll p50 thousand']:.3f} ({WATCHERS} watchers; "
           f"{m['poll rate thousand']:.1f} replies/s) "
           f"| {m['poll p50 thousand'] / m['poll p50']:.4f} |")
    yield (f"| query p50 (ms) | {m['query none']:.3f} (no watcher) "
           f"| {m['query thousand']:.3f} ({WATCHERS} watchers) "
           f"| {m['query thousand'] / m['query none']:.4f} |")
    yield (f"\nResident memory with {WATCHERS} watchers held: {m['resident']} KiB.")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    idle = int(sys.argv[3]) if len(sys.argv) > 3 else 60
    world = tagged_world(build)
    figures = watch_rounds(build, world, rounds, idle)
    world.close()
    for line in watch_table(figures, rounds, idle):
        print(line)
