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

// The serial attribute's path for the target of a /sys/block/<disk> link:
// "/sys/block/" + "/" + the target, cut at its last six separators (disk,
// "block", SCSI device, target, host, USB interface), then "/serial".
// Nothing when the path holds fewer than six separators.
std::optional<std::string> attributepath(std::string_view linktext);

// The serial text held in what one read of the attribute gave: the bytes up
// to the first zero byte, the ending newline kept.
std::string serialtext(std::string_view bytes);

// The device name decided by the mount table at `table`: that of the last
// tagged entry, empty when there is none.  A table that cannot be opened
// ends the process with status 1 after the "setmntent" error line.
std::string taggeddevice(const char* table);

// The serial text of the tagged volume's USB device, read afresh from
// "/proc/mounts" and "/sys/block/" on every call; "error" (after the line
// "NoUSBdevise" on standard output) when no tagged volume is mounted, or
// when its device or attribute cannot be read.
std::string findusbserial();
