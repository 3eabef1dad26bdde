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

bool issinglecomponent(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos;
}

struct mntentcloser {
  void operator()(FILE* stream) const { endmntent(stream); }
};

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

}  // namespace

bool istagged(std::string_view mountpoint) {
  return mountpoint.find(tagword) != std::string_view::npos;
}

std::string devicename(std::string_view mountsource) {
  if (mountsource.size() < 5) return "";
  std::string_view name = mountsource.substr(5);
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

std::string taggeddevice(const char* table) {
  const std::unique_ptr<FILE, mntentcloser> stream(setmntent(table, "r"));
  if (!stream) {
    perror("setmntent");
    exit(1);
  }
  std::string device;
  while (const mntent* entry = getmntent(stream.get())) {
    if (istagged(entry->mnt_dir)) device = devicename(entry->mnt_fsname);
  }
  return device;
}

std::string findusbserial() {
  const std::string device = taggeddevice("/proc/mounts");
  if (device.empty()) {
    puts("NoUSBdevise");
    return "error";
  }
  return diskserial(device);
}
