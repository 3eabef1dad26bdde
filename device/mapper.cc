#include "device/mapper.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>

#include "device/sysblock.h"

namespace {

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// What one walk has found so far, and whether it must stop.
struct walk {
  const nodereader& readnode;
  mapping found;
  std::vector<std::string> path;                // the mappings above the one in hand
  std::map<std::string, blocknode> nodes;       // every device read, read once
  std::map<std::string, std::size_t> walkedat;  // the deepest level each mapping
                                                // was walked down from
  bool stopped = false;
};

// The node `readnode` gives for `device`; one that cannot be read counts
// as a device with no disk, which a walk ends on as a mapping over none.
blocknode readornone(const nodereader& readnode, const std::string& device) {
  const lookupresult<blocknode> node = readnode(device);
  return node ? *node : blocknode{};
}

void stop(walk& w, int why) {
  w.found.disk = failed(because(lookupstep::disk, why));
  w.stopped = true;
}

void visit(walk& w, const std::string& device) {
  // A device already on the way down can only be met again in a cycle.
  if (contains(w.path, device)) return stop(w, mappingtoodeep);
  auto known = w.nodes.find(device);
  const bool first = known == w.nodes.end();
  if (first) known = w.nodes.emplace(device, readornone(w.readnode, device)).first;
  const blocknode& node = known->second;
  if (!node.ismapping) {
    if (!first) return;
    w.found.leaves.push_back({device, node.disk});
    if (node.disk.empty() || contains(w.found.disks, node.disk)) return;
    w.found.disks.push_back(node.disk);
    if (w.found.disks.size() > 1) stop(w, mappingseveraldisks);
    return;
  }
  // A mapping met again lower down than before is walked again, so that a
  // long way round to it is measured too; each is walked at most once per
  // level, which bounds the work.
  const std::size_t level = w.path.size();
  const auto walked = w.walkedat.find(device);
  if (walked != w.walkedat.end() && walked->second >= level) return;
  w.walkedat[device] = level;
  if (level >= mappinglevels) return stop(w, mappingtoodeep);
  if (first) w.found.chain.push_back({device, node.name, node.slaves});
  w.path.push_back(device);
  for (const std::string& slave : node.slaves) {
    visit(w, slave);
    if (w.stopped) return;
  }
  w.path.pop_back();
}

}  // namespace

std::optional<std::string> mappersourcename(std::string_view mountsource) {
  if (mountsource.substr(0, mapperprefix.size()) != mapperprefix) return std::nullopt;
  return singlecomponent(mountsource.substr(mapperprefix.size()));
}

bool isdmdevicename(std::string_view name) {
  constexpr std::string_view prefix = "dm-";
  if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return false;
  return std::all_of(name.begin() + prefix.size(), name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

std::string dmnametext(std::string_view bytes) {
  if (!bytes.empty() && bytes.back() == '\n') bytes.remove_suffix(1);
  return std::string(bytes);
}

mapping walkmapping(const std::string& top, const nodereader& readnode) {
  walk w{readnode, {}, {}, {}, {}};
  visit(w, top);
  if (!w.found.chain.empty()) w.found.name = w.found.chain.front().name;
  if (w.stopped) return w.found;
  // A top that is no mapping (gone since it was found) maps over nothing.
  if (w.found.disks.size() == 1 && !w.found.chain.empty()) {
    w.found.disk = succeeded(w.found.disks.front());
  } else {
    w.found.disk = failed(because(lookupstep::disk, nodisk));
  }
  return w.found;
}

lookupresult<std::string> mapperdevice(std::string_view name, const std::string& root) {
  const std::string classblock = root + "/class/block";
  const std::unique_ptr<DIR, int (*)(DIR*)> folder(opendir(classblock.c_str()), closedir);
  if (!folder) return failed(because(lookupstep::disk, errno, classblock));
  while (const dirent* entry = readdir(folder.get())) {
    if (!isdmdevicename(entry->d_name)) continue;
    // Relative to the folder: its path is not looked up again for each.
    const lookupresult<std::string> bytes =
        readsmallfile(std::string(entry->d_name) + "/dm/name", dirfd(folder.get()),
                      lookupstep::disk);
    if (bytes && dmnametext(*bytes) == name) return succeeded(std::string(entry->d_name));
  }
  return failed(because(lookupstep::disk, ENOENT, classblock));
}

lookupresult<blocknode> readblocknode(const std::string& device, const std::string& root) {
  const std::string entry = classblockentry(device, root);
  const lookupresult<std::string> name =
      readsmallfile(entry + "/dm/name", AT_FDCWD, lookupstep::disk);
  // No dm/name: no mapping, and its disk is the kernel's word on it.
  if (!name && name.why.error == ENOENT) {
    const lookupresult<blockdisk> disk = diskofblockdevice(device, root);
    if (!disk) return failed(disk.why);
    blocknode node;
    node.disk = disk->disk;
    return succeeded(std::move(node));
  }
  if (!name) return failed(name.why);
  lookupresult<std::vector<std::string>> slaves = foldernames(entry + "/slaves", lookupstep::disk);
  if (!slaves) return failed(slaves.why);
  blocknode node;
  node.ismapping = true;
  node.name = dmnametext(*name);
  node.slaves = std::move(*slaves.value);
  std::sort(node.slaves.begin(), node.slaves.end());
  return succeeded(std::move(node));
}

std::optional<mapping> sourcemapping(std::string_view mountsource, const std::string& root) {
  const auto readnode = [&root](const std::string& device) {
    return readblocknode(device, root);
  };
  if (const std::optional<std::string> name = mappersourcename(mountsource)) {
    const lookupresult<std::string> device = mapperdevice(*name, root);
    if (!device) {
      mapping unknown;
      unknown.disk = failed(because(lookupstep::disk, mappingunknown, device.why.path));
      unknown.name = *name;
      return unknown;
    }
    return walkmapping(*device, readnode);
  }
  const std::optional<std::string> device = sourcedevicename(mountsource);
  if (!device || !isdmdevicename(*device)) return std::nullopt;
  if (access((classblockentry(*device, root) + "/dm/name").c_str(), F_OK) != 0) {
    return std::nullopt;
  }
  return walkmapping(*device, readnode);
}
