#include "device/lookup.h"

#include <fcntl.h>
#include <mntent.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

namespace {

constexpr int cuts = 6;
// The most the serial attribute is read of.
constexpr std::size_t serialbytes = 256;
// The bytes dropped from a mount source ("/dev/"), whatever they are.
constexpr std::size_t sourceprefix = 5;
// The longest line the kernel writes to a mount table: a source and a
// mount point of up to 4,095 bytes each and a page of options, every byte
// up to four when escaped ("\040"), then the type and the two numbers.
// getmntent_r would cut a longer line and lose its tail.
constexpr std::size_t escapedbytes = 4;
constexpr std::size_t mountlinebytes =
    (2 * (PATH_MAX - 1) + PATH_MAX) * escapedbytes + 256;

std::string failure() { return std::string(failuretext); }

bool issinglecomponent(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos;
}

std::optional<std::string> singlecomponent(std::string_view name) {
  if (!issinglecomponent(name)) return std::nullopt;
  return std::string(name);
}

// Reads a link's whole target into `target`: 0, or the error number when
// it cannot be read or fills the area (ENAMETOOLONG), since a cut target
// would name another place.
int readlinkwhole(const std::string& link, std::string& target) {
  std::string area(PATH_MAX, '\0');
  const ssize_t length = readlink(link.c_str(), area.data(), area.size());
  if (length < 0) return errno;
  if (static_cast<std::size_t>(length) >= area.size()) return ENAMETOOLONG;
  area.resize(length);
  target = std::move(area);
  return 0;
}

// The kernel's entry for a block device, a link into its device folder.
std::string classblockentry(const std::string& device, const std::string& root) {
  return root + "/class/block/" + device;
}

}  // namespace

bool istagged(std::string_view mountpoint) {
  return mountpoint.find(tagword) != std::string_view::npos;
}

bool tagwordinothercase(std::string_view mountpoint) {
  if (istagged(mountpoint)) return false;
  const auto folded = [](char c) {
    return std::toupper(static_cast<unsigned char>(c));
  };
  for (std::size_t at = 0; at + tagword.size() <= mountpoint.size(); ++at) {
    std::size_t same = 0;
    while (same < tagword.size() &&
           folded(mountpoint[at + same]) == folded(tagword[same])) {
      ++same;
    }
    if (same == tagword.size()) return true;
  }
  return false;
}

std::optional<std::string> sourcedevicename(std::string_view mountsource) {
  if (mountsource.size() < sourceprefix) return std::nullopt;
  return singlecomponent(mountsource.substr(sourceprefix));
}

std::optional<std::string> stringdiskname(std::string_view mountsource) {
  if (mountsource.size() < sourceprefix) return std::nullopt;
  std::string_view name = mountsource.substr(sourceprefix);
  if (name.size() >= 4) name.remove_suffix(1);
  return singlecomponent(name);
}

