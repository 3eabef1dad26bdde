// Mount sources that are device-mapper devices: a LUKS volume opened as
// /dev/mapper/luks-<uuid>, an LVM volume /dev/mapper/<vg>-<lv>, or either
// mounted as /dev/dm-N.  Such a device is no disk and no partition; the
// kernel lists the devices it maps over in its slaves/ folder, level by
// level (LUKS inside LVM is two levels), down to partitions or disks.  The
// one disk found there is the stick's.
//
// Only /sys is read, never a device node.  The rules (which names are
// mapper names and kernel device-mapper names, which disk a walk ends on,
// how deep it may go) are kept apart from the reading, which is handed to
// the walk as a function, so that they can be tested over any graph.
#pragma once

#include <cerrno>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/sysblock.h"

// The mount source prefix of a device-mapper device by its name.
inline constexpr std::string_view mapperprefix = "/dev/mapper/";

// The most levels of mappings walked down from the mounted one: LUKS
// inside LVM is two.  A deeper chain, or one that comes round to a device
// already on it, is refused rather than walked on.
inline constexpr std::size_t mappinglevels = 8;

// Why a walk from a device-mapper device gives no disk, as error numbers of
// the reason of the walk's result (in the disk step).
inline constexpr int mappingunknown = ENOENT;         // /dev/mapper/NAME, and the kernel
                                                      // has no mapping of that name
inline constexpr int mappingseveraldisks = ENOTUNIQ;  // it maps over more than one disk
                                                      // (LVM or RAID over two sticks)
// nodisk (sysblock.h): it maps over no disk (no slaves, or none the kernel
// names a disk).
inline constexpr int mappingtoodeep = ELOOP;  // more than mappinglevels levels, or a
                                              // cycle in a corrupt tree

// A device-mapper device met on the walk and the devices it maps over, as
// its slaves/ folder lists them (sorted).
struct mappinglevel {
  std::string device;               // the kernel's name: "dm-0"
  std::string name;                 // its device-mapper name: "luks-<uuid>"
  std::vector<std::string> slaves;  // "sdb1", or "dm-0" for a mapping in turn
};

// A device under a mapping that is not a mapping itself: a partition of
// `disk`, or `disk` when it is the disk itself; `disk` is empty when the
// kernel names no disk for it.
struct mappingleaf {
  std::string device;
  std::string disk;
};

// What a mount source that is a device-mapper device resolves to.
struct mapping {
  lookupresult<std::string> disk = failed(because(lookupstep::disk, nodisk));  // the one
                                                   // disk, or why none
  std::string name;                  // the mounted mapping's device-mapper name
  std::vector<std::string> disks;    // the distinct disks found, in order
  std::vector<mappinglevel> chain;   // the mappings walked, the mounted one first
  std::vector<mappingleaf> leaves;   // the devices under them that are not mappings
};

// A block device as the walk sees it.
struct blocknode {
  bool ismapping = false;           // a device-mapper device
  std::string name;                 // for a mapping: its device-mapper name
  std::vector<std::string> slaves;  // for a mapping: the devices under it
  std::string disk;                 // otherwise: its disk
};

// How the walk reads a device: the node, or why it cannot be read.
using nodereader = std::function<lookupresult<blocknode>(const std::string&)>;

// ---- Pure rules ----

// The device-mapper name a mount source gives: what follows "/dev/mapper/"
// when it is one path component; nothing for any other source.
std::optional<std::string> mappersourcename(std::string_view mountsource);

// True for the name the kernel gives a device-mapper device: "dm-" and a
// number.
bool isdmdevicename(std::string_view name);

// The device-mapper name held in the bytes of a dm/name attribute: the
// bytes less their ending newline.
std::string dmnametext(std::string_view bytes);

// The walk down from the device-mapper device `top`, `readnode` telling
// what each device is.  Each device is read once, however many paths lead
// to it, and each mapping walked down from at most once per level; the
// walk ends at the second distinct disk found.  A device that cannot be
// read is taken as a device under the mapping with no disk: the walk goes
// on through the others, and ends on nodisk when it finds none.
mapping walkmapping(const std::string& top, const nodereader& readnode);

// ---- Reading /sys ----
// `root` stands for "/sys": a folder laid out as the kernel lays /sys.

// The kernel's name of the device-mapper device called `name`: the dm-N
// entry of <root>/class/block whose dm/name holds it.  Reads the folder
// once and the dm/name of each dm-N entry until one matches; ENOENT when
// none does, or the folder's error when it cannot be read.  An entry whose
// dm/name cannot be read is not the one named.
lookupresult<std::string> mapperdevice(std::string_view name, const std::string& root);

// What <root>/class/block/<device> is: a mapping (it has dm/name) with its
// name and slaves, or another block device with its disk (itself, or the
// disk of a partition).  Why not, in the disk step: the error of a dm/name
// that is there but cannot be read, of a slaves/ folder that cannot be
// listed, or diskofblockdevice's.
lookupresult<blocknode> readblocknode(const std::string& device, const std::string& root);

// The resolution of a mount source that is a device-mapper device:
// /dev/mapper/NAME (mappingunknown when the kernel has no mapping of that
// name), or a source whose device name (sourcedevicename) is a dm-N device
// of the kernel.  Nothing for any other source: it is no mapping, and the
// lookup resolves its disk by the kernel's block devices.
std::optional<mapping> sourcemapping(std::string_view mountsource, const std::string& root);
