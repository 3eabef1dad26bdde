"""The service on a real Linux kernel: boots Debian's stock kernel under qemu
(TCG) with emulated USB sticks whose serial numbers we choose, runs the real
sealed-seriald inside, queries it from the host through a port forward and
checks the serial that comes back (decrypted with python3-cryptography).

usage: PYTHONPATH=tests:tools python3 tests/vm/vm_test.py prepare SEALED_SERIALD WORKDIR [SUITE]
       PYTHONPATH=tests:tools unshare --net python3 tests/vm/vm_test.py run SEALED_SERIALD WORKDIR

`prepare` downloads the kernel of Debian's release SUITE (bookworm,
trixie; the running release's unless given) and busybox (apt-get download,
nothing is installed) and builds the initramfs in WORKDIR, where they are
kept between runs; `run` boots the matrix in its own network namespace, so
that the port forwards listen on a loopback of its own.
"""

import concurrent.futures
import json
import os
import queue
import re
import shutil
import socket
import statistics
import subprocess
import sys
import threading
import time
import unittest

import qemusupport as qs
import testsupport as ts
from qemusupport import image, initramfs, module_closure, sh

HERE = os.path.dirname(os.path.abspath(__file__))
BINARY = WORK = None
ONLY = os.environ.get("SEALED_SERIAL_VM_ONLY", "")  # a part of variant names
MODULES = ["xhci-pci", "ehci-pci", "usb-storage", "uas", "sd_mod", "vfat",
           "nls_cp437", "nls_ascii", "crc32c_generic", "ext4", "virtio_pci",
           "virtio_net", "dm_mod"]
BOOT_SECONDS = 180


# --- The guest: kernel, modules, busybox, the service, in one initramfs ----

def add_dmsetup(add_file):
    """The host's dmsetup and its shared libraries, for the guest to make
    device-mapper mappings over a stick (busybox has no such applet)."""
    dmsetup = shutil.which("dmsetup") or "/usr/sbin/dmsetup"
    add_file("/sbin/dmsetup", dmsetup)
    for lib in re.findall(r"(/\S+\.so[.\d]*) \(", sh("ldd", dmsetup)):
        add_file(lib, os.path.realpath(lib))


def build_initramfs(suite):
    """The kernel of `suite` and an initramfs holding busybox, the drivers
    and the service with its shared libraries, as WORK/vmlinuz and
    WORK/initrd.cpio; the downloads are kept in WORK by kernel version."""
    version, root = qs.kernel(WORK, suite=suite)
    kernel = f"{WORK}/vmlinuz"
    initrd = f"{WORK}/initrd.cpio"
    shutil.copy(f"{root}/boot/vmlinuz-{version}", kernel)
    busybox = qs.busybox(WORK)

    files = {}  # guest path -> (mode, data)

    def add_file(guest, host, mode=0o100755):
        with open(host, "rb") as f:
            files[guest] = (mode, f.read())

    add_file("/bin/busybox", busybox)
    add_file("/init", f"{HERE}/guest-init")
    add_file("/sealed-seriald", BINARY)
    add_dmsetup(add_file)
    for lib in re.findall(r"(/\S+\.so[.\d]*) \(", sh("ldd", BINARY)):
        add_file(lib, os.path.realpath(lib))
    moddir = f"/lib/modules/{version}"
    for path in module_closure(root, version, MODULES):
        add_file(f"{moddir}/{path}", f"{root}{moddir}/{path}", 0o100644)
    for name in ("modules.dep", "modules.order", "modules.builtin"):
        add_file(f"{moddir}/{name}", f"{root}{moddir}/{name}", 0o100644)

    with open(initrd, "wb") as f:
        f.write(initramfs(files, {"/proc", "/sys", "/dev", "/mnt", "/tmp"}))
    return kernel, initrd


# --- Running one guest -----------------------------------------------------

