// Finding the tagged USB volume and reading its USB device's serial number.
//
// The pure rules (which entry is tagged, which disk a mount source names,
// where the serial attribute lies relative to a /sys/block link) are kept
// apart from the file reading so that each can be tested on its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The word whose presence in a mount point marks the volume to report.
inline constexpr std::string_view tagword = "KELDOMARE";

// True when the tag word occurs anywhere in the mount point, case-sensitively.
bool istagged(std::string_view mountpoint);

// The disk name a tagged entry's mount source gives: the first five bytes
// ("/dev/") dropped, then the last byte (a partition digit) when four or more
// remain.  Empty when the source is too short or the result is not a single
// path component, so that a crafted source cannot lead the lookup outside
// /sys/block.
std::string devicename(std::string_view mountsource);

// The disk a partition belongs to, from the target of the partition's
// /sys/class/block link ("../../devices/.../block/sda/sda10" gives "sda"):
// the component before the last; empty when there is none.
std::string parentcomponent(std::string_view linktext);

// The disk that holds the block device a mount source names, as the kernel
// knows it: when `classblock` (normally "/sys/class/block/") has an entry
// for the source less its first five bytes, that device itself, or its
// parent disk when it is a partition.  Otherwise the string rule of
// devicename, for devices the kernel does not list.  The string rule alone
// gets partitions 10 and up ("sda10" gives "sda1") and four-letter disks
// ("sdaa" gives "sda") wrong.
std::string diskname(std::string_view mountsource, const std::string& classblock);

// The serial attribute's path for the target of a /sys/block/<disk> link:
// "/sys/block/" + "/" + the target, cut at its last six separators (disk,
// "block", SCSI device, target, host, USB interface), then "/serial".
// Nothing when the path holds fewer than six separators.
std::optional<std::string> attributepath(std::string_view linktext);

// The serial text held in what one read of the attribute gave: the bytes up
// to the first zero byte, the ending newline kept.
std::string serialtext(std::string_view bytes);

// The disk name decided by the mount table at `table`: that of the last
// tagged entry's source (see diskname), empty when there is none.  A table
// that cannot be opened ends the process with status 1 after the
// "setmntent" error line.
std::string taggeddevice(const char* table,
                         const std::string& classblock = "/sys/class/block/");

// The serial text of the tagged volume's USB device, read afresh from
// "/proc/mounts" and "/sys/block/" on every call; "error" (after the line
// "NoUSBdevise" on standard output) when no tagged volume is mounted, or
// when its device or attribute cannot be read.
std::string findusbserial();
