"""The Debian package under a real systemd: a Debian system (12 or 13)
booted under qemu (TCG) with systemd as its first process, the project's
packages installed in it through apt from the project's signed repository
served over HTTP from the host, an emulated USB stick with a known serial,
and the service asked from the host through a port forward.

usage: PYTHONPATH=tests:tools python3 tests/systemd/systemd_test.py prepare SOURCE_DIR WORKDIR [ARCH [RELEASE]]

Prepares in WORKDIR, where the downloads and the root tree are kept between
runs: the root tree of Debian's release RELEASE (bookworm, trixie; the
running release's unless given; made by mmdebstrap from the Debian archive
apt's sources name, whatever release they name it for), that release's kernel
and an initramfs that mounts the root image, the packages built from
SOURCE_DIR for that release (for the running release as tools/dev package
builds them, for another inside a tree of its own as tools/dev package
--release builds them) and the apt repository of them
(packaging/build-repository, signed with a test key kept in WORKDIR), then
a root image with the packages installed inside the tree as README says
(keyring, sources file, apt update, apt install), the repository served
over HTTP at the address the guest has for the host.  Then it boots the
image in a network namespace of its own (so the port forward listens on a
private loopback, and the repository is served there) and drives the guest
through a serial port of its own joined to a unix socket.  The Debian 13
guest also upgrades through apt to a next version made for the test, and
sees apt refuse what the repository's key did not sign.

ARCH is a Debian architecture, this machine's (amd64) by default.  For
another (arm64, armhf) the packages are cross-built, the root tree's
packages are configured by their own programs run through qemu-user-static
(binfmt_misc), installed with dpkg, and the guest is booted under that
architecture's qemu.

Exits 77 (skipped) when apt's sources name no Debian archive to make the
root tree from.
"""

import base64
import functools
import glob
import hashlib
import http.server
import lzma
import os
import queue
import re
import shlex
import shutil
import socket
import subprocess
import sys
import threading
import time
import unittest

import zmq
from cryptography.hazmat.primitives import serialization

import qemusupport as qs
import testsupport as ts
from qemusupport import initramfs, module_closure, sh

SOURCE = WORK = None
ARCH = "amd64"
SUITE = None                     # the guest's Debian release
# Each release's systemd: its version, and whether it is built with the BPF
# framework, as systemctl --version says.
SYSTEMD = {"bookworm": ("252", "-BPF_FRAMEWORK"),
           "trixie": ("257", "+BPF_FRAMEWORK")}
SERIAL = "SYSD 0011 K"           # as the stick's USB device reports it
EXPECTED = b"SYSD0011K\n"        # as the service seals it
PORT = 7902
SECRET = "/etc/sealed-serial/service.key"     # where a plain secret is kept
PUBLIC = SECRET + ".pub"
SEALED = "/etc/credstore.encrypted/sealed-seriald.key"
OPENED = "/run/sealed-serial-key/service.key"  # this boot's, for the service
BOOT_SECONDS = 240
SKIPPED = 77

# Drivers the initramfs loads to reach the root file system.
INITRAMFS_MODULES = ["virtio_pci", "virtio_blk", "crc32c_generic", "ext4"]
# Drivers the booted system's udev loads from the root tree: the root disk,
# the network card, the stick's controller, disk and file system, the
# automounter, and device-mapper with what a LUKS2 volume asks of the
# kernel's crypto.  A trimmed set keeps the image small and the boot short.
TREE_MODULES = INITRAMFS_MODULES + [
    "virtio_net", "xhci-pci", "usb-storage", "uas", "sd_mod", "vfat",
    "nls_cp437", "nls_ascii", "nls_utf8", "autofs4",
    "dm_mod", "dm_crypt", "xts", "ecb", "algif_skcipher", "algif_hash"]
# Packages of the root tree besides the package's own dependencies: with
# cryptsetup and dmsetup (whose udev rules cryptsetup waits on) and mkfs.vfat
# to make an encrypted stick.
TREE_PACKAGES = ["systemd-sysv", "udev", "kmod", "dbus",
                 "cryptsetup-bin", "dmsetup", "dosfstools",
                 # A C program is built in the guest against libsealedserial-dev.
                 "gcc", "libc6-dev", "pkg-config"]
# The TPM2 drivers (tpm_tis, tpm_crb) are built into Debian's amd64 kernels
# of both releases, so no module is added for them; the libraries systemd
# opens for a TPM2 (tss2's esys, rc, mu and the device TCTI) have names
# that carry their versions and differ between releases (t64): tpm2-tools,
# whose name does not change, pulls them on both.
TPM_PACKAGES = ["tpm2-tools"]

# What differs between the architectures the guest runs on; the rest of
# the test is the same for all.
MACHINES = {
    "amd64": {
        "qemu": ["qemu-system-x86_64", "-machine", "q35"],
        "console": "ttyS0",
        # The control channel: the second serial port.
        "control": ["-serial", "chardev:control"],
        "control_device": "/dev/ttyS1",
        "boot_seconds": BOOT_SECONDS,
        "all_phases": True,
        # Its guests may boot through UEFI with a TPM2 (Guest's firmware).
        "tree_packages": TPM_PACKAGES,
    },
    "arm64": {
        # pauth-impdef: the emulated CPU authenticates pointers with a
        # cheap algorithm of qemu's own instead of QARMA5, which is what
        # qemu's manual advises for speed under TCG; the guest sees the
        # same features.
        "qemu": ["qemu-system-aarch64", "-machine", "virt",
                 "-cpu", "max,pauth-impdef=on"],
        "console": "ttyAMA0",
        # virt has one serial port of its own: the control channel is a
        # 16550 on PCI, the guest's first 8250 port.
        "control": ["-device", "pci-serial,chardev=control"],
        "control_device": "/dev/ttyS0",
        "boot_seconds": 3 * BOOT_SECONDS,
        # Another architecture under TCG is slow: its run checks the start
        # at boot, "error" and the journal line, the serial, and the
        # restart after SIGKILL (the first phases of the first test), and
        # leaves the rest (the same unit under the same systemd) to this
        # machine's own.
        "all_phases": False,
    },
    "armhf": {
        # 32-bit Arm: Debian's kernel for boards with several platforms
        # (armmp), on the same machine and control channel as arm64.  That
        # kernel has no large physical addresses (LPAE): highmem=off keeps
        # the PCI host's configuration space below 4 GiB, where it finds it.
        "qemu": ["qemu-system-arm", "-machine", "virt,highmem=off",
                 "-cpu", "cortex-a15"],
        "kernel_flavour": "armmp",
        "console": "ttyAMA0",
        "control": ["-device", "pci-serial,chardev=control"],
        "control_device": "/dev/ttyS0",
        "boot_seconds": 3 * BOOT_SECONDS,
        "all_phases": False,
    },
}
# The qemu-user-static emulator that runs a foreign architecture's programs.
QEMU_USER = {"arm64": "aarch64", "armhf": "arm"}


def machine():
    return MACHINES[ARCH]


def foreign():
    return ARCH != qs.host_arch()


# --- The root tree, made once and kept --------------------------------------

# The project's packages installed in the guest (sealed-serial's own .deb
# is /root/sealed-serial.deb there, installed again by the sequence).
GUEST_PACKAGES = ("sealed-serial", "libsealedserial1", "libsealedserial-dev",
                  "python3-sealed-serial")


def package_name(deb):
    return os.path.basename(deb).split("_")[0]


def package_depends(deb):
    """The package names the .deb depends on, alternatives' first names."""
    names = []
    for item in sh("dpkg-deb", "-f", deb, "Depends").split(","):
        # "python3:any" is python3 of any architecture: the package's name.
        name = item.split("|")[0].split("(")[0].strip().split(":")[0]
        if name:
            names.append(name)
    return names


def root_tree(archive, depends):
    """A Debian system of SUITE with systemd, made by mmdebstrap and kept in
    WORK by its package list; apt's sources inside it are dropped (the
    guest has no archive)."""
    include = sorted(set(TREE_PACKAGES + machine().get("tree_packages", []) + depends))
    words = ["mmdebstrap", SUITE, ARCH] + include
    key = hashlib.sha256(" ".join(words).encode()).hexdigest()[:12]
    tree = f"{WORK}/rootfs-{key}"
    if os.path.isdir(tree):
        return tree, 0.0
    uri, keyring = archive
    partial = tree + ".partial"
    shutil.rmtree(partial, ignore_errors=True)
    start = time.monotonic()
    # Another architecture's packages are configured by their own programs
    # through qemu-user-static; mmdebstrap resolves and downloads with this
    # machine's apt, so only dpkg and the maintainer scripts run emulated
    # (debootstrap's second stage also parses the archive's package lists
    # with the emulated perl, several times over, which makes it several
    # times slower).  The check for that emulator is ours (run_foreign_programs).
    command = ["unshare", "--mount", "--propagation", "private",
               "mmdebstrap", "--mode=root", "--variant=minbase",
               "--architectures=" + ARCH, "--skip=check/qemu",
               "--include=" + ",".join(include)]
    if keyring:
        command.append("--keyring=" + keyring)
    command += [SUITE, partial, uri]
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError("mmdebstrap failed:\n" + result.stdout[-2000:] +
                           result.stderr[-3000:])
    forget_archive(partial)
    os.rename(partial, tree)
    return tree, time.monotonic() - start


def run_foreign_programs():
    """Lets this machine run ARCH's programs, in a chroot too: registers
    qemu-user-static's binfmt_misc entry from its own file unless it is
    there.  Its flag F has the kernel open the emulator at registration, so
    the emulator need not be inside the tree."""
    name = QEMU_USER[ARCH]
    folder = "/proc/sys/fs/binfmt_misc"
    if not os.path.exists(f"{folder}/register"):
        sh("mount", "-t", "binfmt_misc", "binfmt_misc", folder)
    entry = f"{folder}/qemu-{name}"
    if not os.path.exists(entry):
        with open(f"/usr/lib/binfmt.d/qemu-{name}.conf") as f:
            rule = f.read().strip()
        with open(f"{folder}/register", "w") as f:
            f.write(rule)
    with open(entry) as f:
        state = f.read()
    if not state.startswith("enabled") or not re.search(r"^flags: .*F", state, re.M):
        raise RuntimeError(f"{entry} is not an enabled entry with flag F:\n{state}")


def forget_archive(tree):
    """Drops what names the archive: apt's sources, lists and caches."""
    for pattern in ["etc/apt/sources.list", "etc/apt/sources.list.d/*",
                    "var/lib/apt/lists/*", "var/cache/apt/*.bin",
                    "var/cache/apt/archives/*.deb", "var/log/bootstrap.log"]:
        for path in glob.glob(f"{tree}/{pattern}"):
            if os.path.isfile(path):
                os.remove(path)


# --- Kernel, initramfs and modules ----------------------------------------

INIT = """#!/bin/busybox sh
# Loads the root disk's drivers, mounts it and hands over to systemd.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
for m in {modules}; do modprobe "$m" || echo "MODPROBE-FAILED $m"; done
i=0
until [ -b /dev/vda ] || [ $i -ge 100 ]; do sleep 0.1; i=$((i + 1)); done
mkdir -p /newroot
mount -t ext4 -o rw /dev/vda /newroot || echo "ROOT-MOUNT-FAILED"
mount --move /dev /newroot/dev
umount /sys /proc
exec switch_root /newroot /sbin/init
"""


def kernel_files():
    """The guest release's kernel, unpacked in WORK (apt-get download,
    nothing installed): (version, unpacked root)."""
    return qs.kernel(WORK, ARCH, machine().get("kernel_flavour"), SUITE)


