// Finding the tagged USB volume and reading its USB device's serial number.
//
// The pure rules (which entry is tagged, which disk a mount source names,
// where the serial attribute lies relative to a /sys/block link) are kept
// apart from the file reading so that each can be tested on its own.  The
// reading steps take the mount table's path and the /sys root as arguments,
// so that each step can be run, and shown, one by one over any tree laid
// out as the kernel lays /sys; findusbserial runs them over the real ones.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The word whose presence in a mount point marks the volume to report.
inline constexpr std::string_view tagword = "KELDOMARE";

// The text returned for every request that yields no serial.
inline constexpr std::string_view failuretext = "error";

// The mount table and /sys root that findusbserial reads.
inline constexpr const char* realmounttable = "/proc/mounts";
inline constexpr const char* realsysroot = "/sys";

// ---- Pure rules ----

// True when the tag word occurs anywhere in the mount point, case-sensitively.
bool istagged(std::string_view mountpoint);

// True when the mount point is not tagged but holds the tag word with its
// letters in another case ("/media/u/Keldomare"): the lookup passes such a
// volume by, which is worth telling whoever named it.
bool tagwordinothercase(std::string_view mountpoint);

// The kernel's name for the device a mount source names: the source less
// its first five bytes ("/dev/sdb1" gives "sdb1"); nothing when the source
// is shorter or what remains is not a single path component.
std::optional<std::string> sourcedevicename(std::string_view mountsource);

// The disk name by the string rule: the mount source's first five bytes
// ("/dev/") dropped, then the last byte (a partition digit) when four or
// more remain.  Nothing when the source is too short or the result is not
// a single path component, so that a crafted source cannot lead the lookup
// outside /sys/block.  Gets partitions 10 and up ("sda10" gives "sda1") and
// four-letter disks ("sdaa" gives "sda") wrong: kerneldiskname comes first.
std::optional<std::string> stringdiskname(std::string_view mountsource);

// The disk a partition belongs to, from the target of the partition's
// /sys/class/block link ("../../devices/.../block/sda/sda10" gives "sda"):
// the component before the last; nothing when there is none.
std::optional<std::string> parentcomponent(std::string_view linktext);

// The serial attribute's path for the target of a /sys/block/<disk> link:
// `blockdir` + "/" + the target, cut at its last six separators (disk,
// "block", SCSI device, target, host, USB interface), then "/serial".
// Nothing when the path holds fewer than six separators.
std::optional<std::string> attributepath(std::string_view linktext,
                                         std::string_view blockdir = "/sys/block/");

// The serial text held in what one read of the attribute gave: the bytes up
// to the first zero byte, the ending newline kept.
std::string serialtext(std::string_view bytes);

// True when a mount table that cannot be opened for `error` (an errno
// value) is a lasting fault that ends the process; false when only
// descriptors ran out (EMFILE, ENFILE), which fails the request in hand.
bool tablefailureendsprocess(int error);

// ---- Reading steps, in the order findusbserial takes them ----
// `root` stands for "/sys": a folder laid out as the kernel lays /sys.

// The most mount points a scan keeps of those that hold the tag word in
// another case; a table full of them costs a request no more than these.
inline constexpr std::size_t othercasekept = 8;

// What one pass over a mount table found.
struct mountscan {
  int openerror = 0;       // errno of the failed open; 0 when it was read
  bool tagged = false;     // whether any entry is tagged
  std::string source;      // the last tagged entry's mount source
  std::string mountpoint;  // and its mount point, decoded
  std::string type;        // and its file system type
  std::size_t entries = 0;        // entries read
  std::size_t taggedentries = 0;  // tagged entries among them
  std::size_t othercase = 0;      // entries whose mount point holds the tag
                                  // word in another case (tagwordinothercase)
  std::vector<std::string> othercasepoints;  // the first othercasekept of them
};

// Step 1: the last tagged entry of the mount table at `table`.  Lines as
// long as the kernel writes them are read whole.  Writes nothing.  Entries
// whose mount point holds the tag word in another case are looked for only
// with `nearmisses`: they explain a miss, and the service needs none.
mountscan scanmounttable(const std::string& table, bool nearmisses = false);

// The target of <root>/class/block/<device>, the kernel's entry for a
// block device; nothing when the kernel lists no such device.
std::optional<std::string> kernelblocklink(const std::string& device,
                                           const std::string& root);

// Step 2a: the disk name by the kernel's block devices: when
// <root>/class/block/ has an entry for the source's device name
// (sourcedevicename), that device itself, or its parent disk when it is a
// partition.  Nothing when the kernel lists no such device (or names no
// usable disk).
std::optional<std::string> kerneldiskname(std::string_view mountsource,
                                          const std::string& root);

// Step 2: the disk of a mount source: for a device-mapper device, the one
// disk under it (sourcemapping in device/mapper.h; nothing when there is
// not exactly one); else kerneldiskname, else stringdiskname.
std::optional<std::string> sourcediskname(std::string_view mountsource,
                                          const std::string& root);

// The link of a disk: <root>/block/<disk>.
std::string blocklinkpath(const std::string& disk, const std::string& root);

// Step 3: the target of blocklinkpath(disk, root), read whole (up to
// PATH_MAX); nothing when it cannot be read, with errno as readlink left
// it, or is longer, with errno ENAMETOOLONG.
std::optional<std::string> blocklinktext(const std::string& disk,
                                         const std::string& root);

// Step 4: the serial attribute's path for the link text of a disk under
// `root`: attributepath(linktext, root + "/block/").
std::optional<std::string> serialattributepath(std::string_view linktext,
                                               const std::string& root);

// Step 5: one read of at most 256 bytes of the attribute file at `path`
// (serialtext then gives the serial).  Nothing when the read fails, with
// errno as it left it; a file that did not open is read through the
// invalid descriptor, so its errno is EBADF.
std::optional<std::string> readattribute(const std::string& path);

// Steps 2 to 5 and their reports for a finished scan: the serial text;
// "error" after the line "NoUSBdevise" on standard output when no tagged
// entry gives a disk name; "error" when the disk's link cannot be read
// whole or gives no attribute path; "error" after a "read()" line when the
// attribute cannot be read (an empty attribute gives the "read()" line and
// an empty text).  The scan must have opened its table.
std::string serialoftaggedentry(const mountscan& scan, const std::string& root);

// The serial text of the tagged volume's USB device, read afresh from
// "/proc/mounts" and "/sys" on every call (see serialoftaggedentry).  A
// mount table that cannot be opened gives the "setmntent" error line, then
// "error" when descriptors ran out, else the end of the process with
// status 1.
std::string findusbserial();
