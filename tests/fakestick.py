"""A fake tagged USB stick, as the service finds one: a /sys tree whose
/sys/block/<disk> links into a USB device holding a serial attribute, and
a mount whose path holds the tag word.  The end-to-end tests' world and
`tools/dev demo` make it; the standard library alone, so that the demo
needs nothing the tests need.

Everything here mounts over /sys or makes mounts: call it only inside a
mount namespace of its own, as root."""

import os
import subprocess

USB_DEVICE = "devices/pci0000:00/0000:00:14.0/usb2/2-1"
TAG = "KELDOMARE"


def link_text(disk):
    """The target of /sys/block/<disk> for a USB stick, as the kernel writes it."""
    return (f"../{USB_DEVICE}/2-1:1.0/host6/target6:0:0/6:0:0:0/block/{disk}")


def mount_tmpfs(source, point):
    """A tmpfs named `source` (what /proc/mounts shows as its source) at `point`."""
    subprocess.run(["mount", "-t", "tmpfs", source, point], check=True)


def make_stick(disk="sdz", serial=b"0A1 B2C 3D4\n", usb=USB_DEVICE, link=None,
               partitions=()):
    """A USB stick in the /sys tree (a tmpfs of the caller's): /sys/block/<disk>
    linked into its USB device, whose serial attribute holds `serial` (none
    when None).  With `partitions`, the kernel's /sys/class/block entries
    for the disk and those partitions too."""
    target = link or link_text(disk).replace(USB_DEVICE, usb)
    disk_dir = os.path.normpath(os.path.join("/sys/block", target))
    os.makedirs(disk_dir, exist_ok=True)
    os.symlink(target, f"/sys/block/{disk}")
    if partitions:
        os.makedirs("/sys/class/block", exist_ok=True)
        os.symlink("../.." + disk_dir[len("/sys"):], f"/sys/class/block/{disk}")
        for part in partitions:
            os.makedirs(f"{disk_dir}/{part}")
            with open(f"{disk_dir}/{part}/partition", "w") as f:
                f.write(part[len(disk):] + "\n")
            os.symlink(f"../..{disk_dir[len('/sys'):]}/{part}",
                       f"/sys/class/block/{part}")
    if serial is not None:
        with open(f"/sys/{usb}/serial", "wb") as f:
            f.write(serial)
