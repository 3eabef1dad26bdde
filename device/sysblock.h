// What every walk over /sys reads of a block device: the kernel's link for
// it, the disk it belongs to, and the rules that keep a name read from a
// mount table or a link inside /sys/class/block.  The lookup and the
// device-mapper walk both stand on this file, and on its one reason type
// and its one result type, which every call in device/ that can fail
// gives.
#pragma once

#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

// The steps of the lookup in the order it takes them; each needs the one
// before it.  A reason names the one a call failed in.
enum class lookupstep {
  mounttable,   // open and read the mount table
  taggedentry,  // its last tagged entry
  disk,         // the disk that entry's mount source names
  devicelink,   // read the disk's link, <root>/block/<disk>
  serialpath,   // the serial attribute's path, six cuts up the link's target
  serialopen,   // open the serial attribute
  serialread,   // read it once, at most 256 bytes
  found,        // past the last step: nothing failed
};

// Why a call in device/ gave no value: the step it failed in, the error
// number (0 for a step that fails without one: no tagged entry, too few
// separators), and the file or folder the failing call was made on.
// Steps that find nothing name why in an error number too (ENOENT: no
// such entry), so that every caller tells failures one way.
struct reason {
  lookupstep step = lookupstep::found;
  int error = 0;
  std::string path;

  bool ok() const { return step == lookupstep::found; }
};

// The reason of a call that failed in `step`.
inline reason because(lookupstep step, int error, std::string path = {}) {
  return {step, error, std::move(path)};
}

// What every call in device/ that can fail gives: a result (common/result.h)
// with device/'s reason, made by succeeded(value) or failed(because(...)).
template <typename T>
using lookupresult = result<T, reason>;

// The bytes dropped from a mount source ("/dev/"), whatever they are.
inline constexpr std::size_t sourceprefix = 5;

// True for a name that stays one entry of the folder it is looked up in:
// not empty, not "." or "..", no "/".
bool issinglecomponent(std::string_view name);

// `name` when it is a single component; nothing otherwise.
std::optional<std::string> singlecomponent(std::string_view name);

// The kernel's name for the device a mount source names: the source less
// its first five bytes ("/dev/sdb1" gives "sdb1"); nothing when the source
// is shorter or what remains is not a single path component.
std::optional<std::string> sourcedevicename(std::string_view mountsource);

// The disk a partition belongs to, from the target of the partition's
// /sys/class/block link ("../../devices/.../block/sda/sda10" gives "sda"):
// the component before the last, when it is a single component.
std::optional<std::string> parentcomponent(std::string_view linktext);

// ---- Reading /sys ----
// `root` stands for "/sys": a folder laid out as the kernel lays /sys.

// A link's whole target, read for `step`; ENAMETOOLONG when it fills the
// area, since a cut target would name another place.
lookupresult<std::string> readlinkwhole(const std::string& link, lookupstep step);

// The most of a small attribute (dm/name) read at once: the kernel's names
// are at most 127 bytes and a newline.
inline constexpr std::size_t smallfilebytes = 256;

// One read of at most smallfilebytes of the file at `path`, relative to
// the folder `at` (AT_FDCWD: the working folder), for `step`.
lookupresult<std::string> readsmallfile(const std::string& path, int at, lookupstep step);

// The names in the folder at `path`, less "." and "..", in the order the
// folder gives them; the folder's error when it cannot be opened.
lookupresult<std::vector<std::string>> foldernames(const std::string& path, lookupstep step);

// The kernel's entry for a block device: <root>/class/block/<device>.
std::string classblockentry(const std::string& device, const std::string& root);

// The target of the kernel's entry for a block device; the link's error
// (ENOENT) in the disk step when the kernel lists no such device.
lookupresult<std::string> kernelblocklink(const std::string& device, const std::string& root);

// The disk of a block device that is no mapping, as the kernel lists it.
struct blockdisk {
  std::string disk;        // the device itself, or the disk above a partition
  bool partition = false;  // the device is a partition of `disk`
};

// The error number of a step that finds no disk where one should be: a
// partition the kernel lists whose link names no usable disk above it, a
// mount source that names no disk, a mapping over none.
inline constexpr int nodisk = ENODEV;

// The disk of `device`: itself, or the disk above it when it is a
// partition.  The link's error when the kernel does not list it;
// nodisk when it is a partition whose link names no disk.
lookupresult<blockdisk> diskofblockdevice(const std::string& device, const std::string& root);
