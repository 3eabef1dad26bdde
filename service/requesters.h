// The allowed requesters: the keys of the PEM files an operator keeps in a
// folder.  While it holds at least one ".pem" file only those keys are
// answered; without one, every requester is.  The folder is watched, so
// that a request costs a look-up in a set and no file is read for it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <cryptopp/rsa.h>

#include "service/reports.h"

// A folder inotify watches, and which of its events matter.
struct watchedfolder {
  int descriptor;
  std::string onlyname;  // only events on this name; empty: on any ".pem"
};

struct allowedrequesters {
  std::string folder;
  bool restricted = false;  // at least one ".pem" file: only `keys` are answered
  std::unordered_set<std::string> keys;  // keyidentity of each allowed key
  std::set<std::string> reported;  // "name: why" of files left out, already said
  int inotify = -1;                 // -1: no watching, the folder is read again
  std::vector<watchedfolder> watches;  //   at most once a second instead
  clocktime readat{};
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

// Watches `folder` and reads its keys, reporting each file left out.
allowedrequesters watchrequesters(const std::string& folder);

// Reads the folder again when it changed since it was read (or, without
// watching, a second has passed).  Called before each request is judged.
void refreshrequesters(allowedrequesters& allowed,
                       clocktime now);

// Whether a requester with this key is answered.
bool requesterallowed(const allowedrequesters& allowed, const CryptoPP::RSAFunction& key);

// The allowed requesters and the lines written about those refused.
struct admission {
  allowedrequesters allowed;
  reportlimiter refusals;
};

// Whether the requester at `address` with `key` is answered, as the folder
// is at `now`.  A refusal is reported (the key's fingerprint and the
// address) within refusalreports.
bool admitted(admission& gate, const CryptoPP::RSAFunction& key, const std::string& address,
              clocktime now);
