"""The service's memory over an hour of changes with 1,000 watchers held:
every second a change (the tagged fixture's umount, then its mount again,
in turn), every watcher's reply to it decrypted and checked, and the
service's resident memory (VmRSS) and CPU (utime + stime) sampled at the
start and every few minutes.  The floor is the RSS right after the 1,000
are held; each sample stands as its ratio to it.

A watcher not told of a change within GRACE_SECONDS is counted missed and
watches again on a new connection (told the answer of then), so that one
miss is never counted again at every later change.

bench/run.py prints its table; run alone, inside `unshare --mount --net` as
bench/run.py is, on a build with the load client (the bench preset):

usage: PYTHONPATH=tests watchhour.py BUILD [SECONDS [SAMPLE_SECONDS]]
(an hour, sampled every 300 s, by default; exits 1 when a watcher missed a
change or was told a wrong answer)"""

import os
import sys
import time

from cryptography.hazmat.primitives.asymmetric import rsa

import testsupport as ts
import watch as bench

# The answer a watcher hears with the stick mounted, and unmounted.
ANSWERS = {True: bench.SERIAL, False: "error"}
# Far past the time the last of 1,000 is told (some 0.1 s): a watcher not
# told by then was not told.
GRACE_SECONDS = 5


def told_of_change(watchers, expected):
    """Waits for every watcher's reply to the change just made, each told
    watching again at once; (right, wrong, missed): replies of the
    `expected` answer, replies of another or a second reply to this change,
    watchers not told within GRACE_SECONDS (each renewed)."""
    pending = {w[0]: w for w in watchers.watchers}
    everyone = dict(pending)
    right = wrong = 0
    deadline = time.monotonic() + GRACE_SECONDS
    while pending and time.monotonic() < deadline:
        for sock, _ in watchers.poller.poll(max(1, 1000 * (deadline - time.monotonic()))):
            w = everyone[sock]
            first = pending.pop(sock, None) is not None
            if watchers.receive(w) == expected and first:
                right += 1
            else:
                wrong += 1
            watchers.send(w)
    for w in pending.values():
        watchers.renew(w)
    return right, wrong, len(pending)


def sample(pid, began):
    return {"seconds": time.monotonic() - began, "resident": ts.resident_kib(pid),
            "cpu": bench.cpu_seconds(pid)}


def watch_hour(build, world, seconds=3600, sample_seconds=300):
    """One run over `world` (the fixture world, its tagged mount the last
    of its mounts, no service running): the service's RSS alone, then with
    WATCHERS held, samples over `seconds` of a change a second, and the
    counts of changes made and replies checked."""
    ts.raise_descriptor_limit()
    point = world.mounts[-1]
    keys = [rsa.generate_private_key(public_exponent=65537, key_size=2048)
            for _ in bench.ADDRESSES]
    service = world.start(memcheck=False)
    time.sleep(0.5)
    alone = ts.resident_kib(service.pid)
    watchers = bench.Watchers(bench.WATCHERS, keys)
    bench.progress(f"{bench.WATCHERS} watchers held")
    time.sleep(1)
    began = time.monotonic()
    samples = [sample(service.pid, began)]
    counts = {"changes": 0, "right": 0, "wrong": 0, "missed": 0, "late turns": 0}
    mounted = True
    turn = began + 1
    while turn <= began + seconds:
        time.sleep(max(0, turn - time.monotonic()))
        if mounted:
            bench.toggle(point)
        else:
            bench.remount(point)
        mounted = not mounted
        right, wrong, missed = told_of_change(watchers, ANSWERS[mounted])
        counts["changes"] += 1
        counts["right"] += right
        counts["wrong"] += wrong
        counts["missed"] += missed
        turn += 1
        while turn < time.monotonic():  # the replies took past the next turn
            turn += 1
            counts["late turns"] += 1
        if time.monotonic() - began >= len(samples) * sample_seconds:
            samples.append(sample(service.pid, began))
            bench.progress(f"minute {samples[-1]['seconds'] / 60:.1f}: "
                           f"{samples[-1]['resident']} KiB, {counts}")
    if samples[-1]["seconds"] < seconds:
        samples.append(sample(service.pid, began))
    if not mounted:
        bench.remount(point)
    watchers.close()
    service.terminate()
    service.wait()
    world.service = None
    return {"alone": alone, "samples": samples, "counts": counts, "seconds": seconds}


def hour_table(figures):
    samples, counts = figures["samples"], figures["counts"]
    floor = samples[0]["resident"]
    yield (f"{bench.WATCHERS} watchers from {len(bench.ADDRESSES)} addresses (2048-bit keys) "
           f"over {figures['seconds']} s of a change a second (the tagged stick's umount and "
           f"mount in turn); the floor is the RSS right after the {bench.WATCHERS} were held "
           f"(the service alone before them: {figures['alone']} KiB).\n")
    yield "| minute | RSS KiB | ÷ floor | CPU over the span before, % of a core |"
    yield "|---|---|---|---|"
    for before, s in zip([None] + samples, samples):
        cpu = ("" if before is None else
               f"{100 * (s['cpu'] - before['cpu']) / (s['seconds'] - before['seconds']):.3f}")
        yield f"| {s['seconds'] / 60:.1f} | {s['resident']} | {s['resident'] / floor:.4f} | {cpu} |"
    # The second half apart: a warm-up that stops is not a leak that goes on.
    half = min(samples, key=lambda s: abs(s["seconds"] - samples[-1]["seconds"] / 2))
    yield (f"\nGrowth over the run: {samples[-1]['resident'] - floor:+d} KiB "
           f"({samples[-1]['resident'] / floor:.4f} × the floor), over its second half "
           f"(from minute {half['seconds'] / 60:.1f}): "
           f"{samples[-1]['resident'] - half['resident']:+d} KiB; {counts['changes']} changes, "
           f"{counts['right']} replies checked right, {counts['wrong']} wrong, "
           f"{counts['missed']} missed (not told within {GRACE_SECONDS} s), "
           f"{counts['late turns']} turns late.")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 3600
    sample_seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 300
    world = bench.tagged_world(build)
    figures = watch_hour(build, world, seconds, sample_seconds)
    world.close()
    for line in hour_table(figures):
        print(line)
    counts = figures["counts"]
    sys.exit(1 if counts["wrong"] or counts["missed"] else 0)
