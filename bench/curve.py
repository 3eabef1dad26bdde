"""The exchange under CURVE on port 7903: the service's 7903 beside the
do-nothing CURVE floor server (bench/floorserver --curve-secret), and the
cost of a connection's handshake: one request per fresh connection under
CURVE and under null security, each against its own floor, in alternating
rounds of one run; with an earlier build of the service, it too on 7903
in the same rounds.  bench/run.py prints its table; run alone, inside
`unshare --mount --net` as bench/run.py is:

usage: PYTHONPATH=tests curve.py BUILD ROUNDS [EARLIER_SERVICE_BINARY]"""

import os
import subprocess
import sys

import zmq

import testsupport as ts

SERIAL = "0A1B2C3D4\n"
SERVICE_KEY = ts.ETC_FOLDER + "/service.key"

# (name, loadclient arguments): latency, throughput, and one request per
# fresh connection, where every request pays for a handshake.
LATENCY, THROUGHPUT, FRESH = "1 requester", "32 requesters, 5 s", "fresh connections"
RUNS = {LATENCY: ("--requests", "1000", "--bits", "2048"),
        THROUGHPUT: ("--requesters", "32", "--seconds", "5", "--bits", "2048"),
        FRESH: ("--requests", "500", "--bits", "2048", "--fresh", "1")}


def service_keys():
    """A key pair for this run, written where the service reads its own
    (in the world's /etc): the secret as service.key, the public beside it
    as service.key.pub.  Returns (public, secret) as Z85 text."""
    public, secret = (k.decode() for k in zmq.curve_keypair())
    os.makedirs(ts.ETC_FOLDER, exist_ok=True)
    for path, key, mode in ((SERVICE_KEY, secret, 0o600),
                            (SERVICE_KEY + ".pub", public, 0o644)):
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode), "w") as f:
            f.write(key + "\n")
    return public, secret


def load(build, args, expect, endpoint, public=None):
    """The load client's figures; every request must have been answered."""
    command = [f"{build}/bench/loadclient", "--endpoint", endpoint, *args,
               *(("--expect", SERIAL) if expect else ()),
               *(("--service-key", public) if public else ())]
    out = subprocess.run(command, capture_output=True, text=True).stdout
    figures = dict(kv.split("=") for kv in out.split())
    assert figures["failures"] == "0", out
    return figures


def measured(build, command, port, runs, expect, public=None):
    """{run: figures} of a fresh `command` asked on `port`."""
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL)
    try:
        if not ts.wait_until_listening(port):
            raise RuntimeError(f"{command[0]} does not listen on port {port}")
        endpoint = f"tcp://127.0.0.1:{port}"
        return {run: load(build, RUNS[run], expect, endpoint, public) for run in runs}
    finally:
        process.kill()
        process.wait()


def curve_rounds(build, binary, keys, rounds, expect=True, log=None, earlier=None):
    """Per server: a list of one {run: figures} per round.  `keys` is the
    (public, secret) pair of service_keys(), which the service (and the
    `earlier` binary, when given) reads and the CURVE floor is given."""
    public, secret = keys
    floor = f"{build}/bench/floorserver"
    servers = [
        ("null floor", [floor], 7902, (FRESH,), False, None),
        ("null service", [binary], 7902, (FRESH,), expect, None),
        ("CURVE floor", [floor, "--curve-secret", secret, "tcp://*:7903"], 7903,
         tuple(RUNS), False, public),
        ("CURVE service", [binary], 7903, tuple(RUNS), expect, public),
    ]
    if earlier:
        servers.append(("CURVE earlier", [earlier], 7903, tuple(RUNS), expect, public))
    figures = {name: [] for name, *_ in servers}
    for r in range(rounds):
        for name, command, port, runs, wanted, key in servers:
            figures[name].append(measured(build, command, port, runs, wanted, key))
            if log:
                log(f"round {r} {name}: {figures[name][-1]}")
    return figures


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def curve_table(figures, rounds):
    """The table's lines: medians over the rounds, ratios the median of
    each round's ratio to its floor, differences likewise."""
    def values(name, run, key):
        return [float(f[run][key]) for f in figures[name]]

    def ratio(name, floor, run, key):
        return median([m / f for m, f in zip(values(name, run, key),
                                             values(floor, run, key))])

    earlier = "CURVE earlier" in figures
    header = "| measure | CURVE floor | service on 7903 | service ÷ CURVE floor |"
    if earlier:
        header += " earlier build on 7903 | earlier ÷ CURVE floor | change |"
    lines = [f"{rounds} rounds, each of the null floor, the service on 7902, the CURVE",
             "floor (`bench/floorserver --curve-secret`, on 7903) and the service on 7903,",
             *(["then the earlier build on 7903,"] if earlier else []),
             "the load client asking with `--service-key` under CURVE; each cell is the",
             "median over the rounds (ms, replies/s), each ratio the median of the rounds'",
             "ratios to the floor of the same round.\n",
             header, "|" + "---|" * (header.count("|") - 1)]
    for what, run, key in (("p50 latency", LATENCY, "p50"),
                           ("throughput", THROUGHPUT, "rate"),
                           ("p50 latency", FRESH, "p50")):
        service = ratio("CURVE service", "CURVE floor", run, key)
        cells = [f"{run}: {what}", f"{median(values('CURVE floor', run, key)):.3f}",
                 f"{median(values('CURVE service', run, key)):.3f}", f"{service:.4f}"]
        if earlier:
            before = ratio("CURVE earlier", "CURVE floor", run, key)
            cells += [f"{median(values('CURVE earlier', run, key)):.3f}",
                      f"{before:.4f}", f"{service - before:+.4f}"]
        lines.append("| " + " | ".join(cells) + " |")
    lines += ["\nWhat a connection's handshake adds: one request per fresh connection "
              f"({RUNS[FRESH][1]} requests, one requester), p50 in ms; the CURVE "
              "row less the null row is the CURVE handshake's own cost.\n",
              "| mechanism | floor | service | service ÷ floor |",
              "|---|---|---|---|"]
    for mechanism, floor, service in (("null (7902)", "null floor", "null service"),
                                      ("CURVE (7903)", "CURVE floor", "CURVE service")):
        lines.append(f"| {mechanism} | {median(values(floor, FRESH, 'p50')):.3f} "
                     f"| {median(values(service, FRESH, 'p50')):.3f} "
                     f"| {ratio(service, floor, FRESH, 'p50'):.4f} |")

    def added(null, curve):
        return median([c - n for c, n in zip(values(curve, FRESH, "p50"),
                                              values(null, FRESH, "p50"))])

    lines.append(f"| CURVE − null | {added('null floor', 'CURVE floor'):+.3f} "
                 f"| {added('null service', 'CURVE service'):+.3f} | |")
    return lines


if __name__ == "__main__":
    build, rounds = sys.argv[1], int(sys.argv[2])
    earlier = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else None
    ts.enter_test_namespace()
    world = ts.World(f"{build}/sealed-seriald")
    world.stick()
    world.mount("/dev/sdz1", "media/KELDOMARE")
    figures = curve_rounds(build, f"{build}/sealed-seriald", service_keys(), rounds,
                           log=lambda line: print(line, flush=True), earlier=earlier)
    print("\n".join(curve_table(figures, rounds)))
    world.close()
