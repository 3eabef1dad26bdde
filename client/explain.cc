#include "client/explain.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "client/printing.h"
#include "common/counted.h"
#include "common/errortext.h"
#include "sealing/sealing.h"

namespace {

// Step names are padded to this width, so that the results line up.
constexpr std::size_t namewidth = 15;

// The file system type of an automounter's placeholder entry: the volume
// is mounted over it at the first access of the path.
constexpr std::string_view automounttype = "autofs";

// A text whole on one line: bytes that are not printable escaped as the
// command escapes a serial, an ending newline shown as "\n".
std::string shown(const std::string& text) {
  std::string line = escapedline(text);
  line.pop_back();
  return line;
}

std::string inquotes(const std::string& text) { return "\"" + shown(text) + "\""; }


void step(std::string& report, std::string name, const std::string& text) {
  name.resize(std::max(namewidth, name.size() + 1), ' ');
  report += name + text + "\n";
}

// The mount table line, once it was read.
void tellscan(const std::string& table, const mountscan& scan, std::string& report) {
  const std::string tagged =
      scan.taggedentries == 0 ? "none" : std::to_string(scan.taggedentries);
  step(report, "mount table",
       shown(table) + ": " + counted(scan.entries, "entry", "entries") +
           ", " + tagged + " tagged (" + std::string(tagword) + ")");
}

// Why no entry is tagged, with the near misses.
void tellnotagged(const mountscan& scan, std::string& report) {
  step(report, "tagged entry",
       "none: no mount point holds " + std::string(tagword) + " (in capitals)");
  for (const std::string& point : scan.othercasepoints) {
    step(report, "hint", shown(point) + " holds the tag word in another letter case");
  }
  if (scan.othercase > scan.othercasepoints.size()) {
    step(report, "hint",
         "and " + counted(scan.othercase - scan.othercasepoints.size(), "more mount point",
                         "more mount points") +
             " like it");
  }
}

std::string mappedover(const mapping& mapped, const mappinglevel& level);

// A device the walk down a mapping met, with what it is.
std::string mappeddevice(const mapping& mapped, const std::string& device) {
  for (const mappinglevel& level : mapped.chain) {
    if (level.device == device) {
      return shown(device) + " " + inquotes(level.name) + ", a mapping over " +
             mappedover(mapped, level);
    }
  }
  for (const mappingleaf& leaf : mapped.leaves) {
    if (leaf.device != device) continue;
    if (leaf.disk == device) return shown(device) + ", a disk";
    if (leaf.disk.empty()) return shown(device) + ", which the kernel names no disk for";
    return shown(device) + ", a partition of " + shown(leaf.disk);
  }
  return shown(device);
}

// The devices a mapping maps over, each with what it is in turn.
std::string mappedover(const mapping& mapped, const mappinglevel& level) {
  std::string text;
  for (const std::string& slave : level.slaves) {
    if (!text.empty()) text += " and ";
    text += mappeddevice(mapped, slave);
  }
  return text;
}

// The mounted mapping: the kernel's name for it and its device-mapper name.
std::string mappingtop(const mapping& mapped) {
  if (mapped.chain.empty()) return "the source's device-mapper device";
  const mappinglevel& top = mapped.chain.front();
  return "the kernel's " + shown(top.device) + " " + inquotes(top.name);
}

// How a mapping led to its disk, level by level.
std::string mappingchain(const mapping& mapped) {
  return mappingtop(mapped) + " is a mapping over " +
         mappedover(mapped, mapped.chain.front());
}

// Why a mapping gives no disk.
std::string mappingfailure(const mapping& mapped) {
  std::string disks;
  for (const std::string& disk : mapped.disks) {
    disks += (disks.empty() ? "" : ", ") + shown(disk);
  }
  switch (mapped.disk.why.error) {
    case mappingunknown:
      return "the kernel has no device-mapper device named " + inquotes(mapped.name);
    case mappingseveraldisks:
      return mappingtop(mapped) + " maps over more than one disk (" + disks + ")";
    case mappingtoodeep: {
      std::string devices;
      for (const mappinglevel& level : mapped.chain) devices += shown(level.device) + ", ";
      return mappingtop(mapped) + " goes down through more than " +
             std::to_string(mappinglevels) + " levels of mappings, or round in a cycle (" +
             devices + "...)";
    }
  }
  return mappingtop(mapped) + " maps over no disk";
}

// How the disk came from the mount source, from the hops that led to it.
std::string diskorigin(const std::vector<diskhop>& chain) {
  std::string origin;
  for (std::size_t at = 0; at < chain.size(); ++at) {
    const diskhop& hop = chain[at];
    const diskhop* next = at + 1 < chain.size() ? &chain[at + 1] : nullptr;
    const std::string device = "the kernel's block device " + shown(hop.name);
    switch (hop.kind) {
      case diskhopkind::kernelentry:
        if (!next) return device + " is a disk";
        if (next->kind == diskhopkind::partitionparent) {
          origin += device + " is a partition of " + shown(next->name);
          ++at;
        }
        break;
      case diskhopkind::kernelunlisted:
        origin += "the kernel has no block device " + shown(hop.name);
        break;
      case diskhopkind::kernelnodisk:
        origin += device + " names no usable disk";
        break;
      case diskhopkind::partitionparent:
        origin += "a partition of " + shown(hop.name);
        break;
      case diskhopkind::stringrule:
        return "by the string rule: " +
               (origin.empty() ? "the source names no kernel block device" : origin);
    }
  }
  return origin;
}

// Why the serial attribute at `path` could not be opened or read, for the
// error number of that open or read.
std::string unreadable(const std::string& path, int error) {
  const std::string why =
      error == ENOENT ? "missing" : "cannot be read (" + errnotext(error) + ")";
  const std::string folder =
      std::filesystem::path(path).parent_path().lexically_normal().filename();
  if (isusbdevicename(folder)) return why + ": the USB device " + shown(folder) + " has no serial";
  return why + ": the six cuts do not land on a USB device (a disk on SATA, NVMe or "
               "virtio has no USB serial)";
}

// The serial and what the service seals of it; false when nothing is left.
bool tellserial(const std::string& bytes, std::string& report) {
  const std::string serial = serialtext(bytes);
  std::string note = counted(serial.size(), "byte", "bytes");
  if (serial.size() != bytes.size()) {
    note += ", up to a zero byte; " + std::to_string(bytes.size()) + " read";
  }
  if (bytes.empty()) note += ": the serial attribute is empty";
  step(report, "serial", inquotes(serial) + " (" + note + ")");
  std::string sealed = serial;
  removespaces(sealed);
  if (sealed.empty()) {
    step(report, "sealed text", "\"\": no serial, the service seals an empty text");
    return false;
  }
  step(report, "sealed text", inquotes(sealed));
  return true;
}

}  // namespace

