"""The library's watch against the plain pyzmq watcher of bench/watch.py,
in one run: from an event (an umount in this namespace) to the result of
sealed_serial.watch (libsealedserial's sealed_serial_watch under the
Python module), beside the same event to a pyzmq watcher's reply, the
floor.  bench/run.py prints its table; run alone, inside `unshare --mount
--net` as bench/run.py is:

usage: PYTHONPATH=tests:python:bench SEALED_SERIAL_LIBRARY=BUILD/libsealedserial.so.1 \\
         /usr/bin/python3 librarywatch.py BUILD [ROUNDS]"""

import os
import sys
import time

from cryptography.hazmat.primitives.asymmetric import rsa

import sealed_serial
import testsupport as ts
import watch as bench


def library_latencies(point, rounds):
    """Per round, the seconds from the umount to the library's result."""
    watching = sealed_serial.watch(ts.ENDPOINT, timeout=60)
    assert next(watching).outcome is sealed_serial.Outcome.SERIAL
    figures = []
    for _ in range(rounds):
        began = bench.toggle(point)
        told = next(watching)
        figures.append(time.monotonic() - began)
        assert told.outcome is sealed_serial.Outcome.NOSTICK, told
        bench.remount(point)
        assert next(watching).outcome is sealed_serial.Outcome.SERIAL
        time.sleep(0.2)
    watching.close()
    return figures


def librarywatch_rounds(world, rounds):
    """Over `world` (the fixture world, its tagged mount the last of its
    mounts, no service running): per event, the ms from the umount to a
    pyzmq watcher's reply (the floor) and to the library's result, in three
    interleaved spells of `rounds` events each, so that both see the same
    machine."""
    world.start(memcheck=False)
    point = world.mounts[-1]
    keys = [rsa.generate_private_key(public_exponent=65537, key_size=2048)
            for _ in bench.ADDRESSES[:1]]
    floor, library = [], []
    for _ in range(3):
        one = bench.Watchers(1, keys)
        floor += [1000 * s for s in bench.event_latencies(one, point, rounds)]
        one.close()
        library += [1000 * s for s in library_latencies(point, rounds)]
    world.service.terminate()
    world.service.wait()
    world.service = None
    return floor, library


def librarywatch_table(floor, library):
    f, l = bench.median(floor), bench.median(library)
    return [f"{len(library)} events each, interleaved; umount → result (2048-bit keys).\n",
            "| way | p50 ms | ÷ floor |", "|---|---|---|",
            f"| floor (pyzmq watcher) | {f:.3f} | 1.0000 |",
            f"| `sealed_serial.watch` | {l:.3f} | {l / f:.4f} |"]


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    world = bench.tagged_world(build)
    floor, library = librarywatch_rounds(world, rounds)
    world.close()
    print("\n".join(librarywatch_table(floor, library)))
