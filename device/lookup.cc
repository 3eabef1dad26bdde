#include "device/lookup.h"

#include "device/mapper.h"

#include <fcntl.h>
#include <mntent.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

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

// A link's whole target; nothing when it cannot be read or fills the area,
// since a cut target would name another place.
std::optional<std::string> readlinkwhole(const std::string& link) {
  std::string area(PATH_MAX, '\0');
  const ssize_t length = readlink(link.c_str(), area.data(), area.size());
  if (length < 0) return std::nullopt;
  if (static_cast<std::size_t>(length) >= area.size()) {
    errno = ENAMETOOLONG;
    return std::nullopt;
  }
  area.resize(length);
  return area;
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

mountscan scanmounttable(const std::string& table, bool nearmisses) {
  mountscan scan;
  const std::unique_ptr<FILE, int (*)(FILE*)> stream(
      setmntent(table.c_str(), "r"), endmntent);
  if (!stream) {
    scan.openerror = errno != 0 ? errno : EIO;
    return scan;
  }
  const std::unique_ptr<char[]> line(new char[mountlinebytes]);
  mntent entry;
  while (getmntent_r(stream.get(), &entry, line.get(), mountlinebytes)) {
    ++scan.entries;
    if (istagged(entry.mnt_dir)) {
      scan.tagged = true;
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
  return scan;
}

std::optional<std::string> kernelblocklink(const std::string& device,
                                           const std::string& root) {
  return readlinkwhole(classblockentry(device, root));
}

std::optional<std::string> kerneldiskname(std::string_view mountsource,
                                          const std::string& root) {
  const std::optional<std::string> name = sourcedevicename(mountsource);
  if (!name) return std::nullopt;
  const std::optional<std::string> link = kernelblocklink(*name, root);
  if (!link) return std::nullopt;
  const std::string partition = classblockentry(*name, root) + "/partition";
  if (access(partition.c_str(), F_OK) != 0) return name;
  const std::optional<std::string> parent = parentcomponent(*link);
  return parent ? singlecomponent(*parent) : std::nullopt;
}

std::optional<std::string> sourcediskname(std::string_view mountsource,
                                          const std::string& root) {
  if (const std::optional<mapping> mapped = sourcemapping(mountsource, root)) {
    if (mapped->outcome != mappingoutcome::disk) return std::nullopt;
    return mapped->disk;
  }
  std::optional<std::string> disk = kerneldiskname(mountsource, root);
  return disk ? disk : stringdiskname(mountsource);
}

std::string blocklinkpath(const std::string& disk, const std::string& root) {
  return root + "/block/" + disk;
}

std::optional<std::string> blocklinktext(const std::string& disk,
                                         const std::string& root) {
  return readlinkwhole(blocklinkpath(disk, root));
}

std::optional<std::string> serialattributepath(std::string_view linktext,
                                               const std::string& root) {
  return attributepath(linktext, root + "/block/");
}

std::optional<std::string> readattribute(const std::string& path) {
  // A failed open is reported by the read on the invalid descriptor.
  const int fd = open(path.c_str(), O_RDONLY);
  char area[serialbytes];
  const ssize_t count = read(fd, area, sizeof area);
  const int error = errno;
  if (fd >= 0) close(fd);
  errno = error;
  if (count < 0) return std::nullopt;
  return std::string(area, count);
}

std::string serialoftaggedentry(const mountscan& scan, const std::string& root) {
  const std::optional<std::string> disk =
      scan.tagged ? sourcediskname(scan.source, root) : std::nullopt;
  if (!disk) {
    puts("NoUSBdevise");
    return failure();
  }
  const std::optional<std::string> link = blocklinktext(*disk, root);
  if (!link) return failure();
  const std::optional<std::string> path = serialattributepath(*link, root);
  if (!path) return failure();
  const std::optional<std::string> bytes = readattribute(*path);
  if (!bytes || bytes->empty()) perror("read()");
  if (!bytes) return failure();
  return serialtext(*bytes);
}

std::string findusbserial() {
  const mountscan scan = scanmounttable(realmounttable);
  if (scan.openerror != 0) {
    errno = scan.openerror;
    perror("setmntent");
    // Descriptors come back as peers leave; anything else will not mend.
    if (tablefailureendsprocess(scan.openerror)) exit(1);
    return failure();
  }
  return serialoftaggedentry(scan, realsysroot);
}
