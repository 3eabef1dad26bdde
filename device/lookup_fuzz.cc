// libFuzzer target for the lookup's pure rules: the first line of the input
// is a mount source (and mount point), the rest a /sys/block link text (and
// the bytes of an attribute read).  Each rule is checked against what it
// must give, worked out here another way.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "device/lookup.h"
#include "device/mapper.h"

namespace {

void check(bool holds) {
  if (!holds) abort();
}

// The tag word at some position, by comparing every window.
bool containstag(std::string_view text) {
  for (std::size_t at = 0; at + tagword.size() <= text.size(); ++at) {
    if (text.compare(at, tagword.size(), tagword) == 0) return true;
  }
  return false;
}

void checktag(std::string_view text) {
  check(istagged(text) == containstag(text));
}

// A disk name is one component under /sys/block, and is the source less
// five bytes, less one more exactly when four or more remain.
void checkstringdiskname(std::string_view source) {
  const auto disk = stringdiskname(source);
  if (!disk) {
    if (source.size() < 5) return;
    std::string_view rest = source.substr(5);
    if (rest.size() >= 4) rest.remove_suffix(1);
    // Refused only when the name would not be one plain component.
    check(rest.empty() || rest == "." || rest == ".." ||
          rest.find('/') != std::string_view::npos);
    return;
  }
  check(!disk->empty() && *disk != "." && *disk != ".." &&
        disk->find('/') == std::string::npos);
  check(source.size() >= 5 && source.compare(5, disk->size(), *disk) == 0);
  const std::size_t dropped = source.size() - 5 - disk->size();
  check(dropped == (source.size() - 5 >= 4 ? 1u : 0u));
}

// The attribute path is the link after "/sys/block//" less exactly six
// components, then "/serial"; nothing only when six cuts are impossible.
void checkattributepath(std::string_view link) {
  const std::string whole = "/sys/block//" + std::string(link);
  const auto separators = std::count(whole.begin(), whole.end(), '/');
  const auto path = attributepath(link);
  check(path.has_value() == (separators >= 6));
  if (!path) return;
  const std::string_view tail = "/serial";
  check(path->size() >= tail.size() &&
        path->compare(path->size() - tail.size(), tail.size(), tail) == 0);
  const std::string stem = path->substr(0, path->size() - tail.size());
  check(whole.compare(0, stem.size(), stem) == 0);
  check(whole.size() > stem.size() && whole[stem.size()] == '/');
  check(separators - std::count(stem.begin(), stem.end(), '/') == 6);
}

// The serial text is the bytes up to the first zero byte.
void checkserialtext(std::string_view bytes) {
  const std::string serial = serialtext(bytes);
  check(bytes.compare(0, serial.size(), serial) == 0);
  check(serial.find('\0') == std::string::npos);
  check(serial.size() == bytes.size() || bytes[serial.size()] == '\0');
}

// A partition's disk is the component before the last, one that names an
// entry of its own.
void checkparentcomponent(std::string_view link) {
  const auto parent = parentcomponent(link);
  const std::size_t last = link.rfind('/');
  if (!parent) {
    if (last == std::string_view::npos) return;
    const std::string_view before = link.substr(0, last);
    const std::string_view name = before.substr(before.rfind('/') + 1);
    check(name.empty() || name == "." || name == "..");
    return;
  }
  check(issinglecomponent(*parent));
  check(last != std::string_view::npos && last >= parent->size());
  const std::size_t start = last - parent->size();
  check(link.compare(start, parent->size(), *parent) == 0);
  check(start == 0 || link[start - 1] == '/');
}

// A mapper name is exactly what follows "/dev/mapper/", one component.
void checkmappersourcename(std::string_view source) {
  const auto name = mappersourcename(source);
  const std::string_view prefix = "/dev/mapper/";
  const bool prefixed = source.substr(0, prefix.size()) == prefix;
  const std::string_view rest = prefixed ? source.substr(prefix.size()) : "";
  const bool onecomponent = !rest.empty() && rest != "." && rest != ".." &&
                            rest.find('/') == std::string_view::npos;
  check(name.has_value() == (prefixed && onecomponent));
  if (name) check(*name == rest);
}

// A graph of block devices from the input's bytes: "m0" to "m9" are
// mappings, each byte an edge from one to any device; "p0" to "p5" are
// partitions of the disks "d0" to "d2", or of none.
struct fuzzgraph {
  std::map<std::string, std::vector<std::string>> slaves;
  std::map<std::string, int> reads;

  static std::string device(int n) {
    return n < 10 ? "m" + std::to_string(n) : "p" + std::to_string(n - 10);
  }
  static std::string diskof(const std::string& leaf) {
    const int n = leaf[1] - '0';
    return n < 3 ? "d" + std::to_string(n) : n == 3 ? "d0" : "";
  }
  lookupresult<blocknode> read(const std::string& name) {
    ++reads[name];
    blocknode node;
    node.ismapping = name[0] == 'm';
    if (node.ismapping) {
      node.name = name;
      node.slaves = slaves[name];
    } else {
      node.disk = diskof(name);
      if (node.disk.empty()) return failed(because(lookupstep::disk, nodisk));
    }
    return succeeded(std::move(node));
  }
};

// The disks under `top`, and whether a cycle or a path of more than
// mappinglevels mappings lies under it: worked out by plain recursion.
void explore(fuzzgraph& g, const std::string& device, std::vector<std::string>& path,
             std::set<std::string>& disks, bool& toodeep) {
  if (device[0] != 'm') {
    if (!fuzzgraph::diskof(device).empty()) disks.insert(fuzzgraph::diskof(device));
    return;
  }
  if (std::find(path.begin(), path.end(), device) != path.end() ||
      path.size() >= mappinglevels) {
    toodeep = true;
    return;
  }
  path.push_back(device);
  for (const std::string& slave : g.slaves[device]) explore(g, slave, path, disks, toodeep);
  path.pop_back();
}

// The walk ends, reads each device once, keeps within its bound and gives
// what the plain recursion finds.
void checkwalk(std::string_view bytes) {
  fuzzgraph g;
  for (const unsigned char byte : bytes.substr(0, 40)) {
    g.slaves[fuzzgraph::device((byte >> 4) % 10)].push_back(fuzzgraph::device(byte % 16));
  }
  const mapping m = walkmapping("m0", [&g](const std::string& d) { return g.read(d); });
  for (const auto& [device, count] : g.reads) check(count == 1);
  std::set<std::string> walked;
  for (const mappinglevel& level : m.chain) check(walked.insert(level.device).second);
  std::set<std::string> disks;
  bool toodeep = false;
  std::vector<std::string> path;
  explore(g, "m0", path, disks, toodeep);
  switch (m.disk.why.error) {
    case 0:
      check(!toodeep && disks.size() == 1 && *disks.begin() == *m.disk);
      break;
    case nodisk:
      check(!toodeep && disks.empty());
      break;
    case mappingseveraldisks:
      check(m.disks.size() == 2 && disks.size() >= 2);
      break;
    case mappingtoodeep:
      check(toodeep);
      break;
    default:
      check(false);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string_view source = input.substr(0, newline);
  const std::string_view link =
      newline == std::string_view::npos ? "" : input.substr(newline + 1);

  checktag(source);
  checkstringdiskname(source);
  checkattributepath(link);
  checkparentcomponent(link);
  checkserialtext(link);
  checkmappersourcename(source);
  checkwalk(link);
  return 0;
}
