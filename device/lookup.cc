#include "device/lookup.h"

#include <fcntl.h>
#include <mntent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

constexpr std::string_view sysblock = "/sys/block/";
constexpr int cuts = 6;
constexpr std::size_t areasize = 256;
// The bytes dropped from a mount source ("/dev/"), whatever they are.
constexpr std::size_t sourceprefix = 5;

bool issinglecomponent(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos;
}

// The serial text of one disk, or "error" when its link or attribute
// cannot be read.
std::string diskserial(const std::string& device) {
  const std::string link = std::string(sysblock) + device;
  char area[areasize];
  const ssize_t linklength = readlink(link.c_str(), area, sizeof area);
  if (linklength < 0) return "error";
  const std::optional<std::string> path =
      attributepath(std::string_view(area, linklength));
  if (!path) return "error";

  // A failed open is reported by the read on the invalid descriptor.
  const int fd = open(path->c_str(), O_RDONLY);
  const ssize_t count = read(fd, area, sizeof area);
  if (count < 1) perror("read()");
  if (fd >= 0) close(fd);
  if (count < 0) return "error";
  return serialtext(std::string_view(area, count));
}

// The mount source of the last tagged entry; the table is closed on return.
std::optional<std::string> lasttaggedsource(const char* table) {
  const std::unique_ptr<FILE, int (*)(FILE*)> stream(setmntent(table, "r"),
                                                     endmntent);
  if (!stream) {
    perror("setmntent");
    exit(1);
  }
  std::optional<std::string> source;
  while (const mntent* entry = getmntent(stream.get())) {
    if (istagged(entry->mnt_dir)) source = entry->mnt_fsname;
  }
  return source;
}

}  // namespace

bool istagged(std::string_view mountpoint) {
  return mountpoint.find(tagword) != std::string_view::npos;
}

std::string devicename(std::string_view mountsource) {
  if (mountsource.size() < sourceprefix) return "";
  std::string_view name = mountsource.substr(sourceprefix);
  if (name.size() >= 4) name.remove_suffix(1);
  if (!issinglecomponent(name)) return "";
  return std::string(name);
}

std::optional<std::string> attributepath(std::string_view linktext) {
  std::string path(sysblock);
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

std::string parentcomponent(std::string_view linktext) {
  const std::size_t last = linktext.rfind('/');
  if (last == std::string_view::npos) return "";
  const std::string_view parent = linktext.substr(0, last);
  return std::string(parent.substr(parent.rfind('/') + 1));
}

std::string diskname(std::string_view mountsource, const std::string& classblock) {
  const std::string_view name = mountsource.size() >= sourceprefix
                                    ? mountsource.substr(sourceprefix)
                                    : std::string_view();
  if (issinglecomponent(name)) {
    const std::string entry = classblock + std::string(name);
    char link[4096];
    const ssize_t length = readlink(entry.c_str(), link, sizeof link);
    if (length >= 0) {
      if (access((entry + "/partition").c_str(), F_OK) != 0) return std::string(name);
      const std::string parent = parentcomponent(std::string_view(link, length));
      return issinglecomponent(parent) ? parent : "";
    }
  }
  return devicename(mountsource);
}

std::string taggeddevice(const char* table, const std::string& classblock) {
  const std::optional<std::string> source = lasttaggedsource(table);
  return source ? diskname(*source, classblock) : "";
}

std::string findusbserial() {
  const std::string device = taggeddevice("/proc/mounts");
  if (device.empty()) {
    puts("NoUSBdevise");
    return "error";
  }
  return diskserial(device);
}
