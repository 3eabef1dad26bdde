"""The cost of one query through each way programs ask: the C function
(bench/querybench), the Python module and the command, against the floor
of the same run: the same exchange made by a bare python3-zmq REQ socket
with the request made beforehand, which neither decrypts nor makes a
context of its own.  The service is the real one over the fixture stick,
each query asked with the same 2048-bit key, one after another; rounds
alternate the ways, and the median of each way's medians is reported.
bench/run.py prints its table; run alone, inside `unshare --mount --net`
(root) as bench/run.py is:

With EARLIER_LIBRARY_DIR (a folder holding an earlier build's
libsealedserial.so.1), the C function is also measured through that
library, the same querybench loading it.

usage: PYTHONPATH=tests:python SEALED_SERIAL_LIBRARY=BUILD/libsealedserial.so.1 \\
       query.py BUILD QUERIES ROUNDS [EARLIER_LIBRARY_DIR]"""

import os
import statistics
import subprocess
import sys
import tempfile
import time

import zmq
from cryptography.hazmat.primitives import serialization

import testsupport as ts

ENDPOINT = "tcp://127.0.0.1:7902"
HEADING = "## One query through each way of asking (same run)"
FLOOR = "floor (bare REQ socket)"


def median_ms(samples):
    return statistics.median(samples)


def floor(request, queries):
    context = zmq.Context()
    samples = []
    for _ in range(queries):
        began = time.monotonic()
        sock = context.socket(zmq.REQ)
        sock.setsockopt(zmq.LINGER, 0)
        sock.connect(ENDPOINT)
        sock.send(request)
        sock.recv()
        sock.close()
        samples.append((time.monotonic() - began) * 1000)
    context.term()
    return median_ms(samples)


def c_function(build, keyfile, queries, library_dir=None):
    env = dict(os.environ, LD_LIBRARY_PATH=library_dir) if library_dir else None
    out = subprocess.run([f"{build}/bench/querybench", ENDPOINT, keyfile, str(queries)],
                         check=True, capture_output=True, text=True, env=env).stdout
    return median_ms([float(line) for line in out.split()])


def python_module(key, queries):
    import sealed_serial
    samples = []
    for _ in range(queries):
        began = time.monotonic()
        result = sealed_serial.query(ENDPOINT, private_key=key)
        samples.append((time.monotonic() - began) * 1000)
        assert result.outcome is sealed_serial.Outcome.SERIAL, result
    return median_ms(samples)


def command(build, keyfile, queries):
    samples = []
    for _ in range(queries):
        began = time.monotonic()
        subprocess.run([f"{build}/sealed-serial", "--key", keyfile], check=True,
                       stdout=subprocess.DEVNULL)
        samples.append((time.monotonic() - began) * 1000)
    return median_ms(samples)


def query_rounds(build, binary, queries, rounds, earlier_library_dir=None):
    """{way: the median ms of each round} of a fresh service `binary`,
    started in the fixture world already made; the Python module is
    imported from PYTHONPATH and loads SEALED_SERIAL_LIBRARY."""
    private_key = ts.key(2048)
    key = private_key.private_bytes(serialization.Encoding.PEM,
                                    serialization.PrivateFormat.PKCS8,
                                    serialization.NoEncryption())
    keyfile = os.path.join(tempfile.gettempdir(), "requester.pem")
    with open(keyfile, "wb") as f:
        f.write(key)
    request = ts.spki(private_key)
    ways = {FLOOR: lambda: floor(request, queries),
            "C function": lambda: c_function(build, keyfile, queries),
            "Python module": lambda: python_module(key, queries),
            "command": lambda: command(build, keyfile, queries)}
    if earlier_library_dir:
        ways["C function, earlier library"] = lambda: c_function(
            build, keyfile, queries, earlier_library_dir)
    medians = {name: [] for name in ways}
    service = subprocess.Popen([binary], stdout=subprocess.DEVNULL)
    try:
        if not ts.wait_until_listening():
            raise RuntimeError(f"{binary} does not listen")
        for _ in range(rounds):
            for name, way in ways.items():
                medians[name].append(way())
    finally:
        service.kill()
        service.wait()
    return medians


def query_table(medians, queries, rounds):
    """The table's lines, under its heading."""
    floor_ms = statistics.median(medians[FLOOR])
    lines = [f"{rounds} rounds of {queries} queries each, one after another, a 2048-bit "
             f"key; milliseconds, the median of the rounds' medians.\n",
             "| way | median ms | ÷ floor |", "|---|---|---|"]
    for name, values in medians.items():
        ms = statistics.median(values)
        lines.append(f"| {name} | {ms:.3f} | {ms / floor_ms:.4f} |")
    return lines


def main():
    build, queries, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    earlier = sys.argv[4] if len(sys.argv) > 4 else None
    ts.enter_test_namespace()
    world = ts.World(f"{build}/sealed-seriald")
    try:
        world.stick()
        world.mount("/dev/sdz1", "media/KELDOMARE")
        medians = query_rounds(build, f"{build}/sealed-seriald", queries, rounds, earlier)
    finally:
        world.close()
    print(f"{HEADING}\n")
    print("\n".join(query_table(medians, queries, rounds)))


if __name__ == "__main__":
    main()
