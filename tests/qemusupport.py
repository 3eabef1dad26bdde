"""What the qemu tests share (tests/vm and tests/systemd), found through
PYTHONPATH like testsupport.py:

- Debian packages fetched with apt-get download, nothing installed, of
  this machine's architecture or another: the kernel linux-image-ARCH
  depends on today, and Debian's static busybox;
- the kernel's modules: the closure of a list in load order, the module
  index made with busybox's depmod;
- an initramfs written as a newc archive, without cpio or root;
- stick images laid out without mounting anything;
- asking the service through a port forward, from the host.
"""

import os
import re
import subprocess

import zmq

import testsupport as ts

MiB = 1024 * 1024


def sh(*args, **kw):
    return subprocess.run(args, check=True, capture_output=True, text=True,
                          **kw).stdout


def host_arch():
    """This machine's Debian architecture (amd64)."""
    return sh("dpkg", "--print-architecture").strip()


def download(package, into, arch=None):
    """Fetches a Debian package without installing it; once per workdir.
    With `arch`, the package of that architecture (a foreign one must have
    been added with dpkg --add-architecture)."""
    os.makedirs(into, exist_ok=True)
    wanted = f"{package}:{arch}" if arch else package
    suffixes = (f"_{arch or host_arch()}.deb", "_all.deb")

    def found():
        return [f for f in os.listdir(into)
                if f.startswith(package + "_") and f.endswith(suffixes)]

    if not found():
        try:
            sh("apt-get", "download", "-q", wanted, cwd=into)
        except subprocess.CalledProcessError:
            sh("apt-get", "update", "-q")
            sh("apt-get", "download", "-q", wanted, cwd=into)
    return os.path.join(into, found()[0])


def kernel_package(arch="amd64", flavour=None):
    """The package linux-image-FLAVOUR (the architecture's name unless
    given) of ARCH depends on today (its name changes)."""
    meta = f"linux-image-{flavour or arch}:{arch}"
    out = sh("apt-cache", "depends", meta)
    match = re.search(r"Depends: (linux-image-[^\s:]+)", out)
    if not match:
        sh("apt-get", "update", "-q")
        match = re.search(r"Depends: (linux-image-[^\s:]+)",
                          sh("apt-cache", "depends", meta))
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


def busybox(work, arch=None):
    """Debian's static busybox (of `arch`, else of this machine), unpacked
    in `work` once: its path."""
    if arch == host_arch():
        arch = None
    bbroot = f"{work}/busybox" + (f"-{arch}" if arch else "")
    if not os.path.exists(bbroot):
        sh("dpkg-deb", "-x", download("busybox-static", f"{work}/debs", arch),
           bbroot)
    return f"{bbroot}/bin/busybox"


def busybox_and_depmod(work, root, version):
    """This machine's busybox, unpacked in `work` once; with it, the module
    index of the kernel unpacked at `root` (the package ships none)."""
    host_busybox = busybox(work)
    if not os.path.exists(f"{root}/lib/modules/{version}/modules.dep"):
        sh(host_busybox, "depmod", "-b", root, version)
    return host_busybox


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


def ask(port, private_key, decrypt=True):
    """Queries the forwarded port; the forward accepts before the guest's
    service listens, so a request that gets no reply is retried.  The
    plaintext, or with `decrypt` false the reply frame as it came."""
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
                return ts.decrypt(private_key, reply) if decrypt else reply
            except zmq.Again:
                pass
            finally:
                sock.close()
        raise AssertionError("no reply through the forward")
    finally:
        context.destroy(linger=0)
