// Finding the tagged USB volume and reading its USB device's serial number.
//
// The pure rules (which entry is tagged, which disk a mount source names,
// where the serial attribute lies relative to a /sys/block link) are kept
// apart from the file reading so that each can be tested on its own.  The
// lookup takes the mount table's path and the /sys root as arguments and
// gives one value, the outcome: what each step found, or the step that
// failed and why.  It writes nothing itself.  The service renders the
// outcome as it answers (answerforservice) and `sealed-serial --explain`
// renders the same value with its details, so the order of the steps is
// written once and the two cannot disagree.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/failuretext.h"
#include "device/mapper.h"
#include "device/sysblock.h"

// The word whose presence in a mount point marks the volume to report.
inline constexpr std::string_view tagword = "KELDOMARE";

// The mount table and /sys root the service reads.
inline constexpr const char* realmounttable = "/proc/mounts";
inline constexpr const char* realsysroot = "/sys";

// ---- Pure rules ----

// True when the tag word occurs anywhere in the mount point, case-sensitively.
bool istagged(std::string_view mountpoint);

// True when the mount point is not tagged but holds the tag word with its
// letters in another case ("/media/u/Keldomare"): the lookup passes such a
// volume by, which is worth telling whoever named it.
bool tagwordinothercase(std::string_view mountpoint);

// The disk name by the string rule: the mount source's first five bytes
// ("/dev/") dropped, then the last byte (a partition digit) when four or
// more remain.  Nothing when the source is too short or the result is not
// a single path component, so that a crafted source cannot lead the lookup
// outside /sys/block.  Gets partitions 10 and up ("sda10" gives "sda1") and
// four-letter disks ("sdaa" gives "sda") wrong: resolvedisk asks the
// kernel first.
std::optional<std::string> stringdiskname(std::string_view mountsource);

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

// True for a folder name the kernel gives a USB device: "usbN" (a root
// hub) or "B-P", "B-P.P..." (a device on a port); not an interface
// ("2-1:1.0") nor anything else.  Where the six cuts land on such a folder,
// its serial attribute is a USB serial.
bool isusbdevicename(std::string_view name);

// ---- The lookup over a mount table and a /sys tree ----
// `root` stands for "/sys": a folder laid out as the kernel lays /sys.

// The most mount points a scan keeps of those that hold the tag word in
// another case; a table full of them costs a request no more than these.
inline constexpr std::size_t othercasekept = 8;

// What one pass over a mount table found.
struct mountscan {
  std::string source;      // the last tagged entry's mount source
  std::string mountpoint;  // and its mount point, decoded
  std::string type;        // and its file system type
  std::size_t entries = 0;        // entries read
  std::size_t taggedentries = 0;  // tagged entries among them
  std::size_t othercase = 0;      // entries whose mount point holds the tag
                                  // word in another case (tagwordinothercase)
  std::vector<std::string> othercasepoints;  // the first othercasekept of them
};

// Reads the mount table at `table`: its last tagged entry and the counts.
// Lines as long as the kernel writes them are read whole.  Entries whose
// mount point holds the tag word in another case are looked for only with
// `nearmisses`: they explain a miss, and the service needs none.  The
// open's error, in the mounttable step, when the table cannot be opened.
lookupresult<mountscan> scanmounttable(const std::string& table, bool nearmisses);

// How one hop on the way from a mount source to its disk was made.  The
// kernel's own block devices are asked first, the string rule after.
enum class diskhopkind {
  kernelentry,      // `name` is a block device the kernel lists
  kernelunlisted,   // the kernel lists no block device `name`
  kernelnodisk,     // the kernel lists `name`, but no usable disk above it
  partitionparent,  // `name` is the disk the hop before it is a partition of
  stringrule,       // `name` is the disk by the string rule on the source
};

struct diskhop {
  diskhopkind kind;
  std::string name;
};

// The disk of a mount source and the hops that led to it.
struct diskresolution {
  std::vector<diskhop> chain;  // in the order they were made
  // nodisk (disk step) when the source names no disk
  lookupresult<std::string> disk = failed(because(lookupstep::disk, nodisk));
  // For a source that is a device-mapper device: the walk down its slaves/
  // links, and the disk only when it ends on exactly one; no hops then.
  std::optional<mapping> mapped;
};

// The disk of `mountsource` under `root`: for a device-mapper device, the
// one disk under it (sourcemapping); else, when <root>/class/block/ has an
// entry for the source's device name (sourcedevicename), that device
// itself, or its parent disk when it is a partition; else the string rule
// (stringdiskname).
diskresolution resolvedisk(std::string_view mountsource, const std::string& root);

// The link of a disk: <root>/block/<disk>.
std::string blocklinkpath(const std::string& disk, const std::string& root);

// Everything one lookup found, step by step, and where it stopped.  Each
// field is set once its step has been reached.
struct lookupoutcome {
  // Why the lookup stopped: the step that failed, its error number (the
  // mount table's open, the disk's, the link's read, the attribute's open
  // or read) and path; ok (step found) when the serial attribute was read.
  reason why = because(lookupstep::mounttable, 0);
  mountscan scan;             // mounttable
  diskresolution disk;        // disk
  std::string linkpath;       // devicelink: <root>/block/<disk>
  std::string linktext;       // and its target
  std::string attributepath;  // serialpath
  std::string bytes;          // serialread: what the one read gave
};

// The whole lookup over the mount table at `table` and the tree at `root`,
// every step in order until one fails.  Writes nothing and never ends the
// process: what happened is in the outcome.  With `nearmisses`, the scan
// also keeps the mount points that hold the tag word in another case.
lookupoutcome lookuptagged(const std::string& table, const std::string& root,
                           bool nearmisses = false);

// What the service makes of an outcome: the serial text it seals, what it
// writes, and whether the process then ends with status 1.
struct serviceanswer {
  std::string serial;  // the serial text, or "error"
  std::string out;     // for standard output: "NoUSBdevise" when no tagged
                       // entry names a disk
  std::string err;     // for standard error: the "setmntent" or "read()" line
                       // (after an empty read, which sets no error number,
                       // the line of none)
  bool endsprocess = false;  // a mount table that cannot be opened, for
                             // another reason than want of descriptors
};
serviceanswer answerforservice(const lookupoutcome& outcome);
