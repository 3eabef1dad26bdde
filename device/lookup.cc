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

#include "common/errortext.h"

namespace {

constexpr int cuts = 6;
// The most the serial attribute is read of.
constexpr std::size_t serialbytes = 256;
// What one read of the mount table takes: a host's whole table, most often.
constexpr std::size_t mounttablereadbytes = 64 << 10;
// The longest line the kernel writes to a mount table: a source and a
// mount point of up to 4,095 bytes each and a page of options, every byte
// up to four when escaped ("\040"), then the type and the two numbers.
// getmntent_r would cut a longer line and lose its tail.
constexpr std::size_t escapedbytes = 4;
constexpr std::size_t mountlinebytes =
    (2 * (PATH_MAX - 1) + PATH_MAX) * escapedbytes + 256;

std::string failure() { return std::string(failuretext); }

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

std::optional<std::string> stringdiskname(std::string_view mountsource) {
  if (mountsource.size() < sourceprefix) return std::nullopt;
  std::string_view name = mountsource.substr(sourceprefix);
  if (name.size() >= 4) name.remove_suffix(1);
  return singlecomponent(name);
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

lookupresult<mountscan> scanmounttable(const std::string& table, bool nearmisses) {
  const std::unique_ptr<FILE, int (*)(FILE*)> stream(
      setmntent(table.c_str(), "r"), endmntent);
  if (!stream) {
    return failed(because(lookupstep::mounttable, errno != 0 ? errno : EIO, table));
  }
  // Kept from call to call: in the service a block this large is a mapping
  // of its own, which a fresh buffer would cost every request.
  thread_local const std::unique_ptr<char[]> line(new char[mountlinebytes]);
  // The kernel writes /proc/mounts afresh from its first entry up to the
  // offset of every read, so a table read in the stream's own 1 KiB reads
  // costs the square of its length.
  thread_local const std::unique_ptr<char[]> reads(new char[mounttablereadbytes]);
  setvbuf(stream.get(), reads.get(), _IOFBF, mounttablereadbytes);
  mountscan scan;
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
  return succeeded(std::move(scan));
}

namespace {

void addhop(diskresolution& found, diskhopkind kind, const std::string& name) {
  found.chain.push_back(diskhop{kind, name});
}

// The kernel's own word on `device`, told as hops: its disk, or why it
// gives none (the resolution then goes on by the string rule).
lookupresult<blockdisk> kerneldisk(const std::string& device, const std::string& root,
                             diskresolution& found) {
  const lookupresult<blockdisk> disk = diskofblockdevice(device, root);
  if (!disk) {
    addhop(found, disk.why.error == nodisk ? diskhopkind::kernelnodisk
                                           : diskhopkind::kernelunlisted,
           device);
    return disk;
  }
  addhop(found, diskhopkind::kernelentry, device);
  if (disk->partition) addhop(found, diskhopkind::partitionparent, disk->disk);
  return disk;
}

}  // namespace

diskresolution resolvedisk(std::string_view mountsource, const std::string& root) {
  diskresolution found;
  // A device-mapper device is no disk nor partition: the disk lies under it.
  found.mapped = sourcemapping(mountsource, root);
  if (found.mapped) {
    found.disk = found.mapped->disk;
    return found;
  }
  const std::optional<std::string> device = sourcedevicename(mountsource);
  if (device) {
    const lookupresult<blockdisk> disk = kerneldisk(*device, root, found);
    if (disk) {
      found.disk = succeeded(disk->disk);
      return found;
    }
  }
  if (const std::optional<std::string> disk = stringdiskname(mountsource)) {
    addhop(found, diskhopkind::stringrule, *disk);
    found.disk = succeeded(*disk);
  }
  return found;
}

std::string blocklinkpath(const std::string& disk, const std::string& root) {
  return root + "/block/" + disk;
}

namespace {

// The outcome as it stands, stopped for `why`.
lookupoutcome& stopped(lookupoutcome& outcome, reason why) {
  outcome.why = std::move(why);
  return outcome;
}

// The serial attribute opened read-only.
lookupresult<int> openattribute(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return failed(because(lookupstep::serialopen, errno, path));
  return succeeded(fd);
}

// One read of at most 256 bytes, and the descriptor closed: a longer
// attribute gives its first 256, an empty one no bytes.
lookupresult<std::string> readattribute(int fd, const std::string& path) {
  char area[serialbytes];
  const ssize_t count = read(fd, area, sizeof area);
  const int error = errno;
  close(fd);
  if (count < 0) return failed(because(lookupstep::serialread, error, path));
  return succeeded(std::string(area, count));
}

}  // namespace

lookupoutcome lookuptagged(const std::string& table, const std::string& root,
                           bool nearmisses) {
  lookupoutcome outcome;
  lookupresult<mountscan> scan = scanmounttable(table, nearmisses);
  if (!scan) return stopped(outcome, scan.why);
  outcome.scan = std::move(*scan.value);
  if (outcome.scan.taggedentries == 0) {
    return stopped(outcome, because(lookupstep::taggedentry, 0, table));
  }
  outcome.disk = resolvedisk(outcome.scan.source, root);
  if (!outcome.disk.disk) return stopped(outcome, outcome.disk.disk.why);
  outcome.linkpath = blocklinkpath(*outcome.disk.disk, root);
  const lookupresult<std::string> link = readlinkwhole(outcome.linkpath, lookupstep::devicelink);
  if (!link) return stopped(outcome, link.why);
  outcome.linktext = *link;
  const std::optional<std::string> path = attributepath(outcome.linktext, root + "/block/");
  if (!path) return stopped(outcome, because(lookupstep::serialpath, 0, outcome.linkpath));
  outcome.attributepath = *path;
  const lookupresult<int> fd = openattribute(outcome.attributepath);
  if (!fd) return stopped(outcome, fd.why);
  const lookupresult<std::string> bytes = readattribute(*fd, outcome.attributepath);
  if (!bytes) return stopped(outcome, bytes.why);
  outcome.bytes = *bytes;
  return stopped(outcome, reason{});
}

namespace {

// The line the error printer writes for `prefix` and an error number.
std::string errorline(const char* prefix, int error) {
  return std::string(prefix) + ": " + errnotext(error) + "\n";
}

}  // namespace

serviceanswer answerforservice(const lookupoutcome& outcome) {
  serviceanswer answer;
  answer.serial = failure();
  switch (outcome.why.step) {
    case lookupstep::mounttable:
      answer.err = errorline("setmntent", outcome.why.error);
      // Descriptors come back as peers leave; anything else will not mend.
      answer.endsprocess = tablefailureendsprocess(outcome.why.error);
      break;
    case lookupstep::taggedentry:
    case lookupstep::disk:
      answer.out = "NoUSBdevise\n";
      break;
    case lookupstep::devicelink:
    case lookupstep::serialpath:
      break;
    case lookupstep::serialopen:
      // A file that did not open is told as the read through no descriptor
      // tells it, the one line a failed read has.
      answer.err = errorline("read()", EBADF);
      break;
    case lookupstep::serialread:
      answer.err = errorline("read()", outcome.why.error);
      break;
    case lookupstep::found:
      if (outcome.bytes.empty()) answer.err = errorline("read()", 0);
      answer.serial = serialtext(outcome.bytes);
      break;
  }
  return answer;
}
