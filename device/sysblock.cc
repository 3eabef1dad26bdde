#include "device/sysblock.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>

bool issinglecomponent(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos;
}

std::optional<std::string> singlecomponent(std::string_view name) {
  if (!issinglecomponent(name)) return std::nullopt;
  return std::string(name);
}

std::optional<std::string> sourcedevicename(std::string_view mountsource) {
  // substr throws when its start lies past the end, so shorter sources leave here. A source of
  // exactly five bytes leaves an empty name, which singlecomponent refuses.
  if (mountsource.size() < sourceprefix) return std::nullopt;
  return singlecomponent(mountsource.substr(sourceprefix));
}

std::optional<std::string> parentcomponent(std::string_view linktext) {
  const std::size_t last = linktext.rfind('/');
  if (last == std::string_view::npos) return std::nullopt;
  const std::string_view parent = linktext.substr(0, last);
  // With no further slash rfind gives npos, and npos + 1 wraps to 0, so "a/b" yields the whole
  // parent, "a".
  return singlecomponent(parent.substr(parent.rfind('/') + 1));
}

lookupresult<std::string> readlinkwhole(const std::string& link, lookupstep step) {
  std::string area(PATH_MAX, '\0');
  const ssize_t length = readlink(link.c_str(), area.data(), area.size());
  if (length < 0) return failed(because(step, errno, link));
  if (static_cast<std::size_t>(length) >= area.size()) {
    return failed(because(step, ENAMETOOLONG, link));
  }
  area.resize(length);
  return succeeded(std::move(area));
}

lookupresult<std::string> readsmallfile(const std::string& path, int at, lookupstep step) {
  const int fd = openat(at, path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed(because(step, errno, path));
  char area[smallfilebytes];
  const ssize_t count = read(fd, area, sizeof area);
  const int error = errno;
  close(fd);
  if (count < 0) return failed(because(step, error, path));
  return succeeded(std::string(area, count));
}

lookupresult<std::vector<std::string>> foldernames(const std::string& path, lookupstep step) {
  const std::unique_ptr<DIR, int (*)(DIR*)> folder(opendir(path.c_str()), closedir);
  if (!folder) return failed(because(step, errno, path));
  std::vector<std::string> names;
  while (const dirent* entry = readdir(folder.get())) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  return succeeded(std::move(names));
}

std::string classblockentry(const std::string& device, const std::string& root) {
  return root + "/class/block/" + device;
}

lookupresult<std::string> kernelblocklink(const std::string& device, const std::string& root) {
  return readlinkwhole(classblockentry(device, root), lookupstep::disk);
}

lookupresult<blockdisk> diskofblockdevice(const std::string& device, const std::string& root) {
  const lookupresult<std::string> link = kernelblocklink(device, root);
  if (!link) return failed(link.why);
  const std::string partition = classblockentry(device, root) + "/partition";
  if (access(partition.c_str(), F_OK) != 0) return succeeded(blockdisk{device, false});
  const std::optional<std::string> parent = parentcomponent(*link);
  if (!parent) return failed(because(lookupstep::disk, nodisk, classblockentry(device, root)));
  return succeeded(blockdisk{*parent, true});
}
