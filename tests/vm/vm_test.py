"""The service on a real Linux kernel: boots Debian's stock kernel under qemu
(TCG) with emulated USB sticks whose serial numbers we choose, runs the real
sealed-seriald inside, queries it from the host through a port forward and
checks the serial that comes back (decrypted with python3-cryptography).

usage: PYTHONPATH=tests python3 tests/vm/vm_test.py prepare SEALED_SERIALD WORKDIR
       PYTHONPATH=tests unshare --net python3 tests/vm/vm_test.py run SEALED_SERIALD WORKDIR

`prepare` downloads the kernel and busybox (apt-get download, nothing is
installed) and builds the initramfs in WORKDIR, where they are kept between
runs; `run` boots the matrix in its own network namespace, so that the port
forwards listen on a loopback of its own.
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

import zmq

import testsupport as ts

HERE = os.path.dirname(os.path.abspath(__file__))
BINARY = WORK = None
ONLY = os.environ.get("SEALED_SERIAL_VM_ONLY", "")  # a part of variant names
MODULES = ["xhci-pci", "ehci-pci", "usb-storage", "uas", "sd_mod", "vfat",
           "nls_cp437", "nls_ascii", "crc32c_generic", "ext4", "virtio_pci",
           "virtio_net", "dm_mod"]
BOOT_SECONDS = 180


def sh(*args, **kw):
    return subprocess.run(args, check=True, capture_output=True, text=True,
                          **kw).stdout


# --- The guest: kernel, modules, busybox, the service, in one initramfs ----

def download(package, into):
    """Fetches a Debian package without installing it; once per workdir."""
    os.makedirs(into, exist_ok=True)
    found = [f for f in os.listdir(into) if f.startswith(package + "_")]
    if not found:
        try:
            sh("apt-get", "download", "-q", package, cwd=into)
        except subprocess.CalledProcessError:
            sh("apt-get", "update", "-q")
            sh("apt-get", "download", "-q", package, cwd=into)
        found = [f for f in os.listdir(into) if f.startswith(package + "_")]
    return os.path.join(into, found[0])


def kernel_package():
    """The package linux-image-amd64 depends on today (its name changes)."""
    out = sh("apt-cache", "depends", "linux-image-amd64")
    match = re.search(r"Depends: (linux-image-\S+)", out)
    if not match:
        sh("apt-get", "update", "-q")
        match = re.search(r"Depends: (linux-image-\S+)",
                          sh("apt-cache", "depends", "linux-image-amd64"))
    return match.group(1)


def module_closure(root, version, names):
    """The .ko files of `names` and everything they depend on, in load order."""
    with open(f"{root}/lib/modules/{version}/modules.dep") as f:
        deps = {}
        for line in f:
            path, _, rest = line.partition(":")
            deps[path] = rest.split()
    by_name = {os.path.basename(p)[:-3].replace("_", "-"): p for p in deps}
    order = []

    def visit(path):
        for d in deps[path]:
            visit(d)
        if path not in order:
            order.append(path)

    for name in names:
        visit(by_name[name.replace("_", "-")])
    return order


def cpio(entries):
    """An uncompressed newc archive of (name, mode, data) entries."""
    out = bytearray()
    for ino, (name, mode, data) in enumerate(entries + [("TRAILER!!!", 0, b"")], 1):
        encoded = name.encode() + b"\0"
        fields = [ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(encoded), 0]
        out += b"070701" + b"".join(b"%08X" % f for f in fields) + encoded
        out += b"\0" * (-len(out) % 4) + data
        out += b"\0" * (-len(out) % 4)
    return bytes(out)


def busybox_and_depmod(work, root, version):
    """Debian's static busybox, unpacked in `work` once; with it, the module
    index of the kernel unpacked at `root` (the package ships none)."""
    bbroot = f"{work}/busybox"
    if not os.path.exists(bbroot):
        sh("dpkg-deb", "-x", download("busybox-static", f"{work}/debs"), bbroot)
    busybox = f"{bbroot}/bin/busybox"
    if not os.path.exists(f"{root}/lib/modules/{version}/modules.dep"):
        sh(busybox, "depmod", "-b", root, version)
    return busybox


def initramfs(files, dirs):
    """A newc archive of `files` (guest path -> (mode, data)), with the
    folders `dirs` and every folder that holds a file."""
    dirs = set(dirs)
    for guest in files:
        parent = os.path.dirname(guest)
        while parent != "/":
            dirs.add(parent)
            parent = os.path.dirname(parent)
    entries = [(d[1:], 0o040755, b"") for d in sorted(dirs)]
    entries += [(g[1:], mode, data) for g, (mode, data) in sorted(files.items())]
    return cpio(entries)


def add_dmsetup(add_file):
    """The host's dmsetup and its shared libraries, for the guest to make
    device-mapper mappings over a stick (busybox has no such applet)."""
    dmsetup = shutil.which("dmsetup") or "/usr/sbin/dmsetup"
    add_file("/sbin/dmsetup", dmsetup)
    for lib in re.findall(r"(/\S+\.so[.\d]*) \(", sh("ldd", dmsetup)):
        add_file(lib, os.path.realpath(lib))


def build_initramfs():
    """The kernel and an initramfs holding busybox, the drivers and the
    service with its shared libraries, as WORK/vmlinuz and WORK/initrd.cpio;
    the downloads are kept in WORK by kernel version."""
    package = kernel_package()
    version = package[len("linux-image-"):]
    kernel = f"{WORK}/vmlinuz"
    initrd = f"{WORK}/initrd.cpio"
    root = f"{WORK}/root-{version}"
    if not os.path.exists(root):
        sh("dpkg-deb", "-x", download(package, f"{WORK}/debs"), root + ".tmp")
        os.rename(root + ".tmp", root)
    shutil.copy(f"{root}/boot/vmlinuz-{version}", kernel)
    busybox = busybox_and_depmod(WORK, root, version)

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


# --- Sticks: disk images laid out without mounting anything ---------------

MiB = 1024 * 1024


def image(path, label, layout):
    """A disk image: `layout` is "mbr1" (vfat on partition 1), "mbr2"
    (vfat on partition 2 of two), "gpt10" (vfat on partition 10 of a GPT
    disk) or "whole-ext4" (ext4 on the whole disk, no partition table)."""
    with open(path, "wb") as f:
        f.truncate(32 * MiB)
    if layout == "whole-ext4":
        sh("mke2fs", "-q", "-t", "ext4", "-L", label, "-F", path, "32M")
        return
    if layout == "mbr1":
        table, partition = "label: dos\nstart=2048, size=16384, type=c\n", 1
    elif layout == "mbr2":
        table, partition = ("label: dos\nstart=2048, size=8192, type=83\n"
                            "start=10240, size=16384, type=c\n"), 2
    else:  # gpt10: nine small partitions, then the tagged one
        table = "label: gpt\n" + "".join(
            f"start={2048 + i * 2048}, size=2048\n" for i in range(9))
        table += "start=20480, size=16384\n"
        partition = 10
    sh("sfdisk", "-q", path, input=table)
    start = int(re.search(rf"{re.escape(path)}{partition} +(\d+)",
                          sh("sfdisk", "-l", "-o", "Device,Start", path)).group(1))
    sh("mkfs.vfat", "-n", label, "--offset", str(start), path, "8192")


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


def ask(port, private_key):
    """Queries the forwarded port; the forward accepts before the guest's
    service listens, so a request that gets no reply is retried."""
    context = zmq.Context()
    try:
        for _ in range(20):
            sock = context.socket(zmq.REQ)
            sock.setsockopt(zmq.LINGER, 0)
            sock.setsockopt(zmq.RCVTIMEO, 3000)
            sock.connect(f"tcp://127.0.0.1:{port}")
            sock.send(ts.spki(private_key))
            try:
                reply = sock.recv()
                return ts.decrypt(private_key, reply)
            except zmq.Again:
                pass
            finally:
                sock.close()
        raise AssertionError("no reply through the forward")
    finally:
        context.destroy(linger=0)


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
                plaintext = ask(17900 + index, private_key)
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
        print("kernel and initramfs:", *build_initramfs())
    else:
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        unittest.main(verbosity=2)
