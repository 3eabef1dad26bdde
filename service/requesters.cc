#include "service/requesters.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sealing/allowedkeys.h"
#include "service/reports.h"

namespace {

// Every change of an entry or of the folder itself; a file's content
// counts once its writer has closed it.
constexpr uint32_t watchedevents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                   IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF |
                                   IN_MOVE_SELF | IN_ONLYDIR;

std::string errnotext(int error) { return strerror(error); }

// The bytes of key file `name` in the open folder `folder`: a regular
// file, reached through a symbolic link or not, of at most
// mostpemfilebytes.  Its kind and size are judged before it is opened, and
// again on what was opened, so that nothing else is ever read or waited on.
std::optional<std::string> readpemfile(int folder, const char* name, std::string& why) {
  struct stat status;
  if (fstatat(folder, name, &status, 0) != 0) {
    const int error = errno;
    struct stat link;
    why = error == ENOENT && fstatat(folder, name, &link, AT_SYMLINK_NOFOLLOW) == 0
              ? "a symbolic link to nothing"
              : "cannot be read: " + errnotext(error);
    return std::nullopt;
  }
  if (const auto kind = notregularwhy(status.st_mode)) {
    why = *kind;
    return std::nullopt;
  }
  const int fd = openat(folder, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    why = "cannot be read: " + errnotext(errno);
    return std::nullopt;
  }
  std::string bytes;
  if (fstat(fd, &status) != 0) {
    why = "cannot be read: " + errnotext(errno);
  } else if (const auto kind = notregularwhy(status.st_mode)) {
    why = *kind;
  } else if (static_cast<std::size_t>(status.st_size) > mostpemfilebytes) {
    why = "larger than 64 KiB";
  } else {
    // A file may hold more than its size says (some kernel files do).
    char buffer[4096];
    for (;;) {
      const ssize_t count = read(fd, buffer, sizeof buffer);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) {
        why = "cannot be read: " + errnotext(errno);
        break;
      }
      if (count == 0) break;
      bytes.append(buffer, static_cast<std::size_t>(count));
      if (bytes.size() > mostpemfilebytes) {
        why = "larger than 64 KiB";
        break;
      }
    }
  }
  close(fd);
  if (!why.empty()) return std::nullopt;
  return bytes;
}

// What one reading of the folder found.
struct folderreading {
  bool restricted = false;
  std::unordered_set<std::string> keys;
  std::set<std::string> leftout;  // "name: why"
  std::size_t notread = 0;        // ".pem" files past mostpemfiles
};

// Reads every ".pem" file of `folder`, up to mostpemfiles.  A folder that
// exists but cannot be listed restricts with no key: what it holds is
// unknown, and the restriction fails closed.
folderreading readfolder(const std::string& folder) {
  folderreading found;
  DIR* dir = opendir(folder.c_str());
  if (!dir) {
    if (errno != ENOENT) {
      found.restricted = true;
      found.leftout.insert(". (the folder): cannot be read: " + errnotext(errno));
    }
    return found;
  }
  std::size_t read = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir);
    if (!entry) {
      if (errno != 0) {
        found.restricted = true;
        found.leftout.insert(". (the folder): cannot be listed: " + errnotext(errno));
      }
      break;
    }
    if (!ispemname(entry->d_name)) continue;
    found.restricted = true;
    if (read == mostpemfiles) {
      ++found.notread;
      continue;
    }
    ++read;
    std::string why;
    std::optional<CryptoPP::RSAFunction> key;
    if (const auto bytes = readpemfile(dirfd(dir), entry->d_name, why)) {
      key = pempublickey(*bytes, why);
    }
    if (key) {
      found.keys.insert(keyidentity(*key));
    } else {
      found.leftout.insert(std::string(entry->d_name) + ": " + why);
    }
  }
  closedir(dir);
  return found;
}

// Watches the folder and those above it afresh: a folder made, removed or
// replaced since is watched as it is now.  Out of watches, the folder is
// read again on time instead.
void rewatch(allowedrequesters& allowed) {
  for (const watchedfolder& watch : allowed.watches) {
    inotify_rm_watch(allowed.inotify, watch.descriptor);
  }
  allowed.watches.clear();
  for (const auto& [path, onlyname] : watchedpaths(allowed.folder)) {
    const int descriptor = inotify_add_watch(allowed.inotify, path.c_str(), watchedevents);
    if (descriptor >= 0) {
      allowed.watches.push_back({descriptor, onlyname});
    } else if (errno == ENOSPC || errno == ENOMEM) {
      // Out of watches.  A path that cannot be watched for any other
      // reason (missing, no folder, a loop) is seen changing from above.
      report(priority::warning, "cannot watch " + path + " (" + errnotext(errno) +
                                    "): allowed requesters read again each second");
      close(allowed.inotify);
      allowed.inotify = -1;
      allowed.watches.clear();
      return;
    }
  }
}

