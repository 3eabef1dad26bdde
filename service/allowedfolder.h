// The folder of allowed requesters read and watched: the keys of the PEM
// files an operator keeps in it, read again only when inotify says it may
// have changed, so that a request costs a look-up in a set and no file is
// read for it.  Which requester is answered is decided in
// service/requesters.h.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "service/limits.h"

// A folder inotify watches, and which of its events matter.
struct watchedfolder {
  int descriptor;
  std::string onlyname;  // only events on this name; empty: on any ".pem"
};

// What one listing of a folder gave; a folder that is not there lists
// nothing.
struct folderlisting {
  std::vector<std::string> names;  // its entries, in the order listed
  std::string why;                 // why it could not be listed whole; empty when it was
};

// What reading the allowed requesters does to the system: the system's
// calls in the service (folderfiles), a script in the tests.
class foldersystem {
 public:
  virtual ~foldersystem() = default;
  virtual folderlisting list(const std::string& folder) const = 0;
  // The bytes of file `name` in `folder`: nothing, with `why` set, when it
  // is no regular file of at most mostpemfilebytes or cannot be read.
  virtual std::optional<std::string> read(const std::string& folder, const std::string& name,
                                          std::string& why) const = 0;
};

// The folder watch: whether the folder may have changed since it was last
// asked (read again when it may have), and whether its changes are told
// as they happen (an inotify watch in the loop's poll set) rather than
// found only by asking on time.
struct folderchange {
  std::function<bool(clocktime now)> changed;
  std::function<bool()> told;
  bool operator()(clocktime now) const { return changed(now); }
};

struct allowedrequesters {
  const foldersystem* system = nullptr;  // outlives the set
  std::string folder;
  bool restricted = false;  // at least one ".pem" file: only `keys` are answered
  std::unordered_set<std::string> keys;  // keyidentity of each allowed key
  std::set<std::string> reported;  // "name: why" of files left out, already said
};

// Whether a folder entry is a key file: its name ends in ".pem".
bool ispemname(std::string_view name);

// Why a file of this kind (st_mode) is not read as a key file; nothing for
// a regular file.
std::optional<std::string> notregularwhy(mode_t mode);

// Whether an inotify event (its mask and name) on a watched folder may
// change the allowed set: the folder itself going, the watched name (a
// folder above) or a ".pem" file (the folder itself) changing, or events
// lost.
bool eventmatters(const watchedfolder& watch, uint32_t mask, std::string_view name);

// The folders to watch for `folder`: itself for its ".pem" files, and the
// two above it for its own name and theirs, so that a folder made or
// removed later is noticed.
std::vector<std::pair<std::string, std::string>> watchedpaths(const std::string& folder);

// The system's listing and reading of a folder's key files.
const foldersystem& folderfiles();

// The watch of `folder` with inotify, on it and the two folders above it;
// set up before the folder is first read, so that no change in between is
// missed.  Out of inotify instances or watches (said in one line), the
// folder may have changed once rereadinterval has passed since it was
// last said to have.  With `pollset` (an epoll set), its inotify
// descriptor joins the set, which then turns readable when the folder may
// have changed: its changes are then told.
folderchange watchfolder(const std::string& folder, int pollset = -1);

// Reads the keys of `folder` through `system` (read again through it
// later: it must outlive the set), reporting each file left out.
allowedrequesters readrequesters(const std::string& folder, const foldersystem& system);

// Reads the folder again, reporting each file newly left out and the set
// when it changed.
void rereadrequesters(allowedrequesters& allowed);

