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
import os
import queue
import re
import shutil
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

def boot(kernel, initrd, usb_args, port, log):
    command = ["qemu-system-x86_64", "-machine", "q35", "-m", "512",
               "-accel", "tcg", "-display", "none", "-serial", "stdio",
               "-no-reboot", "-kernel", kernel, "-initrd", initrd,
               "-append", "console=ttyS0 panic=-1 quiet",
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
