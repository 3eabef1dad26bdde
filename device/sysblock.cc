#include "device/sysblock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

bool issinglecomponent(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos;
}

std::optional<std::string> singlecomponent(std::string_view name) {
  if (!issinglecomponent(name)) return std::nullopt;
  return std::string(name);
}

std::optional<std::string> sourcedevicename(std::string_view mountsource) {
  if (mountsource.size() < sourceprefix) return std::nullopt;
  return singlecomponent(mountsource.substr(sourceprefix));
}

std::optional<std::string> parentcomponent(std::string_view linktext) {
  const std::size_t last = linktext.rfind('/');
  if (last == std::string_view::npos) return std::nullopt;
  const std::string_view parent = linktext.substr(0, last);
  return singlecomponent(parent.substr(parent.rfind('/') + 1));
}

result<std::string> readlinkwhole(const std::string& link) {
  std::string area(PATH_MAX, '\0');
  const ssize_t length = readlink(link.c_str(), area.data(), area.size());
  if (length < 0) return failed<std::string>(errno);
  if (static_cast<std::size_t>(length) >= area.size()) {
    return failed<std::string>(ENAMETOOLONG);
  }
  area.resize(length);
  return succeeded(std::move(area));
}

result<std::string> readsmallfile(const std::string& path, int at) {
  const int fd = openat(at, path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed<std::string>(errno);
  char area[smallfilebytes];
  const ssize_t count = read(fd, area, sizeof area);
  const int error = errno;
  close(fd);
  if (count < 0) return failed<std::string>(error);
  return succeeded(std::string(area, count));
}

std::string classblockentry(const std::string& device, const std::string& root) {
  return root + "/class/block/" + device;
}

result<std::string> kernelblocklink(const std::string& device, const std::string& root) {
  return readlinkwhole(classblockentry(device, root));
}

result<blockdisk> diskofblockdevice(const std::string& device, const std::string& root) {
  const result<std::string> link = kernelblocklink(device, root);
  if (!link) return failed<blockdisk>(link.error);
  const std::string partition = classblockentry(device, root) + "/partition";
  if (access(partition.c_str(), F_OK) != 0) return succeeded(blockdisk{device, false});
  const std::optional<std::string> parent = parentcomponent(*link);
  if (!parent) return failed<blockdisk>(nodisk);
  return succeeded(blockdisk{*parent, true});
}