def boot(kernel, initrd, usb_args, port, log, cmdline=""):
    command = ["qemu-system-x86_64", "-machine", "q35", "-m", "512",
               "-accel", "tcg", "-display", "none", "-serial", "stdio",
               "-no-reboot", "-kernel", kernel, "-initrd", initrd,
               "-append", f"console=ttyS0 panic=-1 quiet {cmdline}",
               "-netdev", f"user,id=net0,restrict=on,"
                          f"hostfwd=tcp:127.0.0.1:{port}-:7902",
               "-device", "virtio-net-pci,netdev=net0", *usb_args]
    vm = subprocess.Popen(command, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    lines = queue.Queue()

    def read():
        for raw in vm.stdout:
            line = raw.decode(errors="replace").rstrip("\r\n")
            log.append(line)
            lines.put(line)
        lines.put(None)

    threading.Thread(target=read, daemon=True).start()
    deadline = time.monotonic() + BOOT_SECONDS
    while time.monotonic() < deadline:
        try:
            line = lines.get(timeout=1)
        except queue.Empty:
            continue
        if line is None:
            break
        if line == "READY":
            return vm
    vm.kill()
    vm.wait()
    vm.stdout.close()
    raise AssertionError("guest never got ready:\n" + "\n".join(log[-40:]))


def stick(n, serial, controller="xhci", bus_port=None, kind="usb-storage"):
    """qemu arguments for stick number n, on the image stick<n>.img of the
    variant's folder."""
    drive = f"file={{images}}/stick{n}.img,if=none,id=stick{n},format=raw,readonly=on"
    serial_arg = f",serial={serial}"
    port_arg = f",port={bus_port}" if bus_port else ""
    if kind == "usb-uas":
        return ["-drive", drive,
                "-device", f"usb-uas,id=uas{n},bus={controller}.0{port_arg}{serial_arg}",
                "-device", f"scsi-hd,bus=uas{n}.0,scsi-id=0,lun=0,drive=stick{n}"]
    return ["-drive", drive,
            "-device", f"usb-storage,bus={controller}.0{port_arg},drive=stick{n}{serial_arg}"]


XHCI = ["-device", "qemu-xhci,id=xhci"]
EHCI = ["-device", "usb-ehci,id=ehci"]

# name: (images as (label, layout), qemu USB arguments, expected plaintext)
VARIANTS = {
    "usb-storage on xhci, sda1": (
        [("STICKTAG", "mbr1")], XHCI + stick(0, "XHCI 0001 A"), b"XHCI0001A\n"),
    "usb-storage on ehci, sda1": (
        [("STICKTAG", "mbr1")], EHCI + stick(0, "EHCI-0002", "ehci"), b"EHCI-0002\n"),
    "UAS, sda1": (
        [("STICKTAG", "mbr1")], XHCI + stick(0, "UAS 0003", kind="usb-uas"),
        b"UAS0003\n"),
    "whole-disk ext4, sda": (
        [("STICKTAG", "whole-ext4")], XHCI + stick(0, "WHOLE0004"), b"WHOLE0004\n"),
    "second partition, sda2": (
        [("STICKTAG", "mbr2")], XHCI + stick(0, "PART2 0005"), b"PART20005\n"),
    "behind a hub, sda1": (
        [("STICKTAG", "mbr1")],
        XHCI + ["-device", "usb-hub,bus=xhci.0,port=1"] + stick(0, "HUB0006",
                                                                 bus_port="1.2"),
        b"HUB0006\n"),
    "two sticks, the second tagged": (
        [("OTHERSTICK", "mbr1"), ("STICKTAG", "mbr1")],
        XHCI + stick(0, "FIRST0007", bus_port="1") + stick(1, "SECOND 0007",
                                                           bus_port="2"),
        b"SECOND0007\n"),
    # Given no serial, qemu makes one up from the port ("1-0000:00:03.0-1");
    # an empty one leaves the kernel's device without a serial attribute.
    "a stick with no serial": (
        [("STICKTAG", "mbr1")], XHCI + stick(0, ""), b"error"),
    "GPT partition 10, sda10": (
        [("STICKTAG", "gpt10")], XHCI + stick(0, "GPT10 0009"), b"GPT100009\n"),
    # guest-init maps the partition of a stick labelled DMSTICK through one
    # device-mapper mapping and mounts /dev/mapper/<name>; one labelled
    # DMSTICK2 through two, the upper one mounted as /dev/dm-N.
    "device-mapper mapping over sda1, /dev/mapper": (
        [("DMSTICK", "mbr1")], XHCI + stick(0, "DMAP 0010"), b"DMAP0010\n"),
    "two device-mapper levels over sda1, /dev/dm-N": (
        [("DMSTICK2", "mbr1")], XHCI + stick(0, "DMAP2 0011"), b"DMAP20011\n"),
}


class KernelMatrix(unittest.TestCase):
    def test_matrix(self):
        kernel, initrd = f"{WORK}/vmlinuz", f"{WORK}/initrd.cpio"
        private_key = ts.key(2048)
        results = {}

        def run(index, name):
            images, usb_args, expected = VARIANTS[name]
            folder = f"{WORK}/variant{index}"
            os.makedirs(folder, exist_ok=True)
            for n, (label, layout) in enumerate(images):
                image(f"{folder}/stick{n}.img", label, layout)
            log = []
            args = [a.replace("{images}", folder) for a in usb_args]
            vm = boot(kernel, initrd, args, 17900 + index, log)
            try:
                plaintext = qs.ask(17900 + index, private_key)
            finally:
                vm.kill()
                vm.wait()
                vm.stdout.close()
            details = [l for l in log if l.startswith(("LINK", "MOUNT", "MODPROBE",
                                                      "read()", "DM"))]
            return plaintext, expected, details

        names = [n for n in VARIANTS if ONLY in n]
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            futures = {name: pool.submit(run, i, name)
                       for i, name in enumerate(names)}
            for name, future in futures.items():
                results[name] = future.result()

        for name, (plaintext, expected, details) in results.items():
            print(f"\n{name}: {plaintext!r}")
            for line in details:
                print("   ", line)
        for name, (plaintext, expected, _) in results.items():
            with self.subTest(name):
                self.assertEqual(plaintext, expected)


# --- The stick pulled and plugged back in, a watcher on the host ---------

class Qmp:
    """qemu's machine protocol over its Unix socket, as much as pulling a
    device and plugging it back in needs: commands, and the events that
    come between their replies."""

    def __init__(self, path, seconds=30):
        deadline = time.monotonic() + seconds
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        self.sock.settimeout(seconds)
        self.file = self.sock.makefile("rwb")
        self.events = []
        assert "QMP" in self.read(), "no QMP greeting"
        self.execute("qmp_capabilities")

    def read(self):
        line = self.file.readline()
        if not line:
            raise EOFError("qemu closed its QMP socket")
        return json.loads(line)

    def execute(self, command, **arguments):
        self.file.write(json.dumps({"execute": command, "arguments": arguments}).encode()
                        + b"\n")
        self.file.flush()
        while True:
            message = self.read()
            if "event" in message:
                self.events.append(message)
            elif "error" in message:
                raise AssertionError(f"{command}: {message['error']}")
            else:
                return message["return"]

    def wait_event(self, name, **data):
        """The first event `name` whose data holds `data`, taken off those
        seen; waits up to the socket's time-out for it."""
        while True:
            for event in self.events:
                if event["event"] == name and data.items() <= event.get("data", {}).items():
                    self.events.remove(event)
                    return event
            self.events.append(self.read())

    def close(self):
        self.file.close()
        self.sock.close()


REPLUG_SERIAL = "REPLUG0012"
REPLUGS = 3
# What the service seals: the kernel's serial with its newline, and
# "error" for no stick.
SERIAL_TEXT, NO_STICK_TEXT = REPLUG_SERIAL.encode() + b"\n", b"error"
# The stick's device; its drive is a -blockdev node, which device_del
# leaves in place (a -drive's would go with its device), so device_add
# takes it again.
REPLUG_DEVICE = {"driver": "usb-storage", "id": "stick0", "bus": "xhci.0",
                 "drive": "stick0disk", "serial": REPLUG_SERIAL}
# How long the service may take to tell the watcher, under TCG.
TOLD_SECONDS = 30


def replug_args(folder):
    device = ",".join(f"{k}={v}" for k, v in REPLUG_DEVICE.items() if k != "driver")
    return XHCI + [
        "-blockdev", f"driver=file,filename={folder}/stick0.img,node-name=stick0file,"
                     "read-only=on",
        "-blockdev", "driver=raw,file=stick0file,node-name=stick0disk,read-only=on",
        "-device", f"{REPLUG_DEVICE['driver']},{device}",
        "-qmp", f"unix:{folder}/qmp.sock,server=on,wait=off"]


def watched(port):
    """The library's watcher of the forwarded port (sealed_serial.watch, a
    new connection for each of its calls) on a thread of its own: a queue of
    (monotonic time, answer), one per answer it yields, as the service
    sealed it (the serial with its newline, or "error"), None for another
    outcome."""
    import sealed_serial  # loads SEALED_SERIAL_LIBRARY, given by ctest

    answers = queue.Queue()

    def sealed(result):
        if result.outcome is sealed_serial.Outcome.SERIAL:
            return result.serial.encode("utf-8", "surrogateescape") + b"\n"
        if result.outcome is sealed_serial.Outcome.NOSTICK:
            return NO_STICK_TEXT
        return None

    def run():
        for result in sealed_serial.watch(f"tcp://127.0.0.1:{port}", timeout=60.0):
            answers.put((time.monotonic(), sealed(result)))

    threading.Thread(target=run, daemon=True).start()
    return answers


def wait_line(log, prefix, since, seconds):
    """Waits for a line of the guest's console starting with `prefix`,
    after the first `since` lines."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for line in log[since:]:
            if line.startswith(prefix):
                return line
        time.sleep(0.05)
    raise AssertionError(f"no {prefix!r} from the guest:\n" + "\n".join(log[-30:]))


class WatchAcrossReplug(unittest.TestCase):
    def test_told_of_each_removal_and_return(self):
        folder = f"{WORK}/replug"
        os.makedirs(folder, exist_ok=True)
        if os.path.lexists(f"{folder}/qmp.sock"):
            os.remove(f"{folder}/qmp.sock")
        image(f"{folder}/stick0.img", "STICKTAG", "mbr1")
        port, log = 17950, []
        vm = boot(f"{WORK}/vmlinuz", f"{WORK}/initrd.cpio", replug_args(folder), port,
                  log, "sealed_serial.automount")
        qmp = Qmp(f"{folder}/qmp.sock")
        removed, returned = [], []
        try:
            answers = watched(port)

            def next_answer(what):
                try:
                    return answers.get(timeout=TOLD_SECONDS)
                except queue.Empty:
                    raise AssertionError(f"the watcher was not told {what} within "
                                         f"{TOLD_SECONDS} s:\n" + "\n".join(log[-30:]))

            _, first = next_answer("the first answer")
            self.assertEqual(first, SERIAL_TEXT)
            for _ in range(REPLUGS):
                seen = len(log)
                pulled = time.monotonic()
                qmp.execute("device_del", id="stick0")
                told, result = next_answer("of the removal")
                removed.append(told - pulled)
                self.assertEqual(result, NO_STICK_TEXT)
                qmp.wait_event("DEVICE_DELETED", device="stick0")
                wait_line(log, "AUTOMOUNT gone", seen, TOLD_SECONDS)

                seen = len(log)
                plugged = time.monotonic()
                qmp.execute("device_add", **REPLUG_DEVICE)
                told, result = next_answer("of the return")
                returned.append(told - plugged)
                self.assertEqual(result, SERIAL_TEXT)
                wait_line(log, "AUTOMOUNT /dev/", seen, TOLD_SECONDS)
            self.assertTrue(answers.empty(), answers.queue)
        finally:
            qmp.close()
            vm.kill()
            vm.wait()
            vm.stdout.close()
        print(f"\ndevice_del to the watcher's 'error', p50 of {REPLUGS}: "
              f"{statistics.median(removed) * 1000:.0f} ms "
              f"({', '.join(f'{s * 1000:.0f}' for s in removed)} ms)")
        print(f"device_add to the watcher's serial (the guest's automounter's "
              f"0.1 s polling and its mount included), p50 of {REPLUGS}: "
              f"{statistics.median(returned) * 1000:.0f} ms "
              f"({', '.join(f'{s * 1000:.0f}' for s in returned)} ms)")
        print(*[l for l in log if l.startswith("AUTOMOUNT")], sep="\n")


if __name__ == "__main__":
    mode = sys.argv.pop(1)
    BINARY = os.path.abspath(sys.argv.pop(1))
    WORK = os.path.abspath(sys.argv.pop(1))
    os.makedirs(WORK, exist_ok=True)
    if mode == "prepare":
        suite = sys.argv.pop(1) if len(sys.argv) > 1 else qs.running_suite()
        print("kernel and initramfs:", *build_initramfs(suite))
    else:
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        unittest.main(verbosity=2)