def build_initramfs(version, root):
    busybox = qs.busybox(WORK, ARCH, SUITE)  # the guest's
    modules = qs.loadable(root, version, INITRAMFS_MODULES)
    files = {"/bin/busybox": (0o100755, open(busybox, "rb").read()),
             "/init": (0o100755, INIT.format(modules=" ".join(modules)).encode())}
    moddir = f"/lib/modules/{version}"
    for path in module_closure(root, version, modules):
        files[f"{moddir}/{path}"] = (0o100644, open(f"{root}{moddir}/{path}", "rb").read())
    for name in ("modules.dep", "modules.order", "modules.builtin"):
        files[f"{moddir}/{name}"] = (0o100644, open(f"{root}{moddir}/{name}", "rb").read())
    with open(f"{WORK}/initrd.cpio", "wb") as f:
        f.write(initramfs(files, {"/proc", "/sys", "/dev", "/newroot"}))
    shutil.copy(f"{root}/boot/vmlinuz-{version}", f"{WORK}/vmlinuz")


def add_modules(tree, version, root):
    moddir = f"/lib/modules/{version}"
    for path in module_closure(root, version, TREE_MODULES):
        os.makedirs(os.path.dirname(f"{tree}{moddir}/{path}"), exist_ok=True)
        shutil.copy(f"{root}{moddir}/{path}", f"{tree}{moddir}/{path}")
    for name in ("modules.order", "modules.builtin", "modules.builtin.modinfo"):
        if os.path.exists(f"{root}{moddir}/{name}"):
            shutil.copy(f"{root}{moddir}/{name}", f"{tree}{moddir}/{name}")
    sh("chroot", tree, "depmod", version)


# --- The guest system's own set-up -----------------------------------------

NETWORK = """[Match]
Name=en*

[Network]
DHCP=ipv4
"""

# One command per line in, its output and "@@END <status>" out, on the
# control device, a serial port of the guest.
CONTROL = """#!/bin/bash
stty -F {device} raw -echo
exec <{device} >{device} 2>&1
echo "@@READY"
while IFS= read -r line; do
  out=$(bash -c "$line" 2>&1)
  status=$?
  printf '%s\\n@@END %d\\n' "$out" "$status"
done
"""

CONTROL_UNIT = """[Unit]
Description=Test control channel on a serial port of its own

[Service]
ExecStart=/usr/local/sbin/test-control
Restart=always
RestartSec=1

[Install]
WantedBy=multi-user.target
"""


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def build_image(tree_cache, version, kroot, debs, served):
    """The root image of this run: the kept tree copied, the kernel's
    modules, network and control channel set up, the packages installed
    (their maintainer scripts do the enabling) through apt from the
    repository `served`, or by dpkg for another architecture, laid into an
    ext4 image with mke2fs -d."""
    tree = f"{WORK}/tree"
    if os.path.exists(tree):
        shutil.rmtree(tree)
    sh("cp", "-a", tree_cache, tree)
    forget_archive(tree)
    add_modules(tree, version, kroot)
    write(f"{tree}/etc/hostname", "guest\n")
    write(f"{tree}/etc/systemd/network/20-qemu.network", NETWORK)
    write(f"{tree}/usr/local/sbin/test-control",
          CONTROL.format(device=machine()["control_device"]), 0o755)
    write(f"{tree}/etc/systemd/system/test-control.service", CONTROL_UNIT)
    sh("chroot", tree, "systemctl", "enable", "systemd-networkd.service",
       "test-control.service")
    # A machine id of its own, so the first boot applies no presets: the
    # service is enabled by the package or not at all.
    machine_id = f"{tree}/etc/machine-id"
    if not os.path.exists(machine_id) or not open(machine_id).read().strip():
        write(machine_id, os.urandom(16).hex() + "\n", 0o444)
    inside = []
    for deb in debs:
        name = f"/root/{package_name(deb)}.deb"
        shutil.copy(deb, tree + name)
        inside.append(name)
    if foreign():
        sh("unshare", "--mount", "chroot", tree, "dpkg", "-i", *inside)
    else:
        install_through_apt(tree, served)
    link = f"{tree}/etc/systemd/system/multi-user.target.wants/sealed-seriald.service"
    if not os.path.islink(link):
        raise AssertionError("installing the package did not enable the service")
    size = int(sh("du", "-s", "--block-size=1M", tree).split()[0]) + 256
    image = f"{WORK}/root.img"
    if os.path.exists(image):
        os.remove(image)
    sh("mke2fs", "-q", "-t", "ext4", "-d", tree, "-F", image, f"{size}M")
    shutil.rmtree(tree)
    return image


# --- The project's apt repository, served from the host --------------------

# The guest reaches the repository at the host's address in qemu's user
# network: the loopback of the namespace it runs in, where the test serves
# the repository.  The tree is installed from the same address, served in a
# namespace of its own, so that its sources file is the guest's.
REPOSITORY_HOST = "10.0.2.2"
REPOSITORY_PORT = 8080
KEYRING = "/usr/share/keyrings/sealed-serial-archive-keyring.pgp"
SOURCES = f"""Types: deb
URIs: http://{REPOSITORY_HOST}:{REPOSITORY_PORT}/
Suites: {{suite}}
Components: main
Signed-By: {KEYRING}
"""
# The releases whose guest upgrades through apt and sees apt refuse what
# the repository's key did not sign: both (each adds about half a minute).
UPGRADE_RELEASES = ("bookworm", "trixie")
# The next version: the packages' own with this appended.
NEXT = "+1"


def build_repository(dist, out, key):
    sh(f"{SOURCE}/packaging/build-repository", "--test-key", key, dist, out)


def lay_out(debs, folder):
    """The packages in `folder` as tools/dev package --release lays them
    out (RELEASE/ARCH/): `folder`."""
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(f"{folder}/{SUITE}/{ARCH}")
    for deb in debs:
        shutil.copy(deb, f"{folder}/{SUITE}/{ARCH}/")
    return folder


def next_version(deb, into):
    """The package again as the next version, in `into`: its Version and
    its dependencies on its own version raised, as the next build would
    have them."""
    version = sh("dpkg-deb", "-f", deb, "Version").strip()
    root = f"{into}/unpacked"
    shutil.rmtree(root, ignore_errors=True)
    sh("dpkg-deb", "-R", deb, root)
    path = f"{root}/DEBIAN/control"
    with open(path) as f:
        control = f.read()
    control = re.sub(rf"^Version: {re.escape(version)}$", f"Version: {version}{NEXT}",
                     control, flags=re.M)
    control = re.sub(rf"\((>?=) {re.escape(version)}\)", rf"(\1 {version}{NEXT})", control)
    write(path, control)
    name, _, arch = os.path.basename(deb)[:-len(".deb")].split("_")
    out = f"{into}/{name}_{version}{NEXT}_{arch}.deb"
    sh("dpkg-deb", "--root-owner-group", "-Zxz", "--build", root, out)
    shutil.rmtree(root)
    return out


def change_packages_files(state, text):
    """Every Packages file of the repository `state`, plain or xz, at its
    name and by its hash, replaced by `text`, the Release file left as it
    was signed."""
    for parent, _, names in os.walk(f"{state}/dists/{SUITE}/main/binary-{ARCH}"):
        for name in names:
            path = os.path.join(parent, name)
            with open(path, "rb") as f:
                xz = f.read(6) == b"\xfd7zXZ\x00"
            with open(path, "wb") as f:
                f.write(lzma.compress(text) if xz else text)


