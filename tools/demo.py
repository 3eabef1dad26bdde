#!/usr/bin/env python3
"""Runs the service in the foreground, as tools/run_service.py does, in a
mount namespace of its own that holds a fake USB stick of the serial
0A1B2C3D4 mounted at /media/demo/KELDOMARE: the service sees that stick
alone, and answers every requester with its serial.  The network is this
machine's, so the command asks it from any terminal; nothing of the host
changes (its /sys, mounts and /etc/sealed-serial are left as they are).

  unshare --mount python3 tools/demo.py path/to/sealed-seriald

As root, in a mount namespace of its own (unshare makes its mounts
private to it).
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

import fakestick  # noqa: E402
import run_service  # noqa: E402

SERIAL = b"0A1B2C3D4\n"
MOUNTS = "/media"
POINT = f"{MOUNTS}/demo/{fakestick.TAG}"
ETC_FOLDER = "/etc/sealed-serial"


def make_world():
    """The fake stick, its tagged mount, and no allowed requesters: an
    empty /etc/sealed-serial, so that every requester is answered (and,
    without a key pair, port 7902 alone is served)."""
    fakestick.mount_tmpfs("sysfs-demo", "/sys")
    os.makedirs("/sys/block")
    fakestick.make_stick("sdz", SERIAL, partitions=["sdz1"])
    fakestick.mount_tmpfs("media-demo", MOUNTS)
    os.makedirs(POINT)
    fakestick.mount_tmpfs("/dev/sdz1", POINT)
    if os.path.isdir(ETC_FOLDER):
        fakestick.mount_tmpfs("sealed-serial-demo", ETC_FOLDER)


def main(binary):
    if not os.path.isdir(MOUNTS):
        sys.exit(f"tools/dev demo: {MOUNTS} is missing: it holds the fake stick's mount")
    make_world()
    print(f"tools/dev demo: a fake USB stick of the serial {SERIAL.decode().strip()}"
          f" mounted at {POINT}, seen by this service alone; every requester"
          " is answered", file=sys.stderr, flush=True)
    return run_service.main(binary)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__.split("\n\n")[1].strip())
    sys.exit(main(sys.argv[1]))
