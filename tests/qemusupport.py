"""What the qemu tests share (tests/vm and tests/systemd), found through
PYTHONPATH like testsupport.py:

- Debian packages fetched with apt-get download, nothing installed, of
  any release and architecture, with lists of their own
  (tools/debian_archive.py, kept in build-apt/ of the source tree): the
  kernel linux-image-ARCH depends on today, and Debian's static busybox;
- the kernel laid out alike whatever release it comes from: modules under
  lib/modules and uncompressed (Debian 13 ships usr/lib/modules and
  .ko.xz), and the module index made with busybox's depmod;
- the closure of a list of modules in load order, leaving out those built
  into the kernel;
- an initramfs written as a newc archive, without cpio or root;
- stick images laid out without mounting anything, and disk images
  copied sparse;
- for amd64 guests, UEFI through OVMF with an NVRAM file of the guest's
  own, and a TPM2 emulated by an swtpm process;
- asking the service through a port forward, from the host.
"""

import gzip
import lzma
import os
import re
import shutil
import subprocess
import time

import zmq

import testsupport as ts

import debian_archive

# The source tree, whose build-apt/ keeps apt's lists for other releases.
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MiB = 1024 * 1024


def sh(*args, **kw):
    return subprocess.run(args, check=True, capture_output=True, text=True,
                          **kw).stdout


def host_arch():
    """This machine's Debian architecture (amd64)."""
    return sh("dpkg", "--print-architecture").strip()


def running_suite():
    """The running release's code name (bookworm, trixie)."""
    return debian_archive.codename()


def apt(suite, arch, *args, cwd=None):
    """apt-get or apt-cache over SUITE's packages of ARCH, with lists of
    their own: its output."""
    cache = os.path.join(SOURCE, "build-apt", f"{suite}-{arch}")
    return debian_archive.run_apt(cache, suite, arch, *args, check=True,
                                  capture_output=True, text=True, cwd=cwd).stdout


def download(package, into, arch=None, suite=None):
    """Fetches a Debian package of `suite` (the running release's unless
    given) and `arch` (this machine's unless given) without installing it;
    once per folder."""
    arch, suite = arch or host_arch(), suite or running_suite()
    into = os.path.join(into, suite)
    os.makedirs(into, exist_ok=True)
    suffixes = (f"_{arch}.deb", "_all.deb")

    def found():
        return [f for f in os.listdir(into)
                if f.startswith(package + "_") and f.endswith(suffixes)]

    if not found():
        apt(suite, arch, "apt-get", "download", "-q", package, cwd=into)
    return os.path.join(into, found()[0])


def kernel_package(arch=None, flavour=None, suite=None):
    """The package linux-image-FLAVOUR (the architecture's name unless
    given) of ARCH and SUITE depends on today (its name changes)."""
    arch, suite = arch or host_arch(), suite or running_suite()
    out = apt(suite, arch, "apt-cache", "depends", f"linux-image-{flavour or arch}")
    return re.search(r"Depends: (linux-image-[^\s:]+)", out).group(1)


def busybox(work, arch=None, suite=None):
    """Debian's static busybox (of `arch`, else of this machine), unpacked
    in `work` once: its path, /bin/busybox in Debian 12's package and
    /usr/bin/busybox in 13's."""
    arch, suite = arch or host_arch(), suite or running_suite()
    bbroot = f"{work}/busybox-{suite}-{arch}"
    if not os.path.exists(bbroot):
        sh("dpkg-deb", "-x", download("busybox-static", f"{work}/debs", arch, suite),
           bbroot + ".tmp")
        os.rename(bbroot + ".tmp", bbroot)
    for path in ("usr/bin/busybox", "bin/busybox"):
        if os.path.isfile(f"{bbroot}/{path}"):
            return f"{bbroot}/{path}"
    raise FileNotFoundError(f"no busybox in {bbroot}")


def decompress_modules(moddir):
    """Compressed modules (.ko.xz, .ko.gz) replaced by plain .ko files, for
    busybox's depmod and modprobe."""
    openers = {".xz": lzma.open, ".gz": gzip.open}
    for folder, _, names in os.walk(moddir):
        for name in names:
            stem, suffix = os.path.splitext(name)
            if stem.endswith(".ko") and suffix in openers:
                with openers[suffix](os.path.join(folder, name)) as f:
                    data = f.read()
                with open(os.path.join(folder, stem), "wb") as f:
                    f.write(data)
                os.remove(os.path.join(folder, name))
            elif stem.endswith(".ko"):
                raise RuntimeError(f"a module compressed as {suffix}: {name}")


def kernel(work, arch=None, flavour=None, suite=None):
    """Debian's kernel of SUITE and ARCH, unpacked in `work` once (apt-get
    download, nothing installed) and laid out as the tests read it: the
    modules under lib/modules, uncompressed, with their index.  (version,
    unpacked root)."""
    arch, suite = arch or host_arch(), suite or running_suite()
    package = kernel_package(arch, flavour, suite)
    version = package[len("linux-image-"):]
    root = f"{work}/{package}"
    if os.path.exists(root):
        return version, root
    partial = root + ".tmp"
    sh("rm", "-rf", partial)
    sh("dpkg-deb", "-x", download(package, f"{work}/debs", arch, suite), partial)
    if not os.path.exists(f"{partial}/lib/modules") and \
            os.path.isdir(f"{partial}/usr/lib/modules"):
        os.makedirs(f"{partial}/lib")
        os.rename(f"{partial}/usr/lib/modules", f"{partial}/lib/modules")
    decompress_modules(f"{partial}/lib/modules/{version}")
    sh(busybox(work), "depmod", "-b", partial, version)
    os.rename(partial, root)
    return version, root


