"""Runs the benchmarks and writes BENCHMARKS.md to standard output: each
figure beside its floor (the do-nothing floor server for latency and
throughput, measured in the same run; OpenSSL for sealing).  Runs inside
`unshare --mount --net`; see bench/run.sh.

usage: PYTHONPATH=tests:python SEALED_SERIAL_LIBRARY=BUILD/libsealedserial.so.1 \\
       [WATCH_HOUR_SECONDS=3600] run.py BUILD SOAK_REQUESTS [EARLIER_SERVICE_BINARY]

The Python module under python/ and the library it loads are one of the
ways of asking measured (bench/query.py).  With an earlier build of the
service, its ratios to the floor are measured in the same rounds, for a
before-and-after comparison; when its folder holds that build's
libsealedserial.so.1 too, the library is compared with it as well.
WATCH_HOUR_SECONDS is the length of the run of a change a second with
1,000 watchers held (bench/watchhour.py): an hour unless set."""

import datetime
import json
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import zmq
from cryptography.hazmat.primitives import serialization

import testsupport as ts
from curve import curve_rounds, curve_table, service_keys
from held import held_rounds, held_table
from hostilepeers import Peers, sources
from query import HEADING as QUERY_HEADING, query_rounds, query_table
from syscalls import syscall_rounds, syscall_table
from librarycost import HEADING as LIBRARY_COST_HEADING, library_cost_table, library_costs
from librarywatch import librarywatch_rounds, librarywatch_table
from watch import watch_rounds, watch_table
from watchhour import hour_table, watch_hour
from testsupport import resident_kib

build, soak = sys.argv[1], int(sys.argv[2])
binary = f"{build}/sealed-seriald"
earlier = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else None
earlier_library = (os.path.dirname(earlier) if earlier and os.path.exists(
    os.path.join(os.path.dirname(earlier), "libsealedserial.so.1")) else None)
ROUNDS = 5
QUERIES = 200
if "SEALED_SERIAL_LIBRARY" not in os.environ:
    sys.exit(__doc__)

SERIAL = "0A1B2C3D4\n"


def sh(*args, **kw):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kw).stdout


def fixture_stick():
    """The tests' fixture world: loopback up, files of this run on a private
    tmpfs (also for request_bench, through TMPDIR), the stick of serial
    "0A1 B2C 3D4" mounted at a tagged path, and the service's CURVE key
    pair in the world's /etc, read by every service started (the pair is
    returned)."""
    ts.enter_test_namespace()
    os.environ["TMPDIR"] = tempfile.gettempdir()
    world = ts.World(binary)
    world.stick()
    world.mount("/dev/sdz1", "media/KELDOMARE")
    return world, service_keys()


def load(*args, expect=True):
    """The load client's figures; it exits 1 when a request failed, which
    its `failures` figure reports."""
    out = subprocess.run([f"{build}/bench/loadclient",
                          *(("--expect", SERIAL) if expect else ()), *args],
                         capture_output=True, text=True).stdout
    return dict(kv.split("=") for kv in out.split())


def start(command):
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL)
    ts.wait_until_listening()
    return process


def stop(process):
    process.kill()
    process.wait()


# The exchange alone, with the service and with the floor server, in
# alternating rounds of this run: 1 requester for latency, 32 for
# throughput.  The ratio of each round is taken against the floor of the
# same round, and the median of the rounds is reported.
EXCHANGE = [("1 requester", ("--requests", "1000", "--bits", "2048")),
            ("32 requesters, 5 s", ("--requesters", "32", "--seconds", "5",
                                    "--bits", "2048"))]


def exchange(command, expect, *extra):
    server = start(command)
    figures = {name: load(*args, *extra, expect=expect) for name, args in EXCHANGE}
    stop(server)
    return figures


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def exchange_rounds():
    """Per server ("floor", "service", "earlier"): a list of one figures
    dict per round."""
    servers = [("floor", [f"{build}/bench/floorserver"], False),
               ("service", [binary], True)]
    if earlier:
        servers.append(("earlier", [earlier], True))
    rounds = {name: [] for name, _, _ in servers}
    for _ in range(ROUNDS):
        for name, command, expect in servers:
            rounds[name].append(exchange(command, expect))
    return rounds


ALLOWED_KEYS = 10000


