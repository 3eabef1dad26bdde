"""The command and the module across a fleet of our own (client/fleet_test.py's:
services each in a mount namespace of their own, on addresses of their own,
named by dnsmasq): `sealed-serial --all` over 200 hosts, 20 of them down,
against one query's time-out; the command's peak resident memory and
descriptors for 200 and 1,000 hosts; a query by name against the same query
by address.  Prints a Markdown table.  Runs inside `unshare --mount --net`.

usage: PYTHONPATH=tests:python:client SEALED_SERIAL_LIBRARY=BUILD/libsealedserial.so.1 \\
       FLEET_ALIASES=5 unshare --mount --net python3 bench/fleet.py BUILD
"""

import os
import statistics
import subprocess
import sys
import threading
import time

import fleet_test
import testsupport as ts

build = os.path.abspath(sys.argv[1])
fleet_test.SERVICE = f"{build}/sealed-seriald"
COMMAND = f"{build}/sealed-serial"
ROUNDS = 5
TIMEOUT = fleet_test.TIMEOUT


def peak_of(args, env):
    """Wall time, peak resident KiB and the most descriptors seen open (polled
    every millisecond) of one run of the command; its exit status."""
    began = time.monotonic()
    child = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    most = 0
    watching = True

    def watch():
        nonlocal most
        while watching:
            try:
                most = max(most, len(os.listdir(f"/proc/{child.pid}/fd")))
            except OSError:
                pass
            time.sleep(0.001)

    watcher = threading.Thread(target=watch)
    watcher.start()
    _, status, usage = os.wait4(child.pid, 0)
    took = time.monotonic() - began
    watching = False
    watcher.join()
    return took, usage.ru_maxrss, most, os.waitstatus_to_exitcode(status)


def known_file(home, names):
    """A HOME whose known services pin `names` (host -> key)."""
    folder = f"{home}/.config/sealed-serial"
    os.makedirs(folder, exist_ok=True)
    with open(f"{folder}/known_services", "wb") as f:
        for host, key in names.items():
            f.write(host.encode() + b" " + key + b"\n")
    return dict(os.environ, HOME=home)


def main():
    ts.enter_test_namespace()
    fleet_test.Fleet.setUpClass()
    fleet = fleet_test.Fleet
    services = range(fleet_test.SERVICES)
    two_hundred = known_file(f"{fleet.folder}/h200",
                             {fleet_test.name(i): fleet.keys[i] for i in services})
    thousand = known_file(f"{fleet.folder}/h1000", {
        host: fleet.keys[i] for i in services
        for host in [fleet_test.name(i), *fleet_test.aliases(i)]})
    rows = []
    for label, env in ((f"{len(services)} hosts ({len(fleet_test.STOPPED)} down)", two_hundred),
                       (f"{len(services) * fleet_test.ALIASES} hosts "
                        f"({len(fleet_test.STOPPED) * fleet_test.ALIASES} down)", thousand)):
        runs = [peak_of([COMMAND, "--all", "--timeout", str(TIMEOUT)], env)
                for _ in range(ROUNDS)]
        took = statistics.median(r[0] for r in runs)
        rows.append(f"| `--all`, {label} | {took:.2f} s | {took / TIMEOUT:.2f}× "
                    f"| {max(r[1] for r in runs) / 1024:.1f} MiB | {max(r[2] for r in runs)} |")
    # By name (dnsmasq) against by address, the same running service, the
    # same key, alternating.
    running = next(i for i in services if i not in fleet_test.STOPPED)
    key = f"{fleet.folder}/bench.pem"
    subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                    "rsa_keygen_bits:2048", "-out", key], check=True, capture_output=True)
    pin = fleet.keys[running].decode()
    times = {"name": [], "address": []}
    for _ in range(ROUNDS * 10):
        for kind, host in (("name", fleet_test.name(running)),
                           ("address", fleet_test.address(running))):
            took, _, _, status = peak_of([COMMAND, "--host", host, "--key", key,
                                          "--service-key", pin], dict(os.environ))
            assert status == 0, (kind, status)
            times[kind].append(took)
    by_name, by_address = (statistics.median(times[k]) for k in ("name", "address"))
    fleet.tearDownClass()
    print(f"Fleet of {len(services)} services, each query's time-out {TIMEOUT} s, "
          f"medians of {ROUNDS} runs; {len(os.sched_getaffinity(0))} CPUs.\n")
    print("| run | wall time | against the time-out | peak RSS | most descriptors |")
    print("|---|---|---|---|---|")
    print("\n".join(rows))
    print(f"\nOne query (the command, pinned) by name through dnsmasq: "
          f"{by_name * 1000:.1f} ms; by address: {by_address * 1000:.1f} ms; "
          f"ratio {by_name / by_address:.3f} (medians of {len(times['name'])}).")


main()
