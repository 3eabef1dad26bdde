// What every walk over /sys reads of a block device: the kernel's link for
// it, the disk it belongs to, and the rules that keep a name read from a
// mount table or a link inside /sys/class/block.  The lookup and the
// device-mapper walk both stand on this file, and on its one result type
// for the steps that can fail.
#pragma once

#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// What a step that can fail gives: its value, or the error number it
// failed with.  Steps that find nothing name why in an error number too
// (ENOENT: no such entry), so that every caller tells failures one way.
template <typename T>
struct result {
  std::optional<T> value;
  int error = 0;  // 0 with a value; the reason without one

  explicit operator bool() const { return value.has_value(); }
  const T& operator*() const { return *value; }
  const T* operator->() const { return &*value; }
};

template <typename T>
result<T> succeeded(T value) {
  return {std::move(value), 0};
}

template <typename T>
result<T> failed(int error) {
  return {std::nullopt, error};
}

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

// A link's whole target; ENAMETOOLONG when it fills the area, since a cut
// target would name another place.
result<std::string> readlinkwhole(const std::string& link);

// The most of a small attribute (dm/name) read at once: the kernel's names
// are at most 127 bytes and a newline.
inline constexpr std::size_t smallfilebytes = 256;

// One read of at most smallfilebytes of the file at `path`, relative to
// the folder `at` (AT_FDCWD: the working folder).
result<std::string> readsmallfile(const std::string& path, int at);

// The kernel's entry for a block device: <root>/class/block/<device>.
std::string classblockentry(const std::string& device, const std::string& root);

// The target of the kernel's entry for a block device; the link's error
// (ENOENT) when the kernel lists no such device.
result<std::string> kernelblocklink(const std::string& device, const std::string& root);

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
result<blockdisk> diskofblockdevice(const std::string& device, const std::string& root);
