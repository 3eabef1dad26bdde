// The requesters waiting for their answer to change: what a watch request
// says, the token that tells a requester's place in the service's changes,
// and the table of watchers with the rules for whom to tell and when.
// Pure rules: no socket, clock or lookup is touched here.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/limits.h"
#include "service/waiting.h"

// ---- The request and its token ----

// What the frames of a watch request say (framingof has found it one).
struct watchrequest {
  std::string_view key;  // the DER key, as a query's one frame holds it
  // The change the requester last heard of, when its token is one of this
  // start of the service; nothing for an empty or foreign token.
  std::optional<std::uint64_t> knownchange;
  milliseconds wait{0};  // how long to wait for a change, at most longestwatch
};

// The time-out frame: 1 to 10 decimal digits, read as milliseconds and
// bounded by longestwatch; nothing for anything else.
std::optional<milliseconds> watchwait(std::string_view text);

// The token sent with every watch reply: the start's `epoch` (epochbytes),
// then the change counter, big-endian.
std::string watchtoken(std::string_view epoch, std::uint64_t change);

// The change a token names, when it is one of this start (`epoch`).
std::optional<std::uint64_t> tokenchange(std::string_view token, std::string_view epoch);

// The watch request behind the envelope of `frames`; nothing when its
// time-out frame is not one.
std::optional<watchrequest> readwatch(const message& frames, std::size_t envelope,
                                      std::string_view epoch);

// ---- What the service knows of the answers ----

// The answer a watcher has been told (or would be told now): sealed or
// empty, and which serial text, as counted by the service's lookups.
struct knownanswer {
  bool allowed = false;
  std::uint64_t serial = 0;  // the serial's generation
  bool operator==(const knownanswer& other) const {
    return allowed == other.allowed && (!allowed || serial == other.serial);
  }
  bool operator!=(const knownanswer& other) const { return !(*this == other); }
};

// What the service has learned: a counter of changes (any of the serial
// found, the allowed requesters read again) that tokens carry, and the
// serial text of its last lookup with its generation.
struct answers {
  std::uint64_t change = 1;
  std::uint64_t generation = 0;  // 0 until the first lookup
  std::string serial;
  bool stale = true;  // the mount table or a device may have changed since
};

// Notes a lookup's serial text (what is sealed; "error" without a stick):
// a new text is a change.  True when it was one.
bool noteserial(answers& known, const std::string& serial);

// Notes that the allowed requesters were read again: a change.
void notefolderread(answers& known);

// ---- The table of watchers ----

// One requester waiting, with what its reply needs.
struct watcher {
  std::string peer;                   // its socket and routing id, as waiting names it
  std::size_t from = 0;               // the socket its reply goes back on
  std::vector<std::string> envelope;  // the frames its reply goes back with
  std::string key;                    // its DER key, sealed under when it is told
  std::string identity;               // keyidentity of it, for the allowed requesters
  std::string address;                // its connection's source address
  int fd = -1;                        // its connection, as the governing holds it
  ino_t socket = 0;
  clocktime deadline{};
  knownanswer known;
};

struct watchers {
  std::map<std::string, watcher> bypeer;
  std::set<std::pair<clocktime, std::string>> bydeadline;  // soonest first
  std::multimap<int, std::string> byfd;
  std::map<std::string, std::size_t> byaddress;  // watchers held per source address
  std::size_t bytes = 0;                         // watcherbytes of them all
};

// What the table holds for one watcher, all told: its strings, its
// entries in the table's maps, and a map node's overhead for each.
std::size_t watcherbytes(const watcher& w);

// Whether the envelope of `frames` is short enough to be held.
bool envelopeheld(const message& frames, std::size_t envelope);

// What becomes of a watch request whose key is usable.
enum class watchverdict {
  answernow,  // the requester does not know the answer now: told at once
  wait,       // it knows it: held until the answer differs or the wait ends
  noroom,     // the table is full: the empty reply and no token at once
};

// A request that knows the current change waits (unless it asks for no
// wait), while the table has room; a peer's new watch takes its old one's
// place (`replacing`).
watchverdict judgewatch(const watchrequest& request, const answers& known,
                        std::size_t held, bool replacing);

// With the table full, the watcher to tell at once so that a watch from
// `address` may be held: the soonest due of the address holding the most,
// when it holds at least two more than `address` does.  Nothing otherwise
// (the new watch then finds no room).
std::optional<std::string> makeroomfor(const watchers& table, const std::string& address);

// Holds `w`, in place of any watch of the same peer (dropped untold).
void holdwatcher(watchers& table, watcher w);

// Takes a watcher out of the table; nothing when it is not held.
std::optional<watcher> takewatcher(watchers& table, const std::string& peer);

// The peers whose connection (its descriptor and socket) is gone.
std::vector<std::string> watchersof(const watchers& table, int fd, ino_t socket);

// The watchers to tell now: those whose answer differs from the one they
// know (`answernow` gives a watcher's answer as the service knows it now),
// and those whose wait has ended by `now`.
template <typename answerof>
std::vector<std::string> watcherstotell(const watchers& table, clocktime now,
                                        bool answersmaydiffer, answerof answernow) {
  std::vector<std::string> due;
  for (const auto& [deadline, peer] : table.bydeadline) {
    if (deadline > now) break;
    due.push_back(peer);
  }
  if (answersmaydiffer) {
    for (const auto& [peer, w] : table.bypeer) {
      if (w.deadline > now && answernow(w) != w.known) due.push_back(peer);
    }
  }
  return due;
}