def allowed_rounds():
    """The exchange with the allowed requesters' folder away and with
    ALLOWED_KEYS keys in it (the load client's among them), beside the
    floor, in alternating rounds."""
    private_key = ts.key(2048)
    keyfile = os.path.join(tempfile.gettempdir(), "requester.pem")
    with open(keyfile, "wb") as f:
        f.write(private_key.private_bytes(serialization.Encoding.PEM,
                                          serialization.PrivateFormat.PKCS8,
                                          serialization.NoEncryption()))
    ts.allow_many(ALLOWED_KEYS - 1)
    with open(os.path.join(ts.REQUESTERS, "requester.pem"), "wb") as f:
        f.write(ts.public_pem(private_key))
    away = ts.REQUESTERS + ".away"
    rounds = {"floor": [], "no folder": [], "keys": []}
    for _ in range(ROUNDS):
        rounds["floor"].append(exchange([f"{build}/bench/floorserver"], False))
        os.rename(ts.REQUESTERS, away)
        rounds["no folder"].append(exchange([binary], True, "--key", keyfile))
        os.rename(away, ts.REQUESTERS)
        rounds["keys"].append(exchange([binary], True, "--key", keyfile))
    shutil.rmtree(ts.REQUESTERS)
    return rounds


def oneshot_soak(requesters):
    """RSS of a fresh service before and after `soak` requests, each on a
    connection of its own, `requesters` at once; the figure after is taken
    once one more request has been answered after the load."""
    service = start([binary])
    load("--requests", "50", "--fresh", "1")
    before = resident_kib(service.pid)
    peak = before
    done = threading.Event()

    def sample():
        nonlocal peak
        while not done.wait(1):
            peak = max(peak, resident_kib(service.pid))

    sampler = threading.Thread(target=sample)
    sampler.start()
    r = load("--requesters", str(requesters), "--requests", str(soak),
             "--bits", "2048", "--fresh", "1")
    done.set()
    sampler.join()
    load("--requests", "1", "--fresh", "1")
    after = resident_kib(service.pid)
    stop(service)
    return r, before, peak, after


def micro():
    out = sh(f"{build}/bench/request_bench", "--benchmark_format=json",
             "--benchmark_min_time=0.5")
    per_us = {"ns": 1e-3, "us": 1, "ms": 1e3}
    return {b["name"]: b["real_time"] * per_us[b["time_unit"]]
            for b in json.loads(out)["benchmarks"]}  # microseconds


def machine():
    model = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo")
                  if l.startswith("model name")), platform.processor())
    return f"{model}, {os.cpu_count()} cores, {platform.system()} {platform.release()}"


# Peers that hold connections (tests/hostilepeers.py), each against a fresh
# service: memory per idle connection, and the most each attack made the
# service hold while a requester on another address kept asking.
ATTACK_SECONDS = 12


def settled(service):
    time.sleep(0.5)
    return resident_kib(service.pid)


def idle_connection_memory(command, count=200):
    """KiB per connection that finishes the handshake and says nothing;
    `count` stays under the most connections the service holds."""
    service = start(command)
    load("--requests", "20", "--fresh", "1")
    before = settled(service)
    socks = [ts.raw_connect() for _ in range(count)]
    opened = sum(ts.raw_handshake(sock) for sock in socks)
    time.sleep(1)
    held = resident_kib(service.pid)
    for sock in socks:
        sock.close()
    time.sleep(1)
    load("--requests", "1", "--fresh", "1")
    after = settled(service)
    stop(service)
    return (held - before) / opened, before, held, after


ATTACKS = [
    ("4000 idle connections from one address",
     lambda p: p.start(p.idle_connections, ["127.0.0.1"], 4000)),
    ("4000 idle connections from 200 addresses",
     lambda p: [p.start(p.idle_connections, sources(200)[i::2], 2000) for i in range(2)]),
    ("4000 half-finished handshakes from 50 addresses",
     lambda p: p.start(p.idle_connections, sources(50), 4000, False)),
    ("8 requests that never end (4000-byte and empty frames)",
     lambda p: [p.start(p.endless_frames, a, 4000 if i % 2 else 0)
                for i, a in enumerate(sources(8))]),
    ("one host asking on 100 connections without pause",
     lambda p: p.start(p.busy_host, 100)),
]


