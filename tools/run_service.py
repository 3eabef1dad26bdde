#!/usr/bin/env python3
"""Runs the service in the foreground and says where it listens once it
does: the ports it has bound, read from the kernel, after the service has
told its readiness (READY=1, the same message systemd waits for) on a
notify socket of this program's own.  Nothing is said to be listening
when the service ends before it is ready (a port taken, for one).

  tools/run_service.py path/to/sealed-seriald

Ctrl-C reaches the service with the terminal's process group; a SIGINT or
SIGTERM sent to this program alone is passed on to the service.  This
program waits for it and ends with its status.
"""

import os
import signal
import socket
import subprocess
import sys

PORTS = {7902: "", 7903: " (CURVE, for requesters that pin "
                      "/etc/sealed-serial/service.key.pub)"}
LISTEN = "0A"  # TCP_LISTEN in /proc/net/tcp


def socket_inodes(pid):
    """The inodes of the sockets process `pid` holds."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    return inodes


def listening(pid):
    """(address, port) of every TCP socket process `pid` listens on."""
    inodes = socket_inodes(pid)
    found = []
    for table in ("tcp", "tcp6"):
        try:
            with open(f"/proc/{pid}/net/{table}") as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            local, state, inode = fields[1], fields[3], fields[9]
            if state == LISTEN and inode in inodes:
                address, port = local.split(":")
                found.append((shown_address(address), int(port, 16)))
    return sorted(found, key=lambda item: item[1])


def shown_address(hexaddress):
    if hexaddress == "00000000":
        return "*"
    if set(hexaddress) == {"0"}:
        return "[::]"
    return socket.inet_ntoa(bytes.fromhex(hexaddress)[::-1]) if len(hexaddress) == 8 \
        else hexaddress


def listening_line(bound):
    served = [f"tcp://{address}:{port}{PORTS.get(port, '')}" for address, port in bound]
    return ("sealed-seriald: listening on " + " and ".join(served) +
            "; Ctrl-C stops it.")


def wait_ready(notify, service):
    """True once the service says READY=1; False when it ends first."""
    notify.settimeout(0.1)
    while service.poll() is None:
        try:
            message = notify.recv(4096)
        except socket.timeout:
            continue
        if b"READY=1" in message.split(b"\n"):
            return True
    return False


def main(binary):
    # Ctrl-C stops the service, which has it too; this program outlives it
    # to end with its status.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    # An abstract address: no file to leave behind.
    address = f"\0sealed-serial-run-{os.getpid()}"
    notify.bind(address)
    environment = dict(os.environ, NOTIFY_SOCKET="@" + address[1:])
    service = subprocess.Popen([binary], env=environment,
                               preexec_fn=lambda: signal.signal(signal.SIGINT,
                                                                signal.SIG_DFL))
    # A signal sent to this program's PID alone (kill -INT of a backgrounded
    # run) is passed on; at Ctrl-C the service has its own already, and a
    # second SIGINT to it changes nothing.
    signal.signal(signal.SIGTERM, lambda *_: service.terminate())
    signal.signal(signal.SIGINT, lambda *_: service.send_signal(signal.SIGINT))
    ready = wait_ready(notify, service)
    # Later messages (the status line) find no one and are dropped.
    notify.close()
    if ready:
        bound = listening(service.pid)
        if bound:
            print(listening_line(bound), file=sys.stderr, flush=True)
    status = service.wait()
    if not ready:
        print(f"sealed-seriald: ended before it listened (status {status})",
              file=sys.stderr)
    return 128 - status if status < 0 else status


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__.split("\n\n")[1].strip())
    sys.exit(main(sys.argv[1]))