def module_paths(root, version):
    """The kernel's modules by name ("_" for "-"): their paths relative to
    the modules folder, and what each depends on."""
    with open(f"{root}/lib/modules/{version}/modules.dep") as f:
        deps = {}
        for line in f:
            path, _, rest = line.partition(":")
            deps[path] = rest.split()
    return {module_name(p): p for p in deps}, deps


def module_name(path):
    return os.path.basename(path).split(".ko")[0].replace("-", "_")


def loadable(root, version, names):
    """Those of `names` that are modules of this kernel; the rest must be
    built into it (virtio_pci is in Debian 13's)."""
    by_name, _ = module_paths(root, version)
    with open(f"{root}/lib/modules/{version}/modules.builtin") as f:
        builtin = {module_name(line.strip()) for line in f}
    missing = [n for n in names if module_name(n) not in set(by_name) | builtin]
    if missing:
        raise RuntimeError(f"kernel {version} has neither module nor built-in {missing}")
    return [n for n in names if module_name(n) in by_name]


def module_closure(root, version, names):
    """The .ko files of those of `names` that are modules, and everything
    they depend on, in load order."""
    by_name, deps = module_paths(root, version)
    order = []

    def visit(path):
        for d in deps[path]:
            visit(d)
        if path not in order:
            order.append(path)

    for name in loadable(root, version, names):
        visit(by_name[module_name(name)])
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


def copy_sparse(source, target):
    """A copy of the disk image `source` taking no room for its holes."""
    sh("cp", "--sparse=always", source, target)


# --- UEFI and a TPM2 (amd64) ---------------------------------------------

OVMF = "/usr/share/OVMF"
# OVMF's builds (code, variables' template) in the order taken: Debian 13's
# ovmf ships only the 4 MiB ones, Debian 12's both.  The plain builds, not
# the Secure Boot ones, which need qemu's SMM.
OVMF_BUILDS = [("OVMF_CODE_4M.fd", "OVMF_VARS_4M.fd"), ("OVMF_CODE.fd", "OVMF_VARS.fd")]


def ovmf_files():
    """The firmware and the template of its variables, of the first build
    installed (Debian's ovmf package)."""
    for code, variables in OVMF_BUILDS:
        if os.path.exists(f"{OVMF}/{code}") and os.path.exists(f"{OVMF}/{variables}"):
            return f"{OVMF}/{code}", f"{OVMF}/{variables}"
    raise FileNotFoundError(f"no OVMF build in {OVMF}: install Debian's ovmf package")


def uefi_options(variables):
    """qemu's options that boot through OVMF, its NVRAM kept in the file
    `variables` (made from the firmware's template when missing).  Direct
    kernel boot (-kernel) still works: OVMF starts the kernel through its
    EFI stub."""
    code, template = ovmf_files()
    if not os.path.exists(variables):
        shutil.copyfile(template, variables)
    return ["-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={code}",
            "-drive", f"if=pflash,format=raw,unit=1,file={variables}"]


def start_swtpm(state, socket_path, log_path, seconds=10):
    """An swtpm process emulating a TPM2 whose state is kept in the folder
    `state` (an empty one is a new TPM), listening for qemu on its control
    socket `socket_path`: the process, once the socket is there.  It ends
    when qemu closes that socket (--terminate), and with this process
    (setpriv's parent-death signal), so a failed test leaves none behind."""
    os.makedirs(state, exist_ok=True)
    if os.path.lexists(socket_path):
        os.remove(socket_path)
    with open(log_path, "wb") as log:
        process = subprocess.Popen(
            ["setpriv", "--pdeathsig", "KILL",
             "swtpm", "socket", "--tpm2", "--tpmstate", f"dir={state}",
             "--ctrl", f"type=unixio,path={socket_path}", "--terminate",
             "--log", f"file={log_path},level=1"],
            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + seconds
    while not os.path.exists(socket_path):
        if process.poll() is not None or time.monotonic() > deadline:
            stop_swtpm(process, 0)
            with open(log_path, errors="replace") as f:
                raise RuntimeError(f"swtpm made no socket in {seconds} s "
                                   f"(exit {process.returncode}): {f.read()[-2000:]}")
        time.sleep(0.02)
    return process


def stop_swtpm(process, seconds=10):
    """Waits for swtpm to end once qemu has let go of it, killing it after
    `seconds`."""
    try:
        process.wait(seconds)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def tpm_options(socket_path):
    """qemu's options for a TPM2 on the TIS interface, emulated by the
    swtpm listening on `socket_path`."""
    return ["-chardev", f"socket,id=tpm,path={socket_path}",
            "-tpmdev", "emulator,id=tpm0,chardev=tpm",
            "-device", "tpm-tis,tpmdev=tpm0"]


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