def under_attack(command, start_peers):
    """(idle KiB, peak KiB, after KiB, waits of a requester on 127.0.0.2 in
    ms, requests it made, peers' counts)."""
    service = start(command)
    load("--requests", "20", "--fresh", "1")
    idle = settled(service)
    peers = Peers()
    start_peers(peers)
    peak, waits, asked = idle, [], 0
    private_key = ts.key(2048)
    context = zmq.Context()
    deadline = time.monotonic() + ATTACK_SECONDS
    while time.monotonic() < deadline:
        sock = context.socket(zmq.REQ)
        sock.setsockopt(zmq.LINGER, 0)
        sock.setsockopt(zmq.RCVTIMEO, 10000)
        sock.connect("tcp://127.0.0.2:0;127.0.0.1:7902")
        began = time.monotonic()
        sock.send(ts.spki(private_key))
        asked += 1
        try:
            if ts.decrypt(private_key, sock.recv()) == SERIAL.encode():
                waits.append((time.monotonic() - began) * 1000)
        except (zmq.Again, ValueError):
            pass
        sock.close()
        peak = max(peak, resident_kib(service.pid))
        time.sleep(0.2)
        peak = max(peak, resident_kib(service.pid))
    peers.join()
    context.destroy(linger=0)
    after = resident_kib(service.pid)
    for _ in range(25):
        time.sleep(0.2)
        after = min(after, resident_kib(service.pid))
    stop(service)
    return idle, peak, after, waits, asked, peers.counts


world, curve_keys = fixture_stick()
times = micro()
rounds = exchange_rounds()
HELD = (0, 100, 250)
held_figures = held_rounds(build, binary, earlier, ROUNDS, HELD)
allowed = allowed_rounds()
curve = curve_rounds(build, binary, curve_keys, ROUNDS, earlier=earlier)
syscall_figures = syscall_rounds(build, binary, earlier)
query_figures = query_rounds(build, binary, QUERIES, ROUNDS, earlier_library)
library_cost = library_costs(build, earlier_library)
soaks = [(n, *oneshot_soak(n)) for n in (8, 32)]
ts.raise_descriptor_limit()
per_connection = [("service", idle_connection_memory([binary]))]
if earlier:
    per_connection.append(("earlier build", idle_connection_memory([earlier])))
# Requests that never end grow the earlier build by hundreds of MiB a
# second: it is not run under that attack.
attacks = [(name, "service", under_attack([binary], peers)) for name, peers in ATTACKS]
if earlier:
    attacks += [(name, "earlier build", under_attack([earlier], peers))
                for name, peers in ATTACKS if "never end" not in name]
