#include "service/allowedfolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "common/errortext.h"
#include "common/readatmost.h"
#include "sealing/allowedkeys.h"
#include "service/reports.h"

namespace {

// Every change of an entry or of the folder itself; a file's content
// counts once its writer has closed it.
constexpr uint32_t watchedevents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                   IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF |
                                   IN_MOVE_SELF | IN_ONLYDIR;


// The texts of the bounds, as the lines name them.
const std::string toolarge = "larger than " + std::to_string(mostpemfilebytes / 1024) + " KiB";
const std::string readagaintext =
    "): allowed requesters read again " +
    (rereadinterval == std::chrono::seconds(1)
         ? std::string("each second")
         : "every " + std::to_string(rereadinterval.count()) + " seconds");



// The bytes of key file `name` in `folder`: a regular
// file, reached through a symbolic link or not, of at most
// mostpemfilebytes.  Its kind and size are judged before it is opened, and
// again on what was opened, so that nothing else is ever read or waited on.
std::optional<std::string> readpemfile(const std::string& folder, const std::string& name,
                                       std::string& why) {
  const std::string path = folder + "/" + name;
  struct stat status;
  if (stat(path.c_str(), &status) != 0) {
    const int error = errno;
    struct stat link;
    why = error == ENOENT && lstat(path.c_str(), &link) == 0
              ? "a symbolic link to nothing"
              : "cannot be read: " + errnotext(error);
    return std::nullopt;
  }
  if (const auto kind = notregularwhy(status.st_mode)) {
    why = *kind;
    return std::nullopt;
  }
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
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
    why = toolarge;
  } else {
    // A file may hold more than its size says (some kernel files do).
    result<std::string> read = readatmost(fd, mostpemfilebytes);
    bytes = read.value.value_or(std::string());
    if (!read) {
      why = "cannot be read: " + read.why;
    } else if (bytes.size() > mostpemfilebytes) {
      why = toolarge;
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

// Lists a folder's entries.
folderlisting listfolder(const std::string& folder) {
  folderlisting listing;
  DIR* dir = opendir(folder.c_str());
  if (!dir) {
    // No folder: no ".pem" file, every requester is answered.
    if (errno != ENOENT) listing.why = "cannot be read: " + errnotext(errno);
    return listing;
  }
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir);
    if (!entry) {
      if (errno != 0) listing.why = "cannot be listed: " + errnotext(errno);
      break;
    }
    listing.names.emplace_back(entry->d_name);
  }
  closedir(dir);
  return listing;
}

// Reads every ".pem" file of `folder`, up to mostpemfiles.  A folder that
// exists but cannot be listed whole restricts with the keys read: what it
// holds is unknown, and the restriction fails closed.
folderreading readfolder(const std::string& folder, const foldersystem& system) {
  folderreading found;
  const folderlisting listing = system.list(folder);
  if (!listing.why.empty()) {
    found.restricted = true;
    found.leftout.insert(". (the folder): " + listing.why);
  }
  std::size_t read = 0;
  for (const std::string& name : listing.names) {
    if (!ispemname(name)) continue;
    found.restricted = true;
    if (read == mostpemfiles) {
      ++found.notread;
      continue;
    }
    ++read;
    std::string why;
    const std::optional<std::string> bytes = system.read(folder, name, why);
    const result<CryptoPP::RSAFunction> key = bytes ? pempublickey(*bytes) : failed(why);
    if (key) {
      found.keys.insert(keyidentity(*key));
    } else {
      found.leftout.insert(name + ": " + key.why);
    }
  }
  return found;
}

// How the folder is watched: inotify on it and the two folders above it.
struct folderwatch {
  std::string folder;
  int inotify = -1;                    // -1: no watching, the folder is read again
  std::vector<watchedfolder> watches;  //   at most every rereadinterval instead
  clocktime readat{};
};

// Watches the folder and those above it afresh: a folder made, removed or
// replaced since is watched as it is now.  Out of watches, the folder is
// read again on time instead.
void rewatch(folderwatch& allowed) {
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
                                    readagaintext);
      close(allowed.inotify);
      allowed.inotify = -1;
      allowed.watches.clear();
      return;
    }
  }
}

// Takes every event waiting; true when one may change the allowed set.
bool changedsince(folderwatch& allowed) {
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

void readagain(allowedrequesters& allowed) {
  folderreading found = readfolder(allowed.folder, *allowed.system);
  reportreading(allowed, found, allowed.folder);
  allowed.restricted = found.restricted;
  allowed.keys = std::move(found.keys);
  allowed.reported = std::move(found.leftout);
}

// Whether the watched folder may have changed since it was last read;
// when it may have, it is watched afresh for the reading that follows.
bool watchedchange(folderwatch& watch, clocktime now) {
  const bool changed =
      watch.inotify >= 0 ? changedsince(watch) : now - watch.readat >= rereadinterval;
  if (!changed) return false;
  if (watch.inotify >= 0) rewatch(watch);
  watch.readat = now;
  return true;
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

namespace {

class systemfolder final : public foldersystem {
 public:
  folderlisting list(const std::string& folder) const override { return listfolder(folder); }
  std::optional<std::string> read(const std::string& folder, const std::string& name,
                                  std::string& why) const override {
    return readpemfile(folder, name, why);
  }
};

}  // namespace

const foldersystem& folderfiles() {
  static const systemfolder system;
  return system;
}

folderchange watchfolder(const std::string& folder, int pollset) {
  const auto watch = std::make_shared<folderwatch>();
  watch->folder = folder;
  watch->inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch->inotify < 0) {
    report(priority::warning, "cannot watch " + folder + " (" + errnotext(errno) +
                                  readagaintext);
  } else {
    rewatch(*watch);
  }
  if (watch->inotify >= 0 && pollset >= 0) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = watch->inotify;
    epoll_ctl(pollset, EPOLL_CTL_ADD, watch->inotify, &event);
  }
  watch->readat = clocknow();
  const bool inpollset = pollset >= 0;
  return {[watch](clocktime now) { return watchedchange(*watch, now); },
          [watch, inpollset] { return inpollset && watch->inotify >= 0; }};
}

allowedrequesters readrequesters(const std::string& folder, const foldersystem& system) {
  allowedrequesters allowed;
  allowed.system = &system;
  allowed.folder = folder;
  readagain(allowed);
  return allowed;
}

void rereadrequesters(allowedrequesters& allowed) { readagain(allowed); }

