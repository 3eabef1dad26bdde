"""The cost of one query through each way programs ask: the C function
(bench/querybench), the Python module and the command, against the floor
of the same run: the same exchange made by a bare python3-zmq REQ socket
with the request made beforehand, which neither decrypts nor makes a
context of its own.  The service is the real one over the fixture stick,
each query asked with the same 2048-bit key, one after another; rounds
alternate the ways, and the median of each way's medians is reported.
Runs inside `unshare --mount --net` (root), as bench/run.py does.

usage: PYTHONPATH=tests:python SEALED_SERIAL_LIBRARY=BUILD/libsealedserial.so.1 \\
       query.py BUILD QUERIES ROUNDS"""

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


def c_function(build, keyfile, queries):
    out = subprocess.run([f"{build}/bench/querybench", ENDPOINT, keyfile, str(queries)],
                         check=True, capture_output=True, text=True).stdout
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


def main():
    build, queries, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    ts.enter_test_namespace()
    world = ts.World(f"{build}/sealed-seriald")
    try:
        world.stick()
        world.mount("/dev/sdz1", "media/KELDOMARE")
        world.start()
        private_key = ts.key(2048)
        key = private_key.private_bytes(serialization.Encoding.PEM,
                                        serialization.PrivateFormat.PKCS8,
                                        serialization.NoEncryption())
        keyfile = os.path.join(tempfile.gettempdir(), "requester.pem")
        with open(keyfile, "wb") as f:
            f.write(key)
        request = ts.spki(private_key)
        ways = {"floor (bare REQ socket)": lambda: floor(request, queries),
                "C function": lambda: c_function(build, keyfile, queries),
                "Python module": lambda: python_module(key, queries),
                "command": lambda: command(build, keyfile, queries)}
        medians = {name: [] for name in ways}
        for _ in range(rounds):
            for name, way in ways.items():
                medians[name].append(way())
    finally:
        world.close()
    floor_ms = statistics.median(medians["floor (bare REQ socket)"])
    print(f"## One query through each way of asking (same run)\n\n"
          f"{rounds} rounds of {queries} queries each, one after another, a 2048-bit "
          f"key; milliseconds, the median of the rounds' medians.\n\n"
          "| way | median ms | ÷ floor |\n|---|---|---|")
    for name, values in medians.items():
        ms = statistics.median(values)
        print(f"| {name} | {ms:.3f} | {ms / floor_ms:.4f} |")


if __name__ == "__main__":
    main()