// Takes every event waiting; true when one may change the allowed set.
bool changedsince(allowedrequesters& allowed) {
  alignas(inotify_event) char buffer[4096];
  bool changed = false;
  for (;;) {
    const ssize_t count = read(allowed.inotify, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      if (count < 0 && errno == EAGAIN) return changed;
      close(allowed.inotify);
      allowed.inotify = -1;
      return true;
    }
    for (ssize_t at = 0; at < count;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->mask & IN_Q_OVERFLOW) changed = true;
      const std::string_view name = event->len ? event->name : "";
      for (const watchedfolder& watch : allowed.watches) {
        if (watch.descriptor == event->wd && eventmatters(watch, event->mask, name)) {
          changed = true;
        }
      }
    }
  }
}

// Says what changed in what is allowed: each file newly left out, and the
// set as a whole when its size or its restriction changed.
void reportreading(const allowedrequesters& before, const folderreading& found,
                   const std::string& folder) {
  for (const std::string& leftout : found.leftout) {
    if (!before.reported.count(leftout)) {
      report(priority::warning, "allowed requesters: left out " + folder + "/" + leftout);
    }
  }
  if (found.notread > 0) {
    report(priority::warning,
           "allowed requesters: left out " + std::to_string(found.notread) +
               " more .pem files in " + folder + ": at most " +
               std::to_string(mostpemfiles) + " are read");
  }
  if (found.restricted == before.restricted && found.keys.size() == before.keys.size()) {
    return;
  }
  report(priority::notice,
         found.restricted
             ? "allowed requesters: " + std::to_string(found.keys.size()) +
                   (found.keys.size() == 1 ? " key from " : " keys from ") +
                   folder + "; any other key gets the empty reply"
             : "allowed requesters: no .pem file in " + folder +
                   "; every requester is answered");
}

void readagain(allowedrequesters& allowed, clocktime now) {
  if (allowed.inotify >= 0) rewatch(allowed);
  folderreading found = readfolder(allowed.folder);
  reportreading(allowed, found, allowed.folder);
  allowed.restricted = found.restricted;
  allowed.keys = std::move(found.keys);
  allowed.reported = std::move(found.leftout);
  allowed.readat = now;
}

}  // namespace

bool ispemname(std::string_view name) {
  constexpr std::string_view suffix = ".pem";
  return name.size() >= suffix.size() &&
         name.substr(name.size() - suffix.size()) == suffix;
}

std::optional<std::string> notregularwhy(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG: return std::nullopt;
    case S_IFDIR: return "a folder, not a file";
    case S_IFIFO: return "a FIFO, not a file";
    case S_IFCHR:
    case S_IFBLK: return "a device, not a file";
    case S_IFSOCK: return "a socket, not a file";
    default: return "not a regular file";
  }
}

bool eventmatters(const watchedfolder& watch, uint32_t mask, std::string_view name) {
  if (mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_Q_OVERFLOW)) return true;
  return watch.onlyname.empty() ? ispemname(name) : name == watch.onlyname;
}

std::vector<std::pair<std::string, std::string>> watchedpaths(const std::string& folder) {
  std::vector<std::pair<std::string, std::string>> paths;
  std::string path = folder;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  paths.emplace_back(path, "");
  for (int above = 0; above < 2; ++above) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 == path.size()) break;
    const std::string name = path.substr(slash + 1);
    path = slash == 0 ? "/" : path.substr(0, slash);
    paths.emplace_back(path, name);
    if (path == "/") break;
  }
  return paths;
}

allowedrequesters watchrequesters(const std::string& folder) {
  allowedrequesters allowed;
  allowed.folder = folder;
  allowed.inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (allowed.inotify < 0) {
    report(priority::warning, "cannot watch " + folder + " (" + errnotext(errno) +
                                  "): allowed requesters read again each second");
  }
  readagain(allowed, clocknow());
  return allowed;
}

void refreshrequesters(allowedrequesters& allowed,
                       clocktime now) {
  if (allowed.inotify >= 0 ? changedsince(allowed)
                           : now - allowed.readat >= std::chrono::seconds(1)) {
    readagain(allowed, now);
  }
}

bool requesterallowed(const allowedrequesters& allowed, const CryptoPP::RSAFunction& key) {
  return !allowed.restricted || allowed.keys.count(keyidentity(key)) > 0;
}

bool admitted(admission& gate, const CryptoPP::RSAFunction& key, const std::string& address,
              clocktime now) {
  refreshrequesters(gate.allowed, now);
  if (requesterallowed(gate.allowed, key)) return true;
  std::size_t leftout = 0;
  if (mayreport(gate.refusals, refusalreports, address, now, leftout)) {
    if (leftout > 0) {
      report(priority::notice, "left out " + std::to_string(leftout) +
                                   " lines on refused requesters (at most one per "
                                   "address a minute, five a second)");
    }
    report(priority::warning, "refused requester " + keyfingerprint(key) + " from " +
                                  (address.empty() ? "an unknown address" : shownaddress(address)) +
                                  ": its key is not among the allowed requesters in " +
                                  gate.allowed.folder);
  }
  return false;
}