std::optional<std::string> parentcomponent(std::string_view linktext) {
  const std::size_t last = linktext.rfind('/');
  if (last == std::string_view::npos) return std::nullopt;
  const std::string_view parent = linktext.substr(0, last);
  const std::string_view name = parent.substr(parent.rfind('/') + 1);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

std::optional<std::string> attributepath(std::string_view linktext,
                                         std::string_view blockdir) {
  std::string path(blockdir);
  path += '/';
  path += linktext;
  for (int cut = 0; cut < cuts; ++cut) {
    const std::size_t last = path.rfind('/');
    if (last == std::string::npos) return std::nullopt;
    path.resize(last);
  }
  path += "/serial";
  return path;
}

std::string serialtext(std::string_view bytes) {
  return std::string(bytes.substr(0, bytes.find('\0')));
}

bool tablefailureendsprocess(int error) {
  return error != EMFILE && error != ENFILE;
}

bool isusbdevicename(std::string_view name) {
  const auto digits = [&name](std::size_t& at) {
    const std::size_t from = at;
    while (at < name.size() && name[at] >= '0' && name[at] <= '9') ++at;
    return at > from;
  };
  std::size_t at = 0;
  if (name.substr(0, 3) == "usb") {
    at = 3;
    return digits(at) && at == name.size();
  }
  if (!digits(at) || at == name.size() || name[at++] != '-' || !digits(at)) return false;
  while (at < name.size()) {
    if (name[at++] != '.' || !digits(at)) return false;
  }
  return true;
}

int scanmounttable(const std::string& table, bool nearmisses, mountscan& scan) {
  scan = mountscan();
  const std::unique_ptr<FILE, int (*)(FILE*)> stream(
      setmntent(table.c_str(), "r"), endmntent);
  if (!stream) return errno != 0 ? errno : EIO;
  // One line buffer per thread, kept from call to call: in the service,
  // where blocks this large get mappings of their own, a fresh one was
  // mapped and unmapped on every request and its pages faulted in anew.
  thread_local const std::unique_ptr<char[]> line(new char[mountlinebytes]);
  mntent entry;
  while (getmntent_r(stream.get(), &entry, line.get(), mountlinebytes)) {
    ++scan.entries;
    if (istagged(entry.mnt_dir)) {
      ++scan.taggedentries;
      scan.source = entry.mnt_fsname;
      scan.mountpoint = entry.mnt_dir;
      scan.type = entry.mnt_type;
    } else if (nearmisses && tagwordinothercase(entry.mnt_dir)) {
      if (scan.othercase++ < othercasekept) {
        scan.othercasepoints.emplace_back(entry.mnt_dir);
      }
    }
  }
  return 0;
}

std::optional<std::string> kernelblocklink(const std::string& device,
                                           const std::string& root) {
  std::string target;
  if (readlinkwhole(classblockentry(device, root), target) != 0) return std::nullopt;
  return target;
}

namespace {

void addhop(diskresolution& found, diskhopkind kind, const std::string& name) {
  found.chain.push_back(diskhop{kind, name});
}

// The kernel's own word on `device`: true, with the disk set, when
// <root>/class/block lists it as a disk, or as a partition of a disk.
bool kerneldisk(const std::string& device, const std::string& root,
                diskresolution& found) {
  const std::optional<std::string> link = kernelblocklink(device, root);
  if (!link) {
    addhop(found, diskhopkind::kernelunlisted, device);
    return false;
  }
  const std::string partition = classblockentry(device, root) + "/partition";
  if (access(partition.c_str(), F_OK) != 0) {
    addhop(found, diskhopkind::kernelentry, device);
    found.disk = device;
    return true;
  }
  const std::optional<std::string> parent = parentcomponent(*link);
  if (!parent || !issinglecomponent(*parent)) {
    addhop(found, diskhopkind::kernelnodisk, device);
    return false;
  }
  addhop(found, diskhopkind::kernelentry, device);
  addhop(found, diskhopkind::partitionparent, *parent);
  found.disk = *parent;
  return true;
}

}  // namespace

diskresolution resolvedisk(std::string_view mountsource, const std::string& root) {
  diskresolution found;
  // A device-mapper device is no disk nor partition: the disk lies under it.
  found.mapped = sourcemapping(mountsource, root);
  if (found.mapped) {
    if (found.mapped->outcome == mappingoutcome::disk) found.disk = found.mapped->disk;
    return found;
  }
  const std::optional<std::string> device = sourcedevicename(mountsource);
  if (device && kerneldisk(*device, root, found)) return found;
  if (const std::optional<std::string> disk = stringdiskname(mountsource)) {
    addhop(found, diskhopkind::stringrule, *disk);
    found.disk = *disk;
  }
  return found;
}

std::string blocklinkpath(const std::string& disk, const std::string& root) {
  return root + "/block/" + disk;
}

namespace {

// The lookup's steps.  Each marks the outcome as stopped at itself, then
// records what it found; true when the next step may go on.

bool scanstep(const std::string& table, bool nearmisses, lookupoutcome& outcome) {
  outcome.stoppedat = lookupstep::mounttable;
  outcome.error = scanmounttable(table, nearmisses, outcome.scan);
  return outcome.error == 0;
}

bool taggedstep(lookupoutcome& outcome) {
  outcome.stoppedat = lookupstep::taggedentry;
  return outcome.scan.taggedentries > 0;
}

bool diskstep(const std::string& root, lookupoutcome& outcome) {
  outcome.stoppedat = lookupstep::disk;
  outcome.disk = resolvedisk(outcome.scan.source, root);
  return !outcome.disk.disk.empty();
}

bool linkstep(const std::string& root, lookupoutcome& outcome) {
  outcome.stoppedat = lookupstep::devicelink;
  outcome.linkpath = blocklinkpath(outcome.disk.disk, root);
  outcome.error = readlinkwhole(outcome.linkpath, outcome.linktext);
  return outcome.error == 0;
}

bool pathstep(const std::string& root, lookupoutcome& outcome) {
  outcome.stoppedat = lookupstep::serialpath;
  const std::optional<std::string> path =
      attributepath(outcome.linktext, root + "/block/");
  if (!path) return false;
  outcome.attributepath = *path;
  return true;
}

// One read of at most 256 bytes: a longer attribute gives its first 256.
bool readstep(lookupoutcome& outcome) {
  outcome.stoppedat = lookupstep::serialopen;
  const int fd = open(outcome.attributepath.c_str(), O_RDONLY);
  if (fd < 0) {
    outcome.error = errno;
    return false;
  }
  outcome.stoppedat = lookupstep::serialread;
  char area[serialbytes];
  const ssize_t count = read(fd, area, sizeof area);
  // An empty read sets no error number; the one current is what the
  // service's "read()" line then tells.
  if (count <= 0) outcome.error = errno;
  close(fd);
  if (count < 0) return false;
  outcome.bytes.assign(area, count);
  return true;
}

}  // namespace

lookupoutcome lookuptagged(const std::string& table, const std::string& root,
                           bool nearmisses) {
  lookupoutcome outcome;
  if (scanstep(table, nearmisses, outcome) && taggedstep(outcome) &&
      diskstep(root, outcome) && linkstep(root, outcome) &&
      pathstep(root, outcome) && readstep(outcome)) {
    outcome.stoppedat = lookupstep::found;
  }
  return outcome;
}

namespace {

// The line the error printer writes for `prefix` and an error number.
std::string errorline(const char* prefix, int error) {
  return std::string(prefix) + ": " + std::strerror(error) + "\n";
}

}  // namespace

serviceanswer answerforservice(const lookupoutcome& outcome) {
  serviceanswer answer;
  answer.serial = failure();
  switch (outcome.stoppedat) {
    case lookupstep::mounttable:
      answer.err = errorline("setmntent", outcome.error);
      // Descriptors come back as peers leave; anything else will not mend.
      answer.endsprocess = tablefailureendsprocess(outcome.error);
      break;
    case lookupstep::taggedentry:
    case lookupstep::disk:
      answer.out = "NoUSBdevise\n";
      break;
    case lookupstep::devicelink:
    case lookupstep::serialpath:
      break;
    case lookupstep::serialopen:
      // A file that did not open has always been told as the read through
      // no descriptor tells it.
      answer.err = errorline("read()", EBADF);
      break;
    case lookupstep::serialread:
      answer.err = errorline("read()", outcome.error);
      break;
    case lookupstep::found:
      if (outcome.bytes.empty()) answer.err = errorline("read()", outcome.error);
      answer.serial = serialtext(outcome.bytes);
      break;
  }
  return answer;
}

std::string findusbserial() {
  return serveoutcome(lookuptagged(realmounttable, realsysroot));
}

std::string serveoutcome(const lookupoutcome& outcome) {
  const serviceanswer answer = answerforservice(outcome);
  fputs(answer.out.c_str(), stdout);
  fputs(answer.err.c_str(), stderr);
  if (answer.endsprocess) exit(1);
  return answer.serial;
}
