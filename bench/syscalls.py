"""System calls per request: strace's count of each call a server makes
(all its threads) while the load client asks it 300 times over one
connection, the do-nothing floor server beside the service (and an earlier
build of it when given).  strace attaches after a warm-up of 20 requests,
so that start-up is not counted.  In the fixture world the lookup finds the
tagged stick, so the service's figures include the lookup's own calls.
bench/run.py prints its table; run alone, inside `unshare --mount --net` as
bench/run.py is:

usage: PYTHONPATH=tests syscalls.py BUILD [EARLIER_SERVICE_BINARY]"""

import os
import signal
import subprocess
import sys
import tempfile
import time

import testsupport as ts

SERIAL = "0A1B2C3D4\n"
WARM_UP, REQUESTS = 20, 300
# The calls given a row of their own when a server makes them, beside the
# biggest others.
NAMED = ("poll", "getpid", "read", "write", "epoll_wait", "openat", "close",
         "getsockopt", "ioctl", "clock_nanosleep")
ROWS = 16


def load(build, requests, expect):
    """Runs the load client; every request must have been answered."""
    out = subprocess.run([f"{build}/bench/loadclient", "--requests", str(requests),
                          "--bits", "2048", *(("--expect", SERIAL) if expect else ())],
                         capture_output=True, text=True).stdout
    figures = dict(kv.split("=") for kv in out.split())
    assert figures["failures"] == "0", out
    return figures


def summary_counts(text):
    """{syscall: calls} of strace -c's summary table, with "total"."""
    counts = {}
    for line in text.splitlines():
        fields = line.split()
        if len(fields) < 5 or not fields[3].isdigit():
            continue  # the header, the rules and anything strace adds
        counts[fields[-1]] = int(fields[3])
    return counts


def counted(build, command, expect):
    """{syscall: calls per request, "total": all calls per request} of a
    fresh `command` asked REQUESTS times, after the warm-up."""
    server = subprocess.Popen(command, stdout=subprocess.DEVNULL)
    out = os.path.join(tempfile.gettempdir(), "strace-summary")
    strace = None
    try:
        if not ts.wait_until_listening():
            raise RuntimeError(f"{command[0]} does not listen")
        load(build, WARM_UP, expect)
        strace = subprocess.Popen(["strace", "-f", "-c", "-o", out, "-p", str(server.pid)],
                                  stderr=subprocess.DEVNULL)
        time.sleep(1)  # strace attaches to every thread meanwhile
        load(build, REQUESTS, expect)
        strace.send_signal(signal.SIGINT)
        strace.wait(30)
    finally:
        if strace and strace.poll() is None:
            strace.kill()
            strace.wait()
        server.kill()
        server.wait()
    with open(out) as f:
        counts = summary_counts(f.read())
    if "total" not in counts:
        raise RuntimeError(f"strace counted nothing of {command[0]}")
    return {name: calls / REQUESTS for name, calls in counts.items()}


def syscall_rounds(build, binary, earlier=None):
    """{server: per-request counts} for "floor", "service" and, with an
    earlier binary, "earlier"."""
    servers = [("floor", [f"{build}/bench/floorserver"], False), ("service", [binary], True)]
    if earlier:
        servers.append(("earlier", [earlier], True))
    return {name: counted(build, command, expect) for name, command, expect in servers}


def syscall_table(figures):
    """The table's lines: the total per request, then a row per call,
    the named ones and the biggest others, biggest first."""
    names = [n for n in ("floor", "service", "earlier") if n in figures]
    titles = {"floor": "floor", "service": "service", "earlier": "earlier build"}
    calls = {c for f in figures.values() for c in f if c != "total"}
    biggest = sorted(calls, key=lambda c: -max(f.get(c, 0) for f in figures.values()))
    shown = [c for i, c in enumerate(biggest) if c in NAMED or i < ROWS]
    lines = ["strace's count (`strace -f -c`, every thread) of the system calls each",
             f"server made while one requester asked it {REQUESTS} times over one "
             "connection with a",
             f"2048-bit key, strace attached after {WARM_UP} requests of warm-up; "
             "calls per request.",
             "The lookup finds the fixture stick on every request, so the service's "
             "figures",
             "include the lookup's own calls (mount table, /sys, /dev/urandom); the floor",
             "only receives, sleeps and replies.\n"]
    header = "| system call | " + " | ".join(titles[n] for n in names) + \
        " | service − floor |" + (" change from earlier |" if "earlier" in names else "")
    lines += [header, "|" + "---|" * (header.count("|") - 1)]
    for call in ["total"] + shown:
        values = [figures[n].get(call, 0.0) for n in names]
        cells = [f"**{call}**" if call == "total" else call, *(f"{v:.2f}" for v in values),
                 f"{figures['service'].get(call, 0.0) - figures['floor'].get(call, 0.0):+.2f}"]
        if "earlier" in names:
            cells.append(f"{figures['service'].get(call, 0.0) - figures['earlier'].get(call, 0.0):+.2f}")
        lines.append("| " + " | ".join(cells) + " |")
    return lines


if __name__ == "__main__":
    build = sys.argv[1]
    earlier = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else None
    ts.enter_test_namespace()
    world = ts.World(f"{build}/sealed-seriald")
    world.stick()
    world.mount("/dev/sdz1", "media/KELDOMARE")
    try:
        figures = syscall_rounds(build, f"{build}/sealed-seriald", earlier)
    finally:
        world.close()
    print("\n".join(syscall_table(figures)))
