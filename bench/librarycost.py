"""What one query of the C function costs its host, this build's library
beside an earlier one (the same querybench loading each): the threads it
starts and the descriptors it opens (strace's count of clone and of the
calls that make descriptors, over one query), and the process's peak
resident memory with one query and with none.  The service is the real
one over the fixture stick.  Without EARLIER_LIBRARY_DIR, this build's
library alone.  bench/run.py prints its table; run alone, inside `unshare
--mount --net` (root) as bench/run.py is:

usage: PYTHONPATH=tests librarycost.py BUILD [EARLIER_LIBRARY_DIR]"""

import os
import subprocess
import sys
import tempfile

from cryptography.hazmat.primitives import serialization

import testsupport as ts

ENDPOINT = "tcp://127.0.0.1:7902"
HEADING = "## The library's cost in its host (same run)"
THREADS = ("clone", "clone3")
DESCRIPTORS = ("socket", "socketpair", "eventfd2", "epoll_create1", "pipe2", "timerfd_create")


def traced_calls(querybench, keyfile, library_dir, queries):
    """{call: successful calls} over the run, all threads."""
    with tempfile.NamedTemporaryFile("r") as trace:
        subprocess.run(["strace", "-f", "-qq", "-o", trace.name, "-e",
                        "trace=" + ",".join(THREADS + DESCRIPTORS), querybench, ENDPOINT,
                        keyfile, str(queries)],
                       check=True, stdout=subprocess.DEVNULL,
                       env=dict(os.environ, LD_LIBRARY_PATH=library_dir))
        counts = {}
        for line in trace:
            call = line.split(None, 1)[-1].split("(", 1)[0]
            if "= -1" not in line and call in THREADS + DESCRIPTORS:
                counts[call] = counts.get(call, 0) + 1
        return counts


def peak_kib(querybench, keyfile, library_dir, queries):
    """The VmHWM querybench reports of itself."""
    ran = subprocess.run([querybench, ENDPOINT, keyfile, str(queries)], check=True,
                         capture_output=True, text=True,
                         env=dict(os.environ, LD_LIBRARY_PATH=library_dir))
    return int(ran.stderr.split("VmHWM:")[1].split()[0])


def costs(build, library_dir, keyfile):
    querybench = f"{build}/bench/querybench"
    one = traced_calls(querybench, keyfile, library_dir, 1)
    none = traced_calls(querybench, keyfile, library_dir, 0)
    ten = traced_calls(querybench, keyfile, library_dir, 10)
    added = lambda calls, run: sum(run.get(c, 0) - none.get(c, 0) for c in calls)
    return {"threads started by one query": added(THREADS, one),
            "descriptors opened by one query": added(DESCRIPTORS, one),
            "descriptors opened by ten queries": added(DESCRIPTORS, ten),
            "peak RSS, no query (KiB)": peak_kib(querybench, keyfile, library_dir, 0),
            "peak RSS, one query (KiB)": peak_kib(querybench, keyfile, library_dir, 1)}


def library_costs(build, earlier_library_dir=None):
    """{measure: figure} of this build's library, and of the earlier one in
    `earlier_library_dir` (None without it), against this build's service
    over the fixture world already made (no service running)."""
    key = ts.key(2048).private_bytes(serialization.Encoding.PEM,
                                     serialization.PrivateFormat.PKCS8,
                                     serialization.NoEncryption())
    keyfile = os.path.join(tempfile.gettempdir(), "requester.pem")
    with open(keyfile, "wb") as f:
        f.write(key)
    service = subprocess.Popen([f"{build}/sealed-seriald"], stdout=subprocess.DEVNULL)
    try:
        if not ts.wait_until_listening():
            raise RuntimeError("the service does not listen")
        this = costs(build, build, keyfile)
        before = costs(build, earlier_library_dir, keyfile) if earlier_library_dir else None
    finally:
        service.kill()
        service.wait()
    return this, before


def library_cost_table(this, before):
    """The table's lines: this build's column, and the earlier library's
    when it was measured."""
    lines = ["| | this build | earlier library |" if before else "| | this build |",
             "|---|---|---|" if before else "|---|---|"]
    for name in this:
        lines.append(f"| {name} | {this[name]} | {before[name]} |" if before
                     else f"| {name} | {this[name]} |")
    return lines


def main():
    build = sys.argv[1]
    earlier = sys.argv[2] if len(sys.argv) > 2 else None
    ts.enter_test_namespace()
    world = ts.World(f"{build}/sealed-seriald")
    try:
        world.stick()
        world.mount("/dev/sdz1", "media/KELDOMARE")
        this, before = library_costs(build, earlier)
    finally:
        world.close()
    print(f"{HEADING}\n")
    print("\n".join(library_cost_table(this, before)))


if __name__ == "__main__":
    main()
