"""p50 latency of one requester while other requesters' connections are
held open (each asked once and stays), the service against the do-nothing
floor holding the same connections, in alternating rounds of one run: the
cost of holding connections, as ratios to the floor.  bench/run.py prints
its table; run alone, inside `unshare --mount --net` as bench/run.py is:

usage: PYTHONPATH=tests held.py BUILD ROUNDS HELD... [--earlier BINARY]"""

import os
import subprocess
import sys

import zmq

import testsupport as ts

SERIAL = "0A1B2C3D4\n"
REQUESTS = 400


def p50(build, expect):
    out = subprocess.run([f"{build}/bench/loadclient", "--requests", str(REQUESTS),
                          "--bits", "2048", *(("--expect", SERIAL) if expect else ())],
                         capture_output=True, text=True).stdout
    figures = dict(kv.split("=") for kv in out.split())
    assert figures["failures"] == "0", out
    return float(figures["p50"])


def p50_holding(build, command, expect, held):
    """p50 of one requester against a fresh `command` that holds `held`
    other connections, each of which has asked once."""
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL)
    ts.wait_until_listening()
    context = zmq.Context()
    sockets = [ts.requester(context, 30000) for _ in range(held)]
    request = ts.spki(ts.key(2048))
    for s in sockets:
        s.send(request)
    for s in sockets:
        s.recv()
    figure = p50(build, expect)
    for s in sockets:
        s.close()
    context.term()
    process.kill()
    process.wait()
    return figure


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def held_rounds(build, binary, earlier, rounds, helds, log=None):
    """Per (server, held): the p50 of each round, floor first in each."""
    servers = [("floor", [f"{build}/bench/floorserver"], False), ("service", [binary], True)]
    if earlier:
        servers.append(("earlier", [earlier], True))
    figures = {(name, held): [] for name, _, _ in servers for held in helds}
    for r in range(rounds):
        for held in helds:
            for name, command, expect in servers:
                figure = p50_holding(build, command, expect, held)
                figures[(name, held)].append(figure)
                if log:
                    log(f"round {r} held {held} {name} p50 {figure:.3f}")
    return figures


def held_table(figures, helds, rounds):
    """The table's lines: per held count, the medians and the median ratio
    to the floor of the same round."""
    names = sorted({name for name, _ in figures if name != "floor"},
                   key=["service", "earlier"].index)
    lines = [f"{rounds} rounds, each of floor, " + ", ".join(names) +
             f" for every count held; p50 of {REQUESTS} requests by one requester (ms);"
             " ratios are the median of each round's ratio to its floor.\n"]
    header = "| connections held | floor p50 | " + " | ".join(
        f"{n} p50 | {n} ÷ floor" for n in names) + " |"
    lines += [header, "|" + "---|" * (header.count("|") - 1)]
    for held in helds:
        floor = figures[("floor", held)]
        cells = [str(held), f"{median(floor):.3f}"]
        for name in names:
            mine = figures[(name, held)]
            cells += [f"{median(mine):.3f}",
                      f"{median([m / f for m, f in zip(mine, floor)]):.4f}"]
        lines.append("| " + " | ".join(cells) + " |")
    return lines


if __name__ == "__main__":
    args = sys.argv[1:]
    earlier = None
    if "--earlier" in args:
        at = args.index("--earlier")
        earlier = os.path.abspath(args[at + 1])
        del args[at:at + 2]
    build, rounds, helds = args[0], int(args[1]), [int(n) for n in args[2:]]
    ts.enter_test_namespace()
    world = ts.World(f"{build}/sealed-seriald")
    world.stick()
    world.mount("/dev/sdz1", "media/KELDOMARE")
    figures = held_rounds(build, f"{build}/sealed-seriald", earlier, rounds, helds,
                          log=lambda line: print(line, flush=True))
    print("\n".join(held_table(figures, helds, rounds)))