namespace {

// The lines of the steps up to where the outcome stopped; gives the exit
// status.
int tellsteps(const lookupoutcome& outcome, const std::string& table,
              std::string& report) {
  if (outcome.why.step == lookupstep::mounttable) {
    step(report, "mount table",
         shown(table) + ": cannot be opened (" + errnotext(outcome.why.error) + ")");
    return exitnoserial;
  }
  const mountscan& scan = outcome.scan;
  tellscan(table, scan, report);
  if (outcome.why.step == lookupstep::taggedentry) {
    tellnotagged(scan, report);
    return exitnostick;
  }
  step(report, "tagged entry",
       shown(scan.source) + " on " + shown(scan.mountpoint) + " (" + shown(scan.type) +
           "), the last tagged entry");
  const std::optional<mapping>& mapped = outcome.disk.mapped;
  if (outcome.why.step == lookupstep::disk) {
    step(report, "disk", "none: the source " + inquotes(scan.source) + " names no disk" +
                             (mapped ? ": " + mappingfailure(*mapped) : ""));
    return exitnostick;
  }
  step(report, "disk",
       shown(*outcome.disk.disk) + " (" +
           (mapped ? mappingchain(*mapped) : diskorigin(outcome.disk.chain)) + ")");
  if (outcome.why.step == lookupstep::devicelink) {
    step(report, "device link",
         shown(outcome.linkpath) + ": cannot be read (" + errnotext(outcome.why.error) + ")");
    return exitnoserial;
  }
  step(report, "device link", shown(outcome.linkpath) + " -> " + shown(outcome.linktext));
  if (outcome.why.step == lookupstep::serialpath) {
    step(report, "serial file", "none: the link has too few separators for the six cuts");
    return exitnoserial;
  }
  const std::string& path = outcome.attributepath;
  if (outcome.why.step == lookupstep::serialopen ||
      outcome.why.step == lookupstep::serialread) {
    step(report, "serial file", shown(path) + ": " + unreadable(path, outcome.why.error));
    return exitnoserial;
  }
  step(report, "serial file", shown(path));
  return tellserial(outcome.bytes, report) ? exitserial : exitnoserial;
}

}  // namespace

int explainoutcome(const lookupoutcome& outcome, const std::string& table,
                   std::string& report) {
  const int status = tellsteps(outcome, table, report);
  // An automounter's placeholder entry: the service follows its source like
  // any other and finds no disk behind it; it never opens the mount point,
  // which would set off the mount.
  if (outcome.why.step != lookupstep::found && outcome.why.step > lookupstep::taggedentry &&
      outcome.scan.type == automounttype) {
    step(report, "automount",
         "not triggered yet: open " + shown(outcome.scan.mountpoint) +
             " once (for example with ls) to have it mounted");
    return exitnostick;
  }
  return status;
}

int explainlookup(const std::string& table, const std::string& root,
                  std::string& report) {
  return explainoutcome(lookuptagged(table, root, true), table, report);
}

int explainlookup(const std::string& table, const std::string& root, FILE* out) {
  std::string report;
  const int status = explainlookup(table, root, report);
  fwrite(report.data(), 1, report.size(), out);
  return status;
}