WATCH_ROUNDS, WATCH_IDLE = 3, 60
watch_figures = watch_rounds(build, world, WATCH_ROUNDS, WATCH_IDLE)
LIBRARY_WATCH_EVENTS = 20
library_watch = librarywatch_rounds(world, LIBRARY_WATCH_EVENTS)
WATCH_HOUR = int(os.environ.get("WATCH_HOUR_SECONDS", "3600"))
hour_figures = watch_hour(build, world, WATCH_HOUR, min(300, max(1, WATCH_HOUR // 12)))
service = start([binary])
rss_start = resident_kib(service.pid)
runs = [
    ("1 requester, 2048-bit key", load("--requests", "1000", "--bits", "2048")),
    ("1 requester, 1024-bit key", load("--requests", "500", "--bits", "1024")),
    ("1 requester, 4096-bit key", load("--requests", "500", "--bits", "4096")),
    ("1 requester, no key (empty reply)", load("--requests", "500", "--bits", "0")),
    ("32 requesters, 2048-bit keys, 10 s", load("--requesters", "32", "--seconds", "10",
                                                "--bits", "2048")),
]
rss_load = resident_kib(service.pid)
soak_run = load("--requesters", "4", "--requests", str(soak // 10), "--bits", "2048")
rss_soak = resident_kib(service.pid)
stop(service)
world.close()

p = print
p("# Benchmarks\n")
p(f"Measured {datetime.date.today()} on {machine()}, by `bench/run.sh`.")
p("Each figure stands beside its floor: 10 ms for a reply's latency (the pause")
p("before every reply), 100 replies/s for throughput, OpenSSL for sealing.")
p("On a shared virtual machine the latencies move from run to run (here p50 by")
p("0.1-0.5 ms, p90 and p99 by several ms): compare runs made on one machine.\n")
p("## The service against the floor (same run)\n")
p("The floor is `bench/floorserver`: a REP server that receives, sleeps the same")
p("10 ms with the same timer slack and replies, doing nothing else.  Ratios are")
p("service ÷ floor: latency above 1 and throughput below 1 are the service's own cost.\n")
one, many = EXCHANGE[0][0], EXCHANGE[1][0]
measures = (("p50 latency", one, "p50"), ("p99 latency", one, "p99"),
            ("throughput", many, "rate"))
p(f"{ROUNDS} rounds, each of floor, service" + (", earlier build" if earlier else "") +
  "; each cell is the median over the rounds (absolute figures: ms, replies/s).\n")
header = "| measure | floor | service | service ÷ floor |"
if earlier:
    header += " earlier build | earlier ÷ floor | change |"
p(header)
p("|" + "---|" * (header.count("|") - 1))
for what, run, key in measures:
    def ratios(name):
        return [float(r[run][key]) / float(f[run][key])
                for r, f in zip(rounds[name], rounds["floor"])]
    cells = [f"{run}: {what}",
             f"{median(float(f[run][key]) for f in rounds['floor']):.3f}",
             f"{median(float(r[run][key]) for r in rounds['service']):.3f}",
             f"{median(ratios('service')):.4f}"]
    if earlier:
        cells += [f"{median(float(r[run][key]) for r in rounds['earlier']):.3f}",
                  f"{median(ratios('earlier')):.4f}",
                  f"{median(ratios('service')) - median(ratios('earlier')):+.4f}"]
    p("| " + " | ".join(cells) + " |")
p("\n## Holding connections (same run)\n")
p("One requester's latency while other requesters' connections stay open, each")
p("having asked once; the floor holds the same connections.  A request should cost")
p("the same however many are held.\n")
for line in held_table(held_figures, HELD, ROUNDS):
    p(line)
p("\n## Allowed requesters\n")
p(f"The same exchange, with `/etc/sealed-serial/requesters/` away and with {ALLOWED_KEYS}")
p("keys in it (the load client's among them), in alternating rounds with the floor;")
p("ratios to the floor of the same round, medians over the rounds.\n")
p("| measure | floor | no folder ÷ floor | " + f"{ALLOWED_KEYS} keys ÷ floor | change |")
p("|---|---|---|---|---|")
for what, run, key in measures:
    def allowed_ratios(name):
        return median(float(r[run][key]) / float(f[run][key])
                      for r, f in zip(allowed[name], allowed["floor"]))
    p(f"| {run}: {what} | {median(float(f[run][key]) for f in allowed['floor']):.3f} "
      f"| {allowed_ratios('no folder'):.4f} | {allowed_ratios('keys'):.4f} "
      f"| {allowed_ratios('keys') - allowed_ratios('no folder'):+.4f} |")
p("\n## The exchange under CURVE on 7903 (same run)\n")
for line in curve_table(curve, ROUNDS):
    p(line)
p("\n## System calls per request (same run)\n")
for line in syscall_table(syscall_figures):
    p(line)
p(f"\n{QUERY_HEADING}\n")
for line in query_table(query_figures, QUERIES, ROUNDS):
    p(line)
p(f"\n{LIBRARY_COST_HEADING}\n")
p("What one query of the C function costs its host (strace's count over the whole")
p("querybench run, less that of a run asking nothing; VmHWM as querybench reads it):\n")
for line in library_cost_table(*library_cost):
    p(line)
p("\n## Memory with one-shot requesters (a new connection for every request)\n")
p("| requesters at once | requests | seconds | RSS before KiB | peak KiB | after KiB | after − before KiB | failures |")
p("|---|---|---|---|---|---|---|---|")
for n, r, before, peak, after in soaks:
    p(f"| {n} | {r['replies']} | {r['seconds']} | {before} | {peak} | {after} | "
      f"{after - before} | {r['failures']} |")
p("\n## Peers that hold connections\n")
p("Memory per connection that finishes the handshake and says nothing (200 of them,")
p("under the most the service holds, within its 10 s grace time):\n")
p("| build | KiB per idle connection | RSS before KiB | with them KiB | after they closed KiB |")
p("|---|---|---|---|---|")
for name, (per, before, held, after) in per_connection:
    p(f"| {name} | {per:.1f} | {before} | {held} | {after} |")
p(f"\nEach attack for {ATTACK_SECONDS} s against a fresh service (`tests/hostilepeers.py`),")
p("while a requester on another address (127.0.0.2) asks every 0.2 s after its reply;")
p("RSS sampled around each of its requests, after: the lowest within 5 s of the peers leaving.\n")
p("| attack | build | RSS idle KiB | peak KiB | peak − idle KiB | after − idle KiB "
  "| requester answered | its median wait ms | its longest ms | peers |")
p("|---|---|---|---|---|---|---|---|---|---|")
for name, build_name, (idle, peak, after, waits, asked, counts) in attacks:
    waits = sorted(waits)
    p(f"| {name} | {build_name} | {idle} | {peak} | {peak - idle} | {after - idle} "
      f"| {len(waits)} of {asked} | {waits[len(waits) // 2] if waits else 0:.1f} "
      f"| {waits[-1] if waits else 0:.1f} | "
      + ", ".join(f"{k}: {v}" for k, v in counts.items()) + " |")
p("\n## Replies over loopback (load client against the running service)\n")
p("| run | replies/s | ÷ 100/s | p50 ms | p90 ms | p99 ms | max ms | p50 ÷ 10 ms |")
p("|---|---|---|---|---|---|---|---|")
for name, r in runs:
    p(f"| {name} | {float(r['rate']):.1f} | {float(r['rate']) / 100:.3f} | {r['p50']} "
      f"| {r['p90']} | {r['p99']} | {r['max']} | {float(r['p50']) / 10:.3f} |")
p("\n## Stages of one request (Google Benchmark, µs per operation)\n")
p("| stage | Crypto++ (service) | OpenSSL | ratio |")
p("|---|---|---|---|")
for bits in (1024, 2048, 4096, 8192, 16384):
    ours, floor = times[f"Sealing/{bits}"], times[f"OpenSSLSealing/{bits}"]
    p(f"| sealing, {bits}-bit key | {ours:.1f} | {floor:.1f} | {ours / floor:.2f} |")
path = times["RequestPath/2048"]
p(f"| whole request path without the pause, 2048-bit | {path:.1f} "
  f"| {times['OpenSSLSealing/2048']:.1f} (encryption alone) "
  f"| {path / times['OpenSSLSealing/2048']:.2f} |")
p(f"| key decoding and sealing, 2048-bit | {times['KeyDecoding/2048'] + times['Sealing/2048']:.1f} "
  f"| {times['OpenSSLDecodeAndSeal/2048']:.1f} (d2i_PUBKEY and encryption) "
  f"| {(times['KeyDecoding/2048'] + times['Sealing/2048']) / times['OpenSSLDecodeAndSeal/2048']:.2f} |")
p("\n| stage | µs |")
p("|---|---|")
for bits in (1024, 2048, 4096, 8192, 16384):
    p(f"| key decoding, {bits}-bit | {times[f'KeyDecoding/{bits}']:.1f} |")
for n in (20, 1000, 10000):
    p(f"| lookup over a {n}-entry mount table | {times[f'Lookup/{n}']:.1f} |")
p(f"| random generator set-up | {times['GeneratorSetUp']:.1f} |")
p(f"| sealing under the costliest key served: 3072-bit modulus and exponent | "
  f"{times['SealingCostliestKey/3072']:.1f} |")
p(f"| sealing under the costliest key served: 16384-bit modulus, 64-bit exponent | "
  f"{times['SealingCostliestKey/16384']:.1f} |")
p("\nThe disk of a mount source beside N device-mapper devices (µs; ratio to "
  "the plain partition over the same tree):\n")
p("| N | /dev/sdb1 | /dev/mapper/NAME | /dev/dm-N | /dev/mapper name unknown |")
p("|---|---|---|---|---|")
for n in (1, 100, 1000, 10000):
    plain = times[f"MappedSourceDisk/{n}/0"]
    cells = [f"{times[f'MappedSourceDisk/{n}/{kind}']:.1f} "
             f"({times[f'MappedSourceDisk/{n}/{kind}'] / plain:.0f}×)" for kind in (1, 2, 3)]
    p(f"| {n} | {plain:.1f} | " + " | ".join(cells) + " |")
p("\n## Watchers\n")
p("A watch waits for the answer to change: from an umount to the reply, beside")
p("the floor server's reply (the same 10 ms pause a change is told after); the")
p("service's CPU idle and a query's latency with watchers held, beside none.\n")
for line in watch_table(watch_figures, WATCH_ROUNDS, WATCH_IDLE):
    p(line)
p("\nResident memory over a run of a change a second (`bench/watchhour.py`), each")
p("watcher's reply checked, beside the floor of the RSS right after they were held:\n")
for line in hour_table(hour_figures):
    p(line)
p("\n## The library's watch (same run)\n")
p("From an umount to the result of `sealed_serial.watch` (the Python module over")
p("`sealed_serial_watch`), beside the same umount to a bare pyzmq watcher's reply:\n")
for line in librarywatch_table(*library_watch):
    p(line)
p("\n## Memory\n")
p(f"Resident memory of the service: {rss_start} KiB at start, {rss_load} KiB after "
  f"the runs above, {rss_soak} KiB after {soak_run['replies']} more requests "
  f"on reused connections ({soak_run['seconds']} s, 4 requesters, "
  f"{soak_run['failures']} failures).")