def repositories(debs):
    """The repository of the packages, served at first (WORK/served); for
    a release that upgrades, with the next version as well (next), and the
    states apt refuses: the next version signed by another key (other-key),
    its Packages file changed after signing, to a version of the same size
    (changed-packages), and one of its packages changed after it was
    indexed (corrupt-package).  The states are in WORK/repositories."""
    states = f"{WORK}/repositories"
    shutil.rmtree(states, ignore_errors=True)
    key = f"{WORK}/archive-key"
    build_repository(lay_out(debs, f"{WORK}/dist"), f"{states}/first", key)
    serve(WORK, "first")
    if SUITE not in UPGRADE_RELEASES:
        return
    shutil.rmtree(f"{WORK}/next", ignore_errors=True)
    os.makedirs(f"{WORK}/next")
    newer = [next_version(deb, f"{WORK}/next") for deb in debs]
    dist = lay_out(debs + newer, f"{WORK}/dist-next")
    build_repository(dist, f"{states}/next", key)
    build_repository(dist, f"{states}/other-key", f"{WORK}/other-key")
    pool = f"pool/{SUITE}/main"
    shutil.copytree(f"{states}/next", f"{states}/corrupt-package")
    deb = glob.glob(f"{states}/corrupt-package/{pool}/sealed-serial_*{NEXT}_{ARCH}.deb")[0]
    with open(deb, "r+b") as f:
        f.seek(os.path.getsize(deb) // 2)
        byte = f.read(1)
        f.seek(-1, os.SEEK_CUR)
        f.write(bytes([byte[0] ^ 0xFF]))
    shutil.copytree(f"{states}/next", f"{states}/changed-packages")
    with open(f"{states}/next/dists/{SUITE}/main/binary-{ARCH}/Packages", "rb") as f:
        text = f.read().replace(NEXT.encode(), b"+9")
    change_packages_files(f"{states}/changed-packages", text)


def serve(work, state):
    """Makes the repository state the one served (WORK/served)."""
    link = f"{work}/served"
    if os.path.lexists(link + ".new"):
        os.remove(link + ".new")
    os.symlink(f"repositories/{state}", link + ".new")
    os.replace(link + ".new", link)


def install_through_apt(tree, served):
    """The packages installed in the tree as README says, from the
    repository served over HTTP in a network namespace where the guest's
    address of the host is the loopback's."""
    shutil.copy(f"{served}/sealed-serial-archive-keyring.pgp", tree + KEYRING)
    os.chmod(tree + KEYRING, 0o644)
    write(f"{tree}/etc/apt/sources.list.d/sealed-serial.sources",
          SOURCES.format(suite=SUITE))
    script = f"""set -e
ip link set lo up
ip addr add {REPOSITORY_HOST}/32 dev lo
{sys.executable} -m http.server --bind {REPOSITORY_HOST} --directory {served} {REPOSITORY_PORT} \
  >/dev/null 2>&1 &
trap 'kill $!' EXIT
for i in $(seq 100); do
  (: </dev/tcp/{REPOSITORY_HOST}/{REPOSITORY_PORT}) 2>/dev/null && break
  sleep 0.1
done
mount -t proc proc {tree}/proc
chroot {tree} apt-get -q update
chroot {tree} env DEBIAN_FRONTEND=noninteractive apt-get -q install -y {" ".join(GUEST_PACKAGES)}
"""
    result = subprocess.run(["unshare", "--mount", "--net", "bash", "-c", script],
                            capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError("installing through apt failed:\n" + result.stdout[-3000:] +
                           result.stderr[-3000:])


class RepositoryHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def send_head(self):
        # Every file is sent whole, never "304 Not Modified": the states
        # served switch under the one path, and two of them built within
        # the same second have the same modification time, so apt asking
        # "if modified since" its cached InRelease would be told to keep it
        # and never see the state it is being tested with.
        del self.headers["If-Modified-Since"]
        return super().send_head()


def serve_repository():
    """Serves WORK/served over HTTP on this namespace's loopback, where the
    guest finds the host, for as long as the test runs."""
    handler = functools.partial(RepositoryHandler, directory=f"{WORK}/served")
    server = http.server.ThreadingHTTPServer(("127.0.0.1", REPOSITORY_PORT), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()


def bytes_found(path, needle, chunk=64 * 1024 * 1024):
    """How many times `needle` is in the file `path`, read raw."""
    count, tail = 0, b""
    with open(path, "rb") as f:
        while True:
            block = f.read(chunk)
            if not block:
                return count
            data = tail + block
            count += data.count(needle)
            # Overlap by less than the needle, so no match is counted twice.
            tail = data[-(len(needle) - 1):]


def stick_image(path):
    """A stick with one vfat partition labelled STICK: the tag is in the
    path it is mounted at, not in its label."""
    qs.image(path, "STICK", "mbr1")


def check_built(debs):
    """The packages are of ARCH, with the libraries dpkg-shlibdeps found
    among ARCH's (of the guest's release: Debian 13 names some with t64, as
    libcrypto++8t64), and pass Debian's package checker (this machine's
    own are checked so by the package test; another release's inside its
    tree, by tools/dev package --release)."""
    for deb in debs:
        wanted = "all" if deb.endswith("_all.deb") else ARCH
        if sh("dpkg-deb", "-f", deb, "Architecture").strip() != wanted:
            raise AssertionError(f"{deb} is not of {wanted}")
    service = [d for d in debs if os.path.basename(d).startswith("sealed-serial_")][0]
    depends = sh("dpkg-deb", "-f", service, "Depends")
    for library in ("libc6", "libzmq5", "libcrypto++8"):
        if not re.search(rf"(^|, ){re.escape(library)}(t64)? ", depends):
            raise AssertionError(f"{service} does not depend on {library}: {depends}")
    if SUITE != qs.running_suite():
        return
    result = subprocess.run(["lintian", "--fail-on", "error,warning", *debs],
                            capture_output=True, text=True)
    if result.returncode != 0:
        raise AssertionError("lintian:\n" + result.stdout + result.stderr)


def build_packages():
    """The packages for the guest's release and architecture: their paths."""
    if SUITE == qs.running_suite():
        out = sh(f"{SOURCE}/packaging/build-debs", f"{WORK}/package", ARCH)
    else:
        sh(f"{SOURCE}/tools/dev", "package", "--release", SUITE, "--arch", ARCH)
        out = "\n".join(glob.glob(f"{SOURCE}/dist/{SUITE}/{ARCH}/*.deb"))
    return out.split()


def prepare():
    archive = qs.debian_archive.debian_archive()
    if archive is None:
        print("apt's sources name no Debian archive with the running release's "
              "main component: no root tree can be made")
        sys.exit(SKIPPED)
    if foreign():
        run_foreign_programs()
    timings = {}
    start = time.monotonic()
    debs = build_packages()
    installed = [d for d in debs if package_name(d) in GUEST_PACKAGES]
    if foreign() or SUITE != qs.running_suite():
        check_built(debs)
    timings["packages"] = time.monotonic() - start
    # The packages' dependencies from the archive, not those on each other.
    depends = {name for deb in installed for name in package_depends(deb)}
    tree, timings["root tree"] = root_tree(archive,
                                           sorted(depends - set(GUEST_PACKAGES)))
    start = time.monotonic()
    if not foreign():
        repositories(installed)
    timings["repositories"] = time.monotonic() - start
    start = time.monotonic()
    version, kroot = kernel_files()
    build_initramfs(version, kroot)
    build_image(tree, version, kroot, installed, f"{WORK}/served")
    stick_image(f"{WORK}/stick.img")
    timings["kernel and image"] = time.monotonic() - start
    return timings


# --- Running the guest -----------------------------------------------------

# The socket restarted after a drop-in changed its address, as
# sealed-seriald(8) tells the operator: systemd's bind of the new address may
# find the old listening socket not yet let go ("Address already in use"),
# so a failed restart is made again, twice at most, a second and then two
# apart.  Each retry first prints what holds the port then, for the test's
# log.
_RETRY_SOCKET = ("{{ echo 'socket restart failed; port 7902 then:'; "
                 "ss -tanp 'sport = :7902' 2>&1; sleep {0}; "
                 "systemctl restart sealed-seriald.socket; }}")
RESTART_SOCKET = ("{ systemctl restart sealed-seriald.socket || "
                  + _RETRY_SOCKET.format(1) + " || " + _RETRY_SOCKET.format(2) + "; }")


class Guest:
    """A guest booted from the kernel and initramfs directly: by default
    under qemu's BIOS, from root.img through a throw-away overlay.  On
    amd64, `disk` boots that image writable instead (what a boot writes,
    the next boot of it sees), `uefi` boots through OVMF with an NVRAM file
    kept beside the disk (DISK.vars), and `tpm_state` adds a TPM2 emulated
    by swtpm whose state is kept in that folder (a fresh folder is a new
    TPM: the same disk in another machine)."""

    def __init__(self, log_path, disk=None, uefi=False, tpm_state=None):
        self.control_path = f"{WORK}/control.sock"
        if os.path.exists(self.control_path):
            os.remove(self.control_path)
        self.swtpm = self.vm = None
        m = machine()
        if disk:
            root = f"file={disk},if=virtio,format=raw"
        else:
            # Every boot starts from the image as prepared: what a test
            # changes (the package purged, fstab) goes to a throw-away
            # overlay, so that each test method boots the same system.
            root = f"file={WORK}/root.img,if=virtio,format=raw,snapshot=on"
        firmware = []
        if uefi:
            variables = f"{disk}.vars" if disk else f"{WORK}/uefi-throw-away.vars"
            if not disk and os.path.exists(variables):
                os.remove(variables)
            firmware = qs.uefi_options(variables)
        if tpm_state:
            socket_path = f"{WORK}/swtpm.sock"
            self.swtpm = qs.start_swtpm(tpm_state, socket_path, f"{WORK}/swtpm.log")
            firmware += qs.tpm_options(socket_path)
        self.log_path = log_path
        self.log = open(log_path, "wb")
        # One CPU: on two (multi-threaded TCG, a quarter quicker) a Debian
        # 13 guest once ended during its boot, its console not kept.  qemu
        # ends with this process (a test killed at its time limit), as
        # swtpm does: neither is left behind.
        command = [
            "setpriv", "--pdeathsig", "KILL",
            *m["qemu"], "-m", "1024", "-smp", "1",
            "-accel", "tcg", "-display", "none", "-no-reboot",
            "-kernel", f"{WORK}/vmlinuz", "-initrd", f"{WORK}/initrd.cpio",
            "-append", f"console={m['console']} panic=-1 systemd.firstboot=off",
            *firmware,
            "-drive", root,
            "-serial", "stdio",
            "-chardev", f"socket,id=control,path={self.control_path},server=on,wait=off",
            *m["control"],
            # This machine's guests reach the repository at the host's
            # address, this namespace's loopback, which is all they reach
            # (the namespace has no other interface); another
            # architecture's reach nothing.
            "-netdev", f"user,id=net0,{'restrict=on,' if foreign() else ''}"
                       f"hostfwd=tcp:127.0.0.1:{PORT}-:7902",
            "-device", "virtio-net-pci,netdev=net0",
            "-device", "qemu-xhci,id=xhci",
            # Writable for the guest (a LUKS volume is made on it), into a
            # throw-away overlay as well.
            "-drive", f"file={WORK}/stick.img,if=none,id=stick,format=raw,snapshot=on",
            "-device", f"usb-storage,bus=xhci.0,drive=stick,serial={SERIAL}"]
        self.started = time.monotonic()
        self.sock = None
        self.buffer = b""
        try:
            self.vm = subprocess.Popen(command, stdout=self.log, stderr=subprocess.STDOUT,
                                       stdin=subprocess.DEVNULL)
        except OSError:
            self.stop()
            raise

    def connect(self):
        deadline = time.monotonic() + 30
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX)
                self.sock.connect(self.control_path)
                return
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline or self.vm.poll() is not None:
                    raise
                time.sleep(0.05)

    def read_until(self, marker, seconds):
        deadline = time.monotonic() + seconds
        while marker not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or self.vm.poll() is not None:
                raise AssertionError(f"no {marker!r} from the guest; "
                                     f"seen {self.buffer[-500:]!r}")
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                raise AssertionError("control channel closed; qemu "
                                     f"{self.ended()}; the console ended: "
                                     f"{self.console_tail()!r}")
            self.buffer += chunk
        before, _, self.buffer = self.buffer.partition(marker)
        return before

    def ended(self):
        try:
            return f"exited {self.vm.wait(5)}"
        except subprocess.TimeoutExpired:
            return "still running"

    def console_tail(self, size=3000):
        self.log.flush()
        with open(self.log_path, "rb") as f:
            return f.read()[-size:]

    def wait_ready(self):
        self.connect()
        self.read_until(b"@@READY\n", machine()["boot_seconds"])

    def run(self, command, seconds=60):
        """Runs a shell command line in the guest: (status, output)."""
        self.sock.sendall(command.encode() + b"\n")
        out = self.read_until(b"@@END ", seconds)
        status = int(self.read_until(b"\n", 10))
        return status, out.decode(errors="replace").strip()

    def check(self, command, seconds=60):
        status, out = self.run(command, seconds)
        if status != 0:
            raise AssertionError(f"{command!r} exited {status}: {out}\n"
                                 f"the units' last lines:\n{self.units_journal()}")
        return out

    def units_journal(self):
        """The last lines this boot's journal holds of the project's units:
        what a failed command's "see journalctl" points at."""
        try:
            return self.run("journalctl -b --no-pager -n 30 -o short-monotonic "
                            "-u 'sealed-seriald*'", 20)[1]
        except (AssertionError, OSError) as e:
            return f"(not read: {e})"

    def poweroff(self, seconds=120):
        """Shuts the guest down cleanly, so that a writable disk holds all
        it wrote, and waits for qemu to end (-no-reboot): the seconds it
        took."""
        start = time.monotonic()
        self.sock.sendall(b"systemctl poweroff\n")
        try:
            self.vm.wait(seconds)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"the guest did not power off in {seconds} s: "
                                 f"{self.console_tail()!r}")
        return time.monotonic() - start

    def stop(self):
        """Ends qemu, then the swtpm it used (which ends with qemu's
        connection); may be called again."""
        if self.sock:
            self.sock.close()
        if self.vm:
            self.vm.kill()
            self.vm.wait()
        if self.swtpm:
            qs.stop_swtpm(self.swtpm)
        self.log.close()


def ask():
    return qs.ask(PORT, ts.key(2048))


# --- Hostile peers inside the guest ------------------------------------------

# Raw ZMTP peers, in the guest's own perl (perl-base is in every Debian
# system): qemu's user network opens only a few connections a second from
# the host, so thousands are opened inside the guest.  "endless N SECONDS":
# N peers whose request never ends (4000-byte frames all marked "more"),
# each reconnecting when dropped; "idle N SECONDS": up to N connections
# that finish the handshake and say nothing, reopened as the service drops
# them.  Each peer waits for the service's greeting before its READY, or
# libzmq would drop it.  Prints what it did when the time is up.
HOSTILE_PEERS = r"""
use strict; use warnings;
use IO::Socket::INET; use Socket qw(MSG_DONTWAIT SOL_SOCKET SO_SNDTIMEO SO_RCVTIMEO);
$SIG{PIPE} = 'IGNORE';
my ($mode, $n, $seconds) = @ARGV;
my $end = time + $seconds;
my $greeting = "\xff" . ("\0" x 8) . "\x7f\x03\x00" . "NULL" . ("\0" x 16) . ("\0" x 32);
my $body = "\x05READY\x0bSocket-Type" . pack("N", 6) . "DEALER";
my $ready = "\x04" . chr(length $body) . $body;
my ($opened, $dropped) = (0, 0);
sub writeall {
  my ($s, $data) = @_;
  for (my $at = 0; $at < length $data;) {
    my $n = syswrite($s, $data, length($data) - $at, $at);
    return 0 unless defined $n;
    $at += $n;
  }
  return 1;
}
sub peer {
  my $s = IO::Socket::INET->new(PeerAddr => "127.0.0.1", PeerPort => 7902,
                                Proto => "tcp") or return;
  # A connection the service has dropped may stall a write (the service's
  # side is gone, the window closed): give up after 2 s and reconnect.
  setsockopt($s, SOL_SOCKET, SO_SNDTIMEO, pack("l!l!", 2, 0));
  setsockopt($s, SOL_SOCKET, SO_RCVTIMEO, pack("l!l!", 2, 0));
  syswrite($s, $greeting) or return;
  my $got = "";
  while (length $got < 64) {
    my $r = sysread($s, $got, 64 - length $got, length $got);
    return unless $r;
  }
  syswrite($s, $ready) or return;
  $opened++;
  return $s;
}
if ($mode eq "endless") {
  my @children;
  for (1 .. $n) {
    my $pid = fork;
    if ($pid) { push @children, $pid; next; }
    my $chunk = ("\x03" . pack("Q>", 4000) . ("\0" x 4000)) x 4;
    while (time < $end) {
      my $s = peer() or do { select(undef, undef, undef, 0.05); next };
      writeall($s, "\x01\x00");
      while (time < $end) { writeall($s, $chunk) or do { $dropped++; last }; }
      close $s;
    }
    print "endless peer: $opened connections, $dropped dropped by the service\n";
    exit 0;
  }
  waitpid($_, 0) for @children;
  exit 0;
}
my @held;
while (time < $end) {
  for (my $i = 0; $i < 200 && @held < $n && time < $end; $i++) {
    my $s = peer();
    push @held, $s if $s;
  }
  my $before = @held;
  @held = grep {
    my $buf = "";
    my $r = recv($_, $buf, 4096, MSG_DONTWAIT);
    defined $r ? length $buf > 0 : $!{EAGAIN};
  } @held;
  $dropped += $before - @held;
  select(undef, undef, undef, 0.1);
}
print "idle peers: $opened connections, $dropped dropped by the service, ",
      scalar(@held), " held at the end\n";
"""


def ask_once(seconds=5):
    """One request through the forward, no retry: the plaintext, or None
    when no reply came in time."""
    private_key = ts.key(2048)
    context = zmq.Context()
    sock = context.socket(zmq.REQ)
    sock.setsockopt(zmq.LINGER, 0)
    sock.setsockopt(zmq.RCVTIMEO, seconds * 1000)
    sock.connect(f"tcp://127.0.0.1:{PORT}")
    try:
        sock.send(ts.spki(private_key))
        return ts.decrypt(private_key, sock.recv())
    except zmq.Again:
        return None
    finally:
        sock.close()
        context.destroy(linger=0)


def keep_asking(stop, results, every=3):
    """Asks every `every` seconds until `stop` is set: (time, plaintext)."""
    while not stop.is_set():
        results.append((time.monotonic(), ask_once()))
        stop.wait(every)


# The library's watch on the host, as a program would run it: the seconds
# its first answer may take (its time-out), and those without a byte from
# the service (whose PINGs come every 5 s) after which it takes the
# connection for lost, makes it again, and tells no answer.  A restart
# quicker than the heartbeat is no change; a change is told within it.
WATCH_TIMEOUT = 30.0
WATCH_HEARTBEAT = 15.0


def watch_on_thread(private_key, answers, count):
    """The library's watcher of the forwarded port (sealed_serial.watch with
    `private_key`'s PEM, from the build: SEALED_SERIAL_LIBRARY, given by
    ctest) on a thread of its own, one iterator throughout: each answer it
    yields put in the queue `answers` as (monotonic time, outcome's name,
    serial), an exception as (time, "raised", repr); after `count` answers
    it stops iterating, which closes its connection.  The thread."""
    import sealed_serial

    pem = private_key.private_bytes(serialization.Encoding.PEM,
                                    serialization.PrivateFormat.PKCS8,
                                    serialization.NoEncryption())

    def run():
        watch = sealed_serial.watch(f"tcp://127.0.0.1:{PORT}", private_key=pem,
                                    timeout=WATCH_TIMEOUT, heartbeat=WATCH_HEARTBEAT)
        try:
            for told, result in enumerate(watch, 1):
                answers.put((time.monotonic(), result.outcome.name, result.serial))
                if told == count:
                    break
        except Exception as e:  # noqa: BLE001 (told to the test through the queue)
            answers.put((time.monotonic(), "raised", repr(e)))
        finally:
            watch.close()

    thread = threading.Thread(target=run, name="watcher", daemon=True)
    thread.start()
    return thread


def next_answer(answers, seconds, what):
    """The watcher's next answer within `seconds`: (time, outcome, serial)."""
    try:
        return answers.get(timeout=seconds)
    except queue.Empty:
        raise AssertionError(f"the watcher was not told {what} within {seconds} s") from None


def answered_count(status):
    """The requests a status line says the service answered."""
    found = re.search(r"; (\d+) answered[;,]", status)
    return int(found.group(1)) if found else 0


class SystemdGuest(unittest.TestCase):
    # Tests that boot guests of their own (through UEFI with a TPM2).
    OWN_GUESTS = ("test_service_key_sealed_by_the_tpm_of_its_machine",)

    def setUp(self):
        if self._testMethodName in self.OWN_GUESTS:
            return
        self.guest = Guest(f"{WORK}/console.log")
        self.addCleanup(self.guest.stop)
        self.addCleanup(self.print_journal)

    def print_journal(self, guest=None):
        """The unit's journal, for the log of a run that went wrong (the
        guest's console is in WORKDIR/console.log): of `guest`, the test's
        own unless given, while it runs."""
        guest = guest or self.guest
        if guest.vm is None or guest.vm.poll() is not None:
            return
        try:
            print(guest.run("journalctl -b --no-pager -o short-monotonic "
                            "-u sealed-seriald.service | tail -80", 20)[1])
        except (AssertionError, OSError, AttributeError) as e:  # no channel
            print(f"no journal from the guest: {e}")

    def show(self, prop):
        return self.guest.check(
            f"systemctl show -p {prop} --value sealed-seriald.service")

    def wait_for(self, command, seconds=30):
        """Runs a guest command until it succeeds; its output."""
        deadline = time.monotonic() + seconds
        while True:
            status, out = self.guest.run(command)
            if status == 0:
                return out
            if time.monotonic() > deadline:
                self.fail(f"{command!r} never succeeded: {out}")
            time.sleep(0.5)

    def test_installed_service_under_systemd(self):
        g = self.guest
        g.wait_ready()
        self.wait_for("systemctl is-active sealed-seriald.service")
        print(f"boot to ready: {time.monotonic() - g.started:.1f} s", flush=True)
        sequence = time.monotonic()

        # Enabled by the package's maintainer scripts, started at boot.
        self.assertEqual(g.check("systemctl is-enabled sealed-seriald.service"),
                         "enabled")
        # The release's own systemd, as built by Debian: its version, and
        # the BPF framework (Debian 13's is built with it, but finds no
        # libbpf in this tree and leaves the cgroup BPF features off).
        version, feature = SYSTEMD[SUITE]
        systemd = g.check("systemctl --version")
        self.assertRegex(systemd.splitlines()[0], rf"^systemd {version}\b")
        self.assertIn(feature, systemd.split())
        # The units as this release's systemd reads them: nothing it warns
        # about, when checked or when loaded at boot ("FILE:LINE: ..."), and
        # the service's exposure within its bound.
        self.assertEqual(g.check("systemd-analyze verify --man=no sealed-seriald.service "
                                 "sealed-seriald.socket sealed-seriald-curve.socket 2>&1"),
                         "")
        self.assertEqual(g.run("journalctl -b -o cat _PID=1 | grep -E "
                               "'sealed-seriald(-curve)?\\.(service|socket):[0-9]+:'"),
                         (1, ""))
        exposure = float(re.search(
            r"Overall exposure level for sealed-seriald\.service: ([0-9.]+)",
            g.check("systemd-analyze security --no-pager sealed-seriald.service 2>&1")
        ).group(1))
        print(f"systemd-analyze security ({SUITE}): exposure {exposure}", flush=True)
        self.assertLessEqual(exposure, 1.3)
        first_pid = self.show("MainPID")
        self.assertNotEqual(first_pid, "0")
        # Every source of changes is watched under the unit's filters: the
        # mount table, the kernel's device events (a netlink socket), the
        # allowed requesters' folder.
        self.assertFalse(self.journal_has("cannot watch "),
                         self.guest.run("journalctl -b -u sealed-seriald.service -o cat | "
                                        "grep -F 'cannot watch '")[1])
        self.assertEqual(g.run("grep KELDOMARE /proc/mounts")[0], 1)

        # No tagged stick yet: "error", and its line in the journal.
        self.assertEqual(ask(), b"error")
        self.wait_for("journalctl -b -u sealed-seriald.service -o cat | "
                      "grep -x NoUSBdevise")

        # The stick mounted after the start reaches the running service.
        self.wait_for("test -e /dev/disk/by-label/STICK")
        g.check("mkdir -p /media/KELDOMARE && "
                "mount -o ro /dev/disk/by-label/STICK /media/KELDOMARE", 60)
        self.assertEqual(ask(), EXPECTED)
        self.assertEqual(self.show("MainPID"), first_pid)

        # Killed: systemd starts it again and it serves.
        g.check(f"kill -KILL {first_pid}")
        self.wait_for("test \"$(systemctl show -p NRestarts --value "
                      "sealed-seriald.service)\" = 1 && "
                      "systemctl is-active sealed-seriald.service")
        second_pid = self.show("MainPID")
        self.assertNotEqual(second_pid, first_pid)
        self.assertEqual(ask(), EXPECTED)
        if not machine()["all_phases"]:
            print(f"sequence ({ARCH}, first phases): "
                  f"{time.monotonic() - sequence:.1f} s", flush=True)
            return

        # Installing the package again is an upgrade: it restarts.
        g.check("dpkg -i /root/sealed-serial.deb", 120)
        self.wait_for("systemctl is-active sealed-seriald.service")
        third_pid = self.show("MainPID")
        self.assertNotEqual(third_pid, second_pid)
        self.assertEqual(ask(), EXPECTED)

        # The unit's bounds are in force.
        cgroup = "/sys/fs/cgroup/system.slice/sealed-seriald.service"
        self.assertEqual(g.check(f"cat {cgroup}/memory.high {cgroup}/memory.max "
                                 f"{cgroup}/pids.max").split(),
                         [str(160 << 20), str(192 << 20), "8"])
        limits = re.search(r"Max open files\s+(\d+)\s+(\d+)",
                           g.check(f"cat /proc/{third_pid}/limits"))
        self.assertEqual(limits.group(2), "65536")

        # Ended by the kernel's OOM killer at its memory bound (here lowered
        # below what it uses): a failure, restarted with the bound restored.
        restarts = int(self.show("NRestarts"))
        g.run(f"echo 1M > {cgroup}/memory.max")
        self.wait_for("journalctl -b -u sealed-seriald.service -o cat | "
                      "grep -F \"Failed with result 'oom-kill'\"")
        self.wait_for("test \"$(systemctl show -p NRestarts --value "
                      f"sealed-seriald.service)\" = {restarts + 1} && "
                      "systemctl is-active sealed-seriald.service")
        self.assertEqual(g.check(f"cat {cgroup}/memory.max"), str(192 << 20))
        fourth_pid = self.show("MainPID")
        self.assertNotEqual(fourth_pid, third_pid)
        self.assertEqual(ask(), EXPECTED)

        # A crash loop ends: killed as soon as it is up, it is left failed
        # once the start limit is reached.
        # The killing loop runs inside the guest: asked from the host, each
        # look at the unit takes a round trip over the control channel, and
        # on a slow or busy host the kills then spread past the 30 s window.
        g.check("systemctl reset-failed sealed-seriald.service")
        unit = "sealed-seriald.service"
        kills = int(g.check(
            f"killed={fourth_pid}; kills=1; kill -KILL {fourth_pid}; "
            "while [ $kills -lt 10 ]; do "
            f"state=$(systemctl show -p ActiveState --value {unit}); "
            "[ \"$state\" = failed ] && break; "
            f"pid=$(systemctl show -p MainPID --value {unit}); "
            "if [ \"$state\" = active ] && [ \"$pid\" != 0 ] && "
            "[ \"$pid\" != \"$killed\" ]; then "
            "kill -KILL $pid; killed=$pid; kills=$((kills + 1)); fi; "
            "sleep 0.1; done; echo $kills", 180).splitlines()[-1])
        print(f"crash loop ended after {kills} kills", flush=True)
        self.wait_for("systemctl is-failed sealed-seriald.service", 20)
        self.wait_for("journalctl -b -u sealed-seriald.service -o cat | "
                      "grep -F 'Start request repeated too quickly.'")
        self.assertEqual(kills, 6)  # five restarts allowed, the sixth refused
        g.check("systemctl reset-failed sealed-seriald.service && "
                "systemctl start sealed-seriald.service")
        self.assertEqual(ask(), EXPECTED)

        # Behind an automounter the tagged path is an autofs entry
        # ("systemd-1") until first opened: "error" until then.
        g.check("umount /media/KELDOMARE && mkdir -p /media/auto/KELDOMARE && "
                "echo 'LABEL=STICK /media/auto/KELDOMARE vfat "
                "ro,noauto,x-systemd.automount 0 0' >> /etc/fstab && "
                "systemctl daemon-reload && "
                "systemctl start media-auto-KELDOMARE.automount")
        self.assertIn("systemd-1 /media/auto/KELDOMARE autofs",
                      g.check("grep KELDOMARE /proc/mounts"))
        self.assertEqual(ask(), b"error")
        g.check("ls /media/auto/KELDOMARE", 60)
        self.assertEqual(ask(), EXPECTED)

        self.allow_host_key()
        self.watched_across_a_restart()
        if SUITE in UPGRADE_RELEASES:
            self.apt_refuses_then_upgrades()

        # Removing the package stops the service; purging forgets that it
        # was enabled.
        g.check("dpkg -r sealed-serial", 120)
        self.assertEqual(g.run("systemctl is-active sealed-seriald.service")[1],
                         "inactive")
        self.assertEqual(g.run("cat /proc/[0-9]*/comm 2>/dev/null | "
                               "grep -cx sealed-seriald")[1], "0")
        self.assertTrue(g.check(
            "test -L /etc/systemd/system/multi-user.target.wants/"
            "sealed-seriald.service && echo linked") == "linked")
        g.check("dpkg -P sealed-serial", 120)
        self.assertEqual(g.run(
            "ls /etc/systemd/system/multi-user.target.wants/"
            "sealed-seriald.service")[0], 2)
        print(f"sequence: {time.monotonic() - sequence:.1f} s", flush=True)

    def allow_host_key(self, name="host.pem"):
        """The key ask() asks with put among the allowed requesters as
        `name`: the phases after it are asked with the one key allowed."""
        self.guest.check(f"echo {base64.b64encode(ts.public_pem(ts.key(2048))).decode()} | "
                         f"base64 -d > /etc/sealed-serial/requesters/{name}")
        self.assertEqual(ask(), EXPECTED)

    def watched_across_a_restart(self):
        """A watcher on the host, the library's own watch through the
        forward with the host's key, is told the serial; the service
        restarted under its sockets is no change to it; then, on the same
        iterator, the host's key taken out of the allowed requesters is
        told at once (refused), and put back (the serial again)."""
        g = self.guest
        start = time.monotonic()
        folder = "/etc/sealed-serial/requesters"
        serial = EXPECTED.decode().strip()
        # Another requester's key stays allowed throughout: a folder without
        # any key would answer the host's too.
        other = base64.b64encode(ts.public_pem(ts.key(1024))).decode()
        g.check(f"echo {other} | base64 -d > {folder}/other.pem")
        answers = queue.Queue()
        watcher = watch_on_thread(ts.key(2048), answers, 3)
        self.assertEqual(next_answer(answers, WATCH_TIMEOUT, "the first answer")[1:],
                         ("SERIAL", serial))

        def sockets():
            return g.check("systemctl show -p InvocationID --value "
                           "sealed-seriald.socket sealed-seriald-curve.socket")

        listening, pid, restarts = sockets(), self.show("MainPID"), self.show("NRestarts")
        # The old process answered every ask() since its start and the
        # watcher's first: its count is above 1, the new one's starts at 0.
        before = answered_count(self.show("StatusText"))
        self.assertGreater(before, 1)
        self.fresh_start_limit()
        restarting = time.monotonic()
        g.check("systemctl restart sealed-seriald.service")
        restart = time.monotonic() - restarting
        self.assertLess(restart, WATCH_HEARTBEAT,
                        "a restart longer than the heartbeat bound is told as no answer")
        self.assertEqual(sockets(), listening)
        self.assertNotEqual(self.show("MainPID"), pid)
        # The library sends its watch again on a new connection; the new
        # process answers it at once (a token of another start), the same
        # serial: the library yields nothing.  Its status line counts that
        # answer.
        deadline = time.monotonic() + WATCH_HEARTBEAT
        while not 0 < answered_count(self.show("StatusText")) < before:
            self.assertLess(time.monotonic(), deadline,
                            "the restarted service answered no watch within the "
                            f"heartbeat bound: {self.show('StatusText')!r}")
            time.sleep(0.5)
        rewatched = time.monotonic() - restarting
        self.assertTrue(answers.empty(), f"the restart was told: {list(answers.queue)}")

        changes = []
        for change, what, told in ((f"mv {folder}/host.pem /root/host.pem",
                                    "of its key taken out", ("REFUSED", None)),
                                   (f"mv /root/host.pem {folder}/host.pem",
                                    "of its key put back", ("SERIAL", serial))):
            changed = time.monotonic()
            g.check(change)
            at, *answer = next_answer(answers, WATCH_HEARTBEAT, what)
            self.assertEqual(tuple(answer), told)
            changes.append(at - changed)
        watcher.join(WATCH_HEARTBEAT)
        self.assertFalse(watcher.is_alive())
        g.check(f"rm {folder}/other.pem")
        self.assertEqual(ask(), EXPECTED)
        self.assertEqual(self.show("NRestarts"), restarts)
        print(f"watcher across a restart: restarted in {restart:.1f} s, the watch "
              f"answered by the new process within {rewatched:.1f} s of it, nothing "
              f"told; its key taken out told in {changes[0]:.2f} s, put back in "
              f"{changes[1]:.2f} s; {time.monotonic() - start:.1f} s", flush=True)

    def installed_versions(self):
        return self.guest.check("dpkg-query -W -f '${Package} ${Version}\\n' " +
                                " ".join(GUEST_PACKAGES)).splitlines()

    def apt_refuses_then_upgrades(self):
        """apt refuses a Packages file changed after signing, an InRelease
        signed by another key and a package whose bytes are not those
        indexed, with its own messages, and installs nothing; then the next
        version: apt upgrade moves the service, the library and the Python
        module together, keeping the key pair, the allowed requesters and
        the units' state, and restarts the service once while the sockets
        go on listening."""
        g = self.guest
        start = time.monotonic()
        units = ("sealed-seriald.service", "sealed-seriald.socket",
                 "sealed-seriald-curve.socket")

        def unit_state():
            return g.run(f"systemctl is-enabled {' '.join(units)}; "
                         f"systemctl is-active {' '.join(units)}")[1]

        def sockets():
            return g.check("systemctl show -p InvocationID --value " + " ".join(units[1:]))

        def starts():
            return int(g.check("journalctl -b -u sealed-seriald.service -o cat | "
                               "grep -c '^Started sealed-seriald.service' || true"))

        versions, pair, state = self.installed_versions(), self.key_pair(), unit_state()
        listening, started, pid = sockets(), starts(), self.show("MainPID")
        upgrade = "DEBIAN_FRONTEND=noninteractive apt-get -q upgrade -y"
        # Lists signed by another key are not taken (apt keeps those it
        # has, and says so: a warning for a source it has lists of); a
        # changed Packages file is not taken either.
        for name, refusal in (("other-key", r"NO_PUBKEY|Missing key|is not signed"),
                              ("changed-packages", r"Hash Sum mismatch|unexpected size")):
            serve(WORK, name)
            status, out = g.run("apt-get -q update", 180)
            print(f"apt-get update from {name}: status {status}\n" +
                  "\n".join(l for l in out.splitlines() if l[:2] in ("E:", "W:")), flush=True)
            self.assertRegex(out, refusal)
            self.assertRegex(out, r"(?m)^[EW]: ")
            g.check(upgrade, 300)
            self.assertEqual(self.installed_versions(), versions)
        serve(WORK, "corrupt-package")
        g.check("apt-get -q update", 180)
        status, out = g.run(upgrade, 300)
        print(f"apt-get upgrade from corrupt-package: status {status}\n" +
              "\n".join(l for l in out.splitlines() if l[:2] in ("E:", "W:")), flush=True)
        self.assertEqual(status, 100, out)
        self.assertIn("Hash Sum mismatch", out)
        self.assertEqual(self.installed_versions(), versions)
        self.assertEqual(self.show("MainPID"), pid)
        print(f"apt's refusals: {time.monotonic() - start:.1f} s", flush=True)

        serve(WORK, "next")
        g.check("apt update", 180)
        g.check("DEBIAN_FRONTEND=noninteractive apt upgrade -y", 600)
        self.assertEqual(self.installed_versions(), [v + NEXT for v in versions])
        self.wait_for("systemctl is-active sealed-seriald.service")
        self.assertEqual(self.key_pair(), pair)
        self.assertEqual(g.check("ls /etc/sealed-serial/requesters"), "host.pem")
        self.assertEqual(unit_state(), state)
        self.assertEqual(sockets(), listening)
        self.assertEqual(starts(), started + 1)
        self.assertNotEqual(self.show("MainPID"), pid)
        self.assertEqual(ask(), EXPECTED)
        print(f"apt's refusals and the upgrade: {time.monotonic() - start:.1f} s", flush=True)

    def test_hostile_peers_under_the_unit(self):
        # Peers whose requests never end, then thousands of idle
        # connections, about a minute in all, while a requester on the host
        # asks every 3 s: the unit stays active and is never restarted, its
        # memory stays well under MemoryHigh (160 MiB), and the requests are
        # answered, during the attack and after it.
        g = self.guest
        g.wait_ready()
        self.wait_for("systemctl is-active sealed-seriald.service")
        pid = self.show("MainPID")
        self.assertEqual(ask(), b"error")  # no stick mounted: "error" sealed
        cgroup = "/sys/fs/cgroup/system.slice/sealed-seriald.service"
        script = base64.b64encode(HOSTILE_PEERS.encode()).decode()
        g.check(f"echo {script} | base64 -d > /root/hostile-peers.pl")
        g.check(f"setsid bash -c 'for i in $(seq 120); do cat {cgroup}/memory.current; "
                f"sleep 1; done' > /root/memory.log 2>&1 < /dev/null &")
        stop, during = threading.Event(), []
        requester = threading.Thread(target=keep_asking, args=(stop, during))
        requester.start()
        try:
            for mode, peers in (("endless", 4), ("idle", 3000)):
                # Only the peers go to the background, their output to a
                # file: the control channel waits for whatever holds its own.
                g.check("ulimit -n 65536; setsid perl /root/hostile-peers.pl "
                        f"{mode} {peers} 30 > /root/{mode}.log 2>&1 < /dev/null &")
                time.sleep(30)
            self.wait_for("! pgrep -f '[h]ostile-peers.pl'", 60)
        finally:
            stop.set()
            requester.join()
        after = []
        for _ in range(5):
            after.append(ask_once())
            time.sleep(3)
        peers = g.check("cat /root/endless.log /root/idle.log")
        samples = [int(v) for v in g.check("cat /root/memory.log").split() if v.isdigit()]
        peak = int(g.check(f"cat {cgroup}/memory.peak 2>/dev/null || echo 0"))
        answered = sum(1 for _, r in during if r == b"error")
        print(f"hostile peers: {peers}")
        print(f"unit memory: highest sampled {max(samples, default=0) >> 10} KiB, "
              f"peak {peak >> 10} KiB (MemoryHigh 163840 KiB); valid requests "
              f"answered during {answered} of {len(during)}, after "
              f"{after.count(b'error')} of {len(after)}", flush=True)
        self.assertEqual(self.show("ActiveState"), "active")
        self.assertEqual(self.show("NRestarts"), "0")
        self.assertEqual(self.show("MainPID"), pid)
        self.assertIn("dropped by the service", peers)
        self.assertLess(max(samples, default=0), 40 << 20)
        self.assertLess(peak, 48 << 20)
        self.assertGreaterEqual(answered, len(during) * 9 // 10)
        self.assertEqual(after, [b"error"] * len(after))
        # What the operator sees of it: the status line, and the drops
        # summed per address and rule in the journal, as warnings.
        status = g.check("systemctl status --no-pager sealed-seriald.service | "
                         "grep -F 'Status:'")
        self.assertRegex(status, r"last request .*: no tagged stick; \d+ answered; "
                                 r"\d+ connections? held; \d+ dropped \(")
        drops = g.check("journalctl -b -u sealed-seriald.service -p warning -o cat | "
                        "grep -E '^dropped [0-9]+ connections? from '").splitlines()
        print(f"status: {status}\njournal lines on drops: {len(drops)}", flush=True)
        self.assertTrue(any("unfinished request over its bound" in line for line in drops),
                        drops)
        self.assertTrue(any(re.search("no request within the grace time|past the most "
                                      "connections held", line) for line in drops), drops)
        # Every peer came from the guest's loopback: at most one line per
        # rule a minute over the two minutes or so of the phase.
        self.assertLessEqual(len(drops), 4 * 3)

    def test_luks_volume_on_the_stick(self):
        """The stick's partition made a LUKS2 volume, opened as luks-<uuid>
        and mounted at a tagged path as udisks2 does: the service follows
        the mapping down to the stick and answers its serial."""
        g = self.guest
        g.wait_ready()
        self.wait_for("systemctl is-active sealed-seriald.service")
        self.wait_for("test -e /dev/disk/by-label/STICK")
        partition = g.check("readlink -f /dev/disk/by-label/STICK")
        # 8 MiB of partition: the LUKS2 header areas made small to leave room.
        g.check("printf 'stick key' > /root/stick.key && "
                "cryptsetup luksFormat --batch-mode --type luks2 --pbkdf pbkdf2 "
                "--luks2-metadata-size 16k --luks2-keyslots-size 1m "
                f"--key-file /root/stick.key {partition}", 300)
        name = "luks-" + g.check(f"cryptsetup luksUUID {partition}")
        g.check(f"cryptsetup open --key-file /root/stick.key {partition} {name}", 300)
        g.check(f"mkfs.vfat -n KELDOSAFE /dev/mapper/{name}", 60)
        g.check(f"mkdir -p /media/user/KELDOMARE && mount -o nosuid,nodev,uhelper=udisks2 "
                f"/dev/mapper/{name} /media/user/KELDOMARE", 60)
        dm = g.check(f"basename $(readlink -f /dev/mapper/{name})")
        self.assertEqual(g.check("grep KELDOMARE /proc/mounts").split()[0],
                         f"/dev/mapper/{name}")
        self.assertEqual(g.check(f"ls /sys/class/block/{dm}/slaves"),
                         os.path.basename(partition))

        self.assertEqual(ask(), EXPECTED)
        disk = os.path.basename(partition).rstrip("0123456789")
        self.assertIn(
            f"disk           {disk} (the kernel's {dm} \"{name}\" is a mapping over "
            f"{os.path.basename(partition)}, a partition of {disk})",
            g.check("sealed-serial --explain").splitlines())


    # --- Socket activation, readiness and the watchdog -----------------------

    def serving_with_stick(self):
        """Boots, mounts the stick at a tagged path, and leaves a key file
        for the guest's own requests in /root/key.pem."""
        g = self.guest
        g.wait_ready()
        self.wait_for("systemctl is-active sealed-seriald.service")
        self.wait_for("test -e /dev/disk/by-label/STICK")
        g.check("mkdir -p /media/KELDOMARE && "
                "mount -o ro /dev/disk/by-label/STICK /media/KELDOMARE", 60)
        pem = ts.key(1024).private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
            serialization.NoEncryption())
        g.check(f"echo {base64.b64encode(pem).decode()} | base64 -d > /root/key.pem")

    def guest_ask(self, host="127.0.0.1", timeout=20):
        """The command inside the guest: (status, output)."""
        return self.guest.run(f"sealed-serial --host {host} --key /root/key.pem "
                              f"--timeout {timeout}", timeout + 30)

    def journal_has(self, text):
        return self.guest.run("journalctl -b -u sealed-seriald.service -o cat | "
                              f"grep -F {shlex.quote(text)}")[0] == 0

    def test_programs_ask_through_the_installed_library(self):
        """A Python program (python3-sealed-serial) and a C program built in
        the guest through pkg-config (libsealedserial-dev) ask the installed
        service, on 7902 and pinned on 7903 by its own public key file."""
        g = self.guest
        self.serving_with_stick()
        serial = EXPECTED.decode().strip()
        python = ("import sealed_serial, sys\n"
                  "r = sealed_serial.query(sys.argv[1], private_key='/root/key.pem',\n"
                  "                        service_key=sys.argv[2] or None, timeout=20)\n"
                  "print(r.outcome.value, r.serial, r.detail)\n")
        g.check(f"echo {base64.b64encode(python.encode()).decode()} | base64 -d "
                "> /root/ask.py")
        for endpoint, pin in (("tcp://127.0.0.1:7902", "''"),
                              ("tcp://127.0.0.1:7903", PUBLIC)):
            self.assertEqual(g.run(f"python3 /root/ask.py {endpoint} {pin}", 60),
                             (0, f"serial {serial}"))
        program = (
            "#include <stdio.h>\n"
            "#include <string.h>\n"
            "#include <sealed-serial/sealed_serial.h>\n"
            "int main(int argc, char **argv) {\n"
            "  const char *pin = argc > 2 ? argv[2] : NULL;\n"
            "  sealed_serial_result *r = NULL;\n"
            "  sealed_serial_outcome o = sealed_serial_query(argv[1], NULL, pin,\n"
            "      pin ? strlen(pin) : 0, 20000, &r);\n"
            "  size_t size = 0;\n"
            "  const unsigned char *serial = sealed_serial_result_serial(r, &size);\n"
            "  printf(\"%s %.*s%s\\n\", sealed_serial_outcome_name(o), (int)size,\n"
            "         serial ? (const char *)serial : \"\", sealed_serial_result_detail(r));\n"
            "  sealed_serial_result_free(r);\n"
            "  return o != SEALED_SERIAL_SERIAL;\n"
            "}\n")
        g.check(f"echo {base64.b64encode(program.encode()).decode()} | base64 -d "
                "> /root/ask.c")
        g.check("cc -std=c99 -Wall -Wextra -Werror /root/ask.c -o /root/ask "
                "$(pkg-config --cflags --libs sealed-serial)", 300)
        self.assertEqual(g.run("/root/ask tcp://127.0.0.1:7902", 60),
                         (0, f"serial {EXPECTED.decode()}".strip()))
        self.assertEqual(g.run(f"/root/ask tcp://127.0.0.1:7903 \"$(cat {PUBLIC})\"", 60),
                         (0, f"serial {EXPECTED.decode()}".strip()))
        status, out = g.run("/root/ask tcp://127.0.0.1:7903 "
                            "'rq:rM>}U?@Lns47E1%kR.o@n%FcmmsL/@{H8]yf7'", 60)
        self.assertEqual((status, out.split()[0]), (1, "unproven"), out)

    def test_socket_passed_and_ready_when_started(self):
        g = self.guest
        self.serving_with_stick()
        self.assertEqual(g.check("systemctl is-enabled sealed-seriald.socket"),
                         "enabled")
        self.assertEqual(g.check("systemctl show -p Listen --value "
                                 "sealed-seriald.socket"), "[::]:7902 (Stream)")
        self.assertEqual(self.show("Type"), "notify")
        # The service listens on the sockets systemd passed in as
        # descriptors 3 and 4, in either order: [::]:7902 (port 1EDE) and
        # [::]:7903 (1EDF), in state LISTEN (0A).
        pid = self.show("MainPID")
        listening = [g.check(f"inode=$(readlink /proc/{pid}/fd/{fd} | tr -dc 0-9) && "
                             "awk -v i=$inode '$10 == i {print $2, $4}' "
                             "/proc/net/tcp6") for fd in (3, 4)]
        self.assertEqual(sorted(listening),
                         ["00000000000000000000000000000000:1EDE 0A",
                          "00000000000000000000000000000000:1EDF 0A"])
        # A restart returns once the new process listens and has said so;
        # the very next request is answered by it.
        status, out = g.run("systemctl restart sealed-seriald.service && "
                            "systemctl is-active sealed-seriald.service && "
                            "sealed-serial --key /root/key.pem --timeout 20", 60)
        self.assertEqual((status, out), (0, "active\n" + EXPECTED.decode().strip()))
        self.assertNotEqual(self.show("MainPID"), pid)
        self.assertEqual(self.show("NRestarts"), "0")
        # IPv6 requesters are served on the same socket, as the IPv4 ones
        # through the forward from the host.
        for host in ("::1", "[::1]", "127.0.0.1"):
            with self.subTest(host=host):
                self.assertEqual(self.guest_ask(host), (0, EXPECTED.decode().strip()))
        self.assertEqual(ask(), EXPECTED)

    def test_allowed_requesters_dropped_in_by_the_operator(self):
        g = self.guest
        self.serving_with_stick()
        folder = "/etc/sealed-serial/requesters"
        # Shipped empty, root's and readable by all: everyone is answered.
        self.assertEqual(g.check(f"stat -c '%U %a %F' {folder} && ls -A {folder} | wc -l"),
                         "root 755 directory\n0")
        self.assertEqual(ask(), EXPECTED)
        pid = self.show("MainPID")
        # The operator drops in the key the packaged command prints: that
        # requester is answered, the host's other key refused, without a
        # restart, and the refusal is in the journal as a warning.
        g.check(f"sealed-serial --key /root/key.pem --public-key > {folder}/guest.pem")
        self.assertEqual(self.guest_ask(), (0, EXPECTED.decode().strip()))
        self.assertEqual(qs.ask(PORT, ts.key(2048), decrypt=False), b"")
        self.wait_for("journalctl -b -u sealed-seriald.service -p warning -o cat | "
                      "grep -F 'refused requester SHA256:'")
        status, out = g.run("sealed-serial --timeout 20 2>&1", 50)
        self.assertEqual(status, 3, out)
        self.assertIn("not among the service's allowed requesters", out)
        g.check(f"rm {folder}/guest.pem")
        self.assertEqual(ask(), EXPECTED)
        self.assertEqual(self.show("MainPID"), pid)
        self.assertEqual(self.show("NRestarts"), "0")

    def test_watchdog_restarts_a_stopped_service(self):
        g = self.guest
        self.serving_with_stick()
        self.assertEqual(self.show("WatchdogUSec"), "10s")
        pid = self.show("MainPID")
        restarts = int(self.show("NRestarts"))
        # Idle for longer than the watchdog's period: kept alive, not killed.
        time.sleep(15)
        self.assertEqual(self.show("MainPID"), pid)
        self.assertFalse(self.journal_has("Watchdog timeout"))
        g.check(f"kill -STOP {pid}")
        stopped = time.monotonic()
        self.wait_for("journalctl -b -u sealed-seriald.service -o cat | "
                      "grep -F \"Failed with result 'watchdog'\"", 60)
        self.wait_for("test \"$(systemctl show -p NRestarts --value "
                      f"sealed-seriald.service)\" = {restarts + 1} && "
                      "systemctl is-active sealed-seriald.service", 30)
        print(f"stopped process replaced after {time.monotonic() - stopped:.1f} s",
              flush=True)
        self.assertTrue(self.journal_has("Watchdog timeout"))
        self.assertNotEqual(self.show("MainPID"), pid)
        self.assertEqual(ask(), EXPECTED)

    def test_request_starts_a_stopped_service(self):
        g = self.guest
        self.serving_with_stick()
        g.check("systemctl stop sealed-seriald.service")
        self.assertEqual(g.run("systemctl is-active sealed-seriald.service")[1],
                         "inactive")
        self.assertEqual(g.check("systemctl is-active sealed-seriald.socket"), "active")
        self.assertEqual(self.guest_ask(), (0, EXPECTED.decode().strip()))
        self.assertEqual(g.check("systemctl is-active sealed-seriald.service"), "active")
        self.assertEqual(ask(), EXPECTED)

    def test_no_requester_refused_across_restart_and_reinstall(self):
        g = self.guest
        self.serving_with_stick()
        # Two loops in the guest: the command asking one request after the
        # other, and bare connections to the port every 50 ms, each logging
        # what it got.
        g.check("rm -f /root/stop /root/asked /root/probed && "
                "systemd-run --quiet --unit=asker bash -c 'until test -e /root/stop; do "
                "out=$(sealed-serial --key /root/key.pem --timeout 30 2>&1); "
                "echo \"$? $out\" >> /root/asked; done' && "
                "systemd-run --quiet --unit=prober bash -c 'until test -e /root/stop; do "
                "if (exec 3<>/dev/tcp/127.0.0.1/7902) 2>>/root/probe-errors; "
                "then echo connected; else echo refused; fi >> /root/probed; "
                "sleep 0.05; done'")

        def answered():
            return int(g.check("cat /root/asked 2>/dev/null | wc -l"))

        def wait_answers(more):
            target = answered() + more
            deadline = time.monotonic() + 120
            while answered() < target:
                self.assertLess(time.monotonic(), deadline, "the asking loop stalled")
                time.sleep(0.5)

        wait_answers(5)
        pids = [self.show("MainPID")]
        g.check("systemctl restart sealed-seriald.service")
        pids.append(self.show("MainPID"))
        wait_answers(5)
        g.check("dpkg -i /root/sealed-serial.deb", 180)
        pids.append(self.show("MainPID"))
        wait_answers(5)
        g.check("touch /root/stop")
        self.wait_for("! systemctl is-active asker.service prober.service", 90)
        asked = g.check("cat /root/asked").splitlines()
        probed = g.check("cat /root/probed").splitlines()
        errors = g.run("cat /root/probe-errors")[1]
        print(f"across a restart and a reinstall: {len(asked)} requests, "
              f"{sum(a == '0 ' + EXPECTED.decode().strip() for a in asked)} answered "
              f"with the serial; {len(probed)} connections, "
              f"{probed.count('refused')} refused", flush=True)
        self.assertEqual(len(set(pids)), 3, "each step must start a new process")
        self.assertEqual([a for a in asked if a != "0 " + EXPECTED.decode().strip()], [])
        self.assertEqual(probed.count("refused"), 0, errors)
        self.assertEqual(self.show("NRestarts"), "0")

    def test_listening_address_and_peers_chosen_by_drop_ins(self):
        g = self.guest
        self.serving_with_stick()
        own = g.check("hostname -I").split()[0]
        dropins = "/etc/systemd/system/sealed-seriald.socket.d"

        def connect(host):
            """A bare connection from inside the guest: its outcome."""
            status, out = g.run(f"timeout 5 bash -c 'exec 3<>/dev/tcp/{host}/7902'")
            return {0: "connected", 124: "no answer"}.get(
                status, "refused" if "refused" in out else out)

        self.assertEqual((connect("127.0.0.1"), connect(own)), ("connected", "connected"))
        # The loopback only.
        restarted = g.check(
            f"mkdir -p {dropins} && printf '[Socket]\\nListenStream=\\n"
            f"ListenStream=127.0.0.1:7902\\n' > {dropins}/loopback.conf && "
            f"systemctl daemon-reload && {RESTART_SOCKET} && "
            "systemctl start sealed-seriald.service")
        self.assertEqual(g.check("systemctl show -p Listen --value "
                                 "sealed-seriald.socket"), "127.0.0.1:7902 (Stream)")
        self.assertEqual(connect(own), "refused")
        self.assertEqual(self.guest_ask(own, timeout=3)[0], 4)
        self.assertEqual(self.guest_ask("127.0.0.1"), (0, EXPECTED.decode().strip()))
        # Every address again, but only the loopback's peers let in.
        restarted += g.check(
            f"rm {dropins}/loopback.conf && printf '[Socket]\\nIPAddressDeny=any\\n"
            f"IPAddressAllow=localhost\\n' > {dropins}/peers.conf && "
            f"systemctl daemon-reload && {RESTART_SOCKET} && "
            "systemctl start sealed-seriald.service")
        self.assertEqual(connect(own), "no answer")
        self.assertEqual(self.guest_ask(own, timeout=3)[0], 4)
        self.assertEqual(self.guest_ask("::1"), (0, EXPECTED.decode().strip()))
        self.assertEqual(self.guest_ask("127.0.0.1"), (0, EXPECTED.decode().strip()))
        if restarted:
            print(restarted, flush=True)

    # --- The service's key pair and port 7903 ---------------------------------

    def served_ports(self):
        """The TCP ports the service's process listens on, from its own
        descriptors."""
        pid = self.show("MainPID")
        out = self.guest.check(
            f"for fd in /proc/{pid}/fd/*; do "
            "i=$(readlink $fd | sed -n 's/^socket:\\[\\([0-9]*\\)\\]$/\\1/p'); "
            "[ -n \"$i\" ] && awk -v i=$i '$10 == i && $4 == \"0A\" {print $2}' "
            "/proc/net/tcp6 /proc/net/tcp; done; true")
        return sorted(int(line.rsplit(":", 1)[1], 16) for line in out.split())

    def listening(self, port):
        """Whether anything in the guest listens on the TCP port."""
        return self.guest.run(f"awk '$4 == \"0A\" {{print $2}}' /proc/net/tcp6 "
                              f"/proc/net/tcp | grep -q ':{port:04X}$'")[0] == 0

    def key_pair(self):
        """The guest's key pair, its secret sealed and opened for this boot,
        checked to be one: (secret, public)."""
        g = self.guest
        self.assertEqual(g.check(f"stat -c '%U:%G %a' {SEALED} {PUBLIC} {OPENED} "
                                 f"$(dirname {OPENED})").splitlines(),
                         ["root:root 600", "root:root 644", "root:root 600",
                          "root:root 700"])
        self.assertEqual(g.run(f"ls {SECRET}")[0], 2, "a plain secret beside the sealed one")
        secret, public = (g.check(f"cat {path}").encode() for path in (OPENED, PUBLIC))
        self.assertEqual(zmq.curve_public(secret), public)
        return secret, public

    def test_service_key_made_kept_and_purged_with_the_package(self):
        """The key pair the package makes, kept across a reinstallation and
        removed at purge; the secret reaches the service as a credential
        only; a missing secret or a masked socket leaves port 7902
        served."""
        g = self.guest
        self.serving_with_stick()
        secret, public = self.key_pair()
        # No TPM2 here (the image's tree had none either): the host key.
        self.assertEqual(self.sealing(), f"{SEALED}: sealed by the host key")

        # Both sockets enabled, listening and passed by name.
        for unit, listen, name in (("sealed-seriald.socket", "[::]:7902", "plain"),
                                   ("sealed-seriald-curve.socket", "[::]:7903", "curve")):
            self.assertEqual(g.check(f"systemctl is-enabled {unit} && "
                                     f"systemctl is-active {unit} && "
                                     f"systemctl show -p Listen,FileDescriptorName "
                                     f"--value {unit}").splitlines(),
                             ["enabled", "active", f"{listen} (Stream)", name])
        # Sockets= wants both sockets and orders the service after them;
        # neither is required, so either can be closed alone.
        deps = {prop: self.show(prop).split() for prop in ("Wants", "After", "Requires")}
        for unit in ("sealed-seriald.socket", "sealed-seriald-curve.socket"):
            self.assertIn(unit, deps["Wants"])
            self.assertIn(unit, deps["After"])
            self.assertNotIn(unit, deps["Requires"])
        self.assertEqual(self.served_ports(), [7902, 7903])
        pid = self.show("MainPID")
        names = g.check(f"tr '\\0' '\\n' < /proc/{pid}/environ | "
                        "sed -n 's/^LISTEN_FDNAMES=//p'")
        self.assertEqual(sorted(names.split(":")), ["curve", "plain"])

        # The secret as the service gets it: the file's bytes in its
        # credentials, readable by its user there and only there.
        credential = "/run/credentials/sealed-seriald.service/service.key"
        uid, gid = (g.check(f"awk '/^{field}:/ {{print $2}}' /proc/{pid}/status")
                    for field in ("Uid", "Gid"))
        self.assertNotEqual(uid, "0")
        self.assertEqual(g.check(f"awk '/^CapEff:/ {{print $2}}' /proc/{pid}/status"),
                         "0000000000000000")
        as_service = f"setpriv --reuid={uid} --regid={gid} --clear-groups --inh-caps=-all"
        self.assertEqual(g.check(f"{as_service} cat {credential}").encode(), secret)
        for path in (SEALED, OPENED):
            status, out = g.run(f"{as_service} cat {path}")
            self.assertEqual(status, 1)
            self.assertIn("Permission denied", out)
        self.assertEqual(g.run(f"{as_service} cat {PUBLIC}"), (0, public.decode()))

        # A reinstallation keeps the pair and both ports.
        g.check("dpkg -i /root/sealed-serial.deb", 180)
        self.assertEqual(self.key_pair(), (secret, public))
        self.wait_for("systemctl is-active sealed-seriald.service")
        self.assertEqual(self.served_ports(), [7902, 7903])
        self.assertEqual(ask(), EXPECTED)

        self.fresh_start_limit()
        # An upgrade from a version without the curve socket (no unit file,
        # never enabled, the service holding 7902 alone) opens it and passes
        # it in.
        g.check("systemctl stop sealed-seriald-curve.socket && "
                "DPKG_MAINTSCRIPT_PACKAGE=sealed-serial deb-systemd-helper purge "
                "sealed-seriald-curve.socket && "
                "mv /lib/systemd/system/sealed-seriald-curve.socket /root/ && "
                "systemctl daemon-reload && systemctl restart sealed-seriald.service")
        self.assertEqual(g.check("systemctl show -p LoadState --value "
                                 "sealed-seriald-curve.socket"), "not-found")
        self.assertEqual(self.served_ports(), [7902])
        g.check("dpkg -i /root/sealed-serial.deb", 180)
        self.assertEqual(g.check("systemctl is-enabled sealed-seriald-curve.socket && "
                                 "systemctl is-active sealed-seriald-curve.socket"
                                 ).splitlines(), ["enabled", "active"])
        self.wait_for("systemctl is-active sealed-seriald.service")
        self.assertEqual(self.served_ports(), [7902, 7903])

        self.fresh_start_limit()
        # No secret: the credential's stand-in, an empty line; the service
        # starts and serves 7902, and the curve socket, started again, stays
        # closed.
        g.check(f"mv {SEALED} /root/sealed-seriald.key && "
                "systemctl restart sealed-seriald-key.service sealed-seriald.service")
        self.assertEqual(g.check(f"systemctl is-active sealed-seriald.service && "
                                 f"od -An -c {credential}").split(),
                         ["active", "\\n"])
        self.assertEqual(ask(), EXPECTED)
        self.wait_for("journalctl -b -u sealed-seriald.service -o cat | "
                      "grep -F 'port 7903 (CURVE) not served: '")
        g.check("systemctl restart sealed-seriald-curve.socket && "
                "systemctl restart sealed-seriald.service")
        self.assertEqual(g.run("systemctl is-active sealed-seriald-curve.socket")[1],
                         "inactive")
        self.assertEqual(self.show("ActiveState"), "active")
        self.assertFalse(self.listening(7903))
        self.assertEqual(self.served_ports(), [7902])
        self.assertEqual(ask(), EXPECTED)
        self.assertEqual(self.guest_ask(), (0, EXPECTED.decode().strip()))
        # systemd refuses to start a socket while its service runs: a
        # restart of the socket restarts the service with it.
        g.check(f"mv /root/sealed-seriald.key {SEALED} && "
                "systemctl restart sealed-seriald-key.service sealed-seriald-curve.socket")
        self.wait_for("systemctl is-active sealed-seriald.service")
        self.assertEqual(self.served_ports(), [7902, 7903])

        self.fresh_start_limit()
        # Either port closed by masking its socket: the service stops with
        # it, and the other port's next request starts it again.
        pid = self.show("MainPID")
        g.check("systemctl mask --now sealed-seriald-curve.socket")
        self.assertFalse(self.listening(7903))
        self.assertEqual(ask(), EXPECTED)
        self.assertNotEqual(self.show("MainPID"), pid)
        self.assertEqual(self.served_ports(), [7902])
        g.check("systemctl unmask sealed-seriald-curve.socket && "
                "systemctl restart sealed-seriald-curve.socket && "
                "systemctl mask --now sealed-seriald.socket && "
                "systemctl start sealed-seriald.service")
        self.assertFalse(self.listening(7902))
        self.assertEqual(self.served_ports(), [7903])
        g.check("systemctl unmask sealed-seriald.socket && "
                "systemctl restart sealed-seriald.socket")
        self.wait_for("systemctl is-active sealed-seriald.service")
        self.assertEqual(self.served_ports(), [7902, 7903])
        self.fresh_start_limit()
        # Or by a drop-in that leaves the socket no address: systemd refuses
        # the unit and starts the service without it.
        dropins = "/etc/systemd/system/sealed-seriald-curve.socket.d"
        g.check(f"mkdir -p {dropins} && printf '[Socket]\\nListenStream=\\n' > "
                f"{dropins}/closed.conf && systemctl daemon-reload && "
                "systemctl restart sealed-seriald.service")
        self.assertFalse(self.listening(7903))
        self.assertEqual(self.served_ports(), [7902])
        self.assertEqual(ask(), EXPECTED)
        g.check(f"rm -r {dropins} && systemctl daemon-reload && "
                "systemctl restart sealed-seriald-curve.socket")
        self.wait_for("systemctl is-active sealed-seriald.service")
        self.assertEqual(self.served_ports(), [7902, 7903])
        self.assertEqual(self.show("NRestarts"), "0")

        self.fresh_start_limit()
        # Removal keeps the pair (sealed) and lets go of this boot's opened
        # secret; purging removes it, and a new installation makes a new one.
        sealed = g.check(f"cat {SEALED}")
        g.check("dpkg -r sealed-serial", 120)
        self.assertEqual((g.check(f"cat {SEALED}"), g.check(f"cat {PUBLIC}").encode()),
                         (sealed, public))
        self.assertEqual(g.run(f"ls {OPENED}")[0], 2)
        g.check("dpkg -P sealed-serial", 120)
        self.assertEqual(g.run(f"ls {SECRET} {PUBLIC} {SEALED} {OPENED} 2>&1 | "
                               "grep -c 'No such file'"), (0, "4"))
        self.assertEqual(g.run("ls /etc/systemd/system/sockets.target.wants/"
                               "sealed-seriald-curve.socket")[0], 2)
        g.check("dpkg -i /root/sealed-serial.deb", 180)
        self.assertNotEqual(self.key_pair()[1], public)
        self.assertEqual(self.sealing(), f"{SEALED}: sealed by the host key")
        self.wait_for("systemctl is-active sealed-seriald.service")
        self.assertEqual(self.served_ports(), [7902, 7903])
        self.assertEqual(ask(), EXPECTED)

    def boot_with_tpm(self, disk, tpm_state, name):
        """Boots the writable `disk` through UEFI with the TPM2 whose state
        is the folder `tpm_state`, serving with the stick."""
        self.guest = Guest(f"{WORK}/console-{name}.log", disk=disk, uefi=True,
                           tpm_state=tpm_state)
        self.addCleanup(self.guest.stop)
        self.addCleanup(self.print_journal, self.guest)
        self.serving_with_stick()
        print(f"{name}: boot through UEFI with a TPM2 to serving "
              f"{time.monotonic() - self.guest.started:.1f} s", flush=True)
        return self.guest

    def sealing(self):
        return self.guest.check("sealed-seriald-keygen show | sed -n 's|^secret key: ||p'")

    def test_service_key_sealed_by_the_tpm_of_its_machine(self):
        """The secret sealed by the TPM2 and the host key at installation and
        never on the disk in the clear; the disk rebooted on its own TPM
        answers the pinned requester; a copy of the disk booted with another
        TPM serves 7902 alone and says why; an upgrade's plain key is sealed
        with the pin kept; rotating changes the pin; purging removes all."""
        if ARCH != "amd64":
            self.skipTest("guests through UEFI with a TPM2 are amd64 ones")
        start = time.monotonic()
        folder = f"{WORK}/key-guest"
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        disk, tpm = f"{folder}/disk.img", f"{folder}/tpm"
        qs.copy_sparse(f"{WORK}/root.img", disk)
        serial = EXPECTED.decode().strip()

        # Installed in the image's tree, which has no TPM: the host key
        # alone; installed afresh here, the TPM2 and the host key.
        g = self.boot_with_tpm(disk, tpm, "key-first")
        self.assertEqual(self.sealing(), f"{SEALED}: sealed by the host key")
        g.check("dpkg -P sealed-serial && dpkg -i /root/sealed-serial.deb", 240)
        self.assertEqual(self.sealing(), f"{SEALED}: sealed by the TPM2 and the host key")
        secret, public = self.key_pair()
        self.wait_for("systemctl is-active sealed-seriald.service")
        self.assertEqual(self.pinned_ask(), (0, serial))
        print(f"key-first: powered off in {g.poweroff():.1f} s", flush=True)
        # Nowhere on the disk, not even in a block once freed.
        self.assertEqual(bytes_found(disk, secret[:40]), 0)
        other = f"{folder}/other.img"
        qs.copy_sparse(disk, other)

        # The same disk, its own TPM: the same pin answered.
        g = self.boot_with_tpm(disk, tpm, "key-again")
        self.assertEqual(self.key_pair(), (secret, public))
        self.assertEqual(self.pinned_ask(), (0, serial))
        # An upgrade from a version that kept the secret in the clear seals
        # it as this machine seals, and the pin stays.
        g.check(f"sealed-seriald-keygen export {SECRET} && rm {SEALED} && "
                "dpkg -i /root/sealed-serial.deb", 240)
        self.assertEqual(self.sealing(), f"{SEALED}: sealed by the TPM2 and the host key")
        self.assertEqual(self.key_pair(), (secret, public))
        self.wait_for("systemctl is-active sealed-seriald.service")
        self.assertEqual(self.pinned_ask(), (0, serial))
        # Rotated: a new pin, the old one refused.
        g.check(f"cp {PUBLIC} /root/old.pub && sealed-seriald-keygen rotate && "
                "systemctl restart sealed-seriald-key.service sealed-seriald-curve.socket", 120)
        self.wait_for("systemctl is-active sealed-seriald.service")
        self.assertNotEqual(self.key_pair()[1], public)
        self.assertEqual(self.pinned_ask(), (0, serial))
        self.assertEqual(self.pinned_ask("/root/old.pub")[0], 6)
        g.check("dpkg -P sealed-serial", 120)
        self.assertEqual(g.run(f"ls {SECRET} {PUBLIC} {SEALED} {OPENED} 2>&1 | "
                               "grep -c 'No such file'"), (0, "4"))
        g.stop()

        # The first disk in another machine: its TPM cannot open the
        # secret; 7902 is served, 7903 closed, and the service says why.
        g = self.boot_with_tpm(other, f"{folder}/other-tpm", "key-copy")
        self.assertEqual(ask(), EXPECTED)
        self.assertFalse(self.listening(7903))
        self.assertEqual(self.pinned_ask(timeout=3)[0], 4)
        self.assertEqual(g.run(f"ls {OPENED}")[0], 2)
        said = g.check("journalctl -b -u sealed-seriald-key.service -p warning -o cat")
        self.assertIn("does not open on this host", said)
        print(f"key-copy: the key unit says {said!r}", flush=True)
        line = self.wait_for("journalctl -b -u sealed-seriald.service -p warning -o cat | "
                             "grep -F 'port 7903 (CURVE) not served: the sealed key'")
        self.assertEqual(len(line.splitlines()), 1, line)
        self.assertIn(f"{SEALED} does not open on this host (", line)
        status = self.wait_for("systemctl show -p StatusText --value sealed-seriald.service | "
                               "grep '^port 7903 closed: the sealed key '")
        print(f"key-copy: the journal says {line!r}; the status line {status!r}", flush=True)
        self.assertEqual(self.sealing(), f"{SEALED}: sealed by the TPM2 and the host key")
        print(f"the service key on its machine's TPM: {time.monotonic() - start:.1f} s",
              flush=True)

    def fresh_start_limit(self):
        """The restarts these tests make, one after another, come faster
        than the unit's start limit (five in 30 s) lets a crash loop go on;
        each group of them starts the count afresh."""
        self.guest.check("systemctl reset-failed sealed-seriald.service")

    def pinned_ask(self, pinned=PUBLIC, host="127.0.0.1", timeout=20):
        """The packaged command inside the guest, pinning a service key:
        (status, output)."""
        return self.guest.run(f"sealed-serial --host {host} --key /root/key.pem "
                              f"--service-key {pinned} --timeout {timeout} 2>&1",
                              timeout + 30)

    def test_pinned_service_key_answers_on_7903(self):
        """The packaged command pinning the installed public key gets the
        serial over CURVE on port 7903, on IPv4 and IPv6; another pinned key
        is refused; either port closed by masking its socket leaves the
        other answering."""
        g = self.guest
        self.serving_with_stick()
        serial = EXPECTED.decode().strip()
        for host in ("127.0.0.1", "::1"):
            with self.subTest(host=host):
                self.assertEqual(self.pinned_ask(host=host), (0, serial))
        # An impostor's key: the handshake fails and no request is sent.
        g.check("mkdir -p /root/other && sealed-seriald-keygen /root/other")
        status, out = self.pinned_ask("/root/other/service.key.pub")
        self.assertEqual(status, 6, out)
        self.assertIn("pinned service key", out)
        # The exchange without CURVE is not answered on 7903.
        self.assertEqual(g.run("sealed-serial --port 7903 --key /root/key.pem "
                               "--timeout 3 2>&1", 40)[0], 4)
        self.assertEqual(self.guest_ask(), (0, serial))

        self.fresh_start_limit()
        g.check("systemctl mask --now sealed-seriald.socket")
        self.assertFalse(self.listening(7902))
        self.assertEqual(self.pinned_ask(), (0, serial))
        self.assertEqual(self.guest_ask(timeout=3)[0], 4)
        g.check("systemctl unmask sealed-seriald.socket && "
                "systemctl restart sealed-seriald.socket && "
                "systemctl mask --now sealed-seriald-curve.socket")
        self.assertFalse(self.listening(7903))
        self.assertEqual(ask(), EXPECTED)
        self.assertEqual(self.pinned_ask(timeout=3)[0], 4)
        self.assertEqual(self.show("NRestarts"), "0")


if __name__ == "__main__":
    mode = sys.argv.pop(1)
    if mode == "run":
        WORK = os.path.abspath(sys.argv.pop(1))
        ARCH = sys.argv.pop(1)
        SUITE = sys.argv.pop(1)
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        if os.path.exists(f"{WORK}/served"):
            serve_repository()
        # Another architecture runs the first test alone (its first phases,
        # see MACHINES); this machine's runs every test.
        first = [] if machine()["all_phases"] else [
            "SystemdGuest.test_installed_service_under_systemd"]
        # Test names after the release run those alone.
        unittest.main(argv=[sys.argv[0], *(sys.argv[1:] or first)], verbosity=2)
    else:
        SOURCE = os.path.abspath(sys.argv.pop(1))
        WORK = os.path.abspath(sys.argv.pop(1))
        ARCH = sys.argv.pop(1) if len(sys.argv) > 1 else qs.host_arch()
        SUITE = sys.argv.pop(1) if len(sys.argv) > 1 else qs.running_suite()
        os.makedirs(WORK, exist_ok=True)
        # Guests may run at once: the building and tree making here yield
        # to another guest already running, whose checks have time-outs.
        os.setpriority(os.PRIO_PROCESS, 0, 10)
        for step, seconds in prepare().items():
            print(f"{step}: {seconds:.1f} s", flush=True)
        sys.stdout.flush()
        os.setpriority(os.PRIO_PROCESS, 0, 0)
        os.execvp("unshare", ["unshare", "--net", sys.executable,
                              os.path.abspath(__file__), "run", WORK, ARCH, SUITE])
