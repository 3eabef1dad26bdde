"""p50 latency of one requester while other requesters' connections are
held open (each asked once and stays), the service against the do-nothing
floor holding the same connections, in alternating rounds of one run.
Runs inside `unshare --mount --net`, as bench/run.py does.

usage: PYTHONPATH=tests held.py BUILD ROUNDS HELD... [--earlier BINARY]

Prints one line per server, held count and round, then the medians of the
ratios to the floor of the same round."""

import os
import subprocess
import sys

import zmq

import testsupport as ts

args = sys.argv[1:]
earlier = None
if "--earlier" in args:
    at = args.index("--earlier")
    earlier = os.path.abspath(args[at + 1])
    del args[at:at + 2]
build, rounds, helds = args[0], int(args[1]), [int(n) for n in args[2:]]
SERIAL = "0A1B2C3D4\n"


def p50(expect):
    out = subprocess.run([f"{build}/bench/loadclient", "--requests", "400", "--bits", "2048",
                          *(("--expect", SERIAL) if expect else ())],
                         capture_output=True, text=True).stdout
    figures = dict(kv.split("=") for kv in out.split())
    assert figures["failures"] == "0", out
    return float(figures["p50"])


def measure(command, expect, held):
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL)
    ts.wait_until_listening()
    context = zmq.Context()
    sockets = [ts.requester(context, 30000) for _ in range(held)]
    request = ts.spki(ts.key(2048))
    for s in sockets:
        s.send(request)
    for s in sockets:
        s.recv()
    figure = p50(expect)
    for s in sockets:
        s.close()
    context.term()
    process.kill()
    process.wait()
    return figure


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


ts.enter_test_namespace()
world = ts.World(f"{build}/sealed-seriald")
world.stick()
world.mount("/dev/sdz1", "media/KELDOMARE")
servers = [("floor", [f"{build}/bench/floorserver"], False),
           ("service", [f"{build}/sealed-seriald"], True)]
if earlier:
    servers.append(("earlier", [earlier], True))
ratios = {(name, held): [] for name, _, _ in servers[1:] for held in helds}
for r in range(rounds):
    for held in helds:
        figures = {}
        for name, command, expect in servers:
            figures[name] = measure(command, expect, held)
            print(f"round {r} held {held} {name} p50 {figures[name]:.3f}", flush=True)
        for name, _, _ in servers[1:]:
            ratios[(name, held)].append(figures[name] / figures["floor"])
for (name, held), values in ratios.items():
    print(f"{name} held {held}: p50 / floor median {median(values):.4f} "
          f"(rounds: {' '.join(f'{v:.4f}' for v in values)})")
