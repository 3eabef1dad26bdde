/*
 * Decides from a table of connections which to drop, when to look again and when freed memory is
 * due back, without touching a descriptor or a clock. The caller keeps the byte counts current and
 * passes the time in; notemessage moves the mark that unfinishedbytes measures from, and
 * connectionstodrop applies its bounds to those figures. nextjudging and nexttrim mirror the
 * conditions of connectionstodrop, pastheartbeatslong and trimdue, so a changed condition must be
 * changed in both places.
 */
#include "service/connections.h"

#include <algorithm>
#include <deque>
#include <queue>
#include <set>
#include <utility>

std::uint64_t bytestaken(std::uint64_t received, std::uint64_t waiting) {
  return received > waiting ? received - waiting : 0;
}

std::uint64_t unfinishedbytes(const connection& c) {
  // The min keeps the unsigned difference at 0 should bytesread ever be below the mark.
  return c.bytesread - std::min(c.bytesread, c.bytesatmessage);
}

std::uint64_t countedunfinished(const connection& c) {
  const std::uint64_t bytes = unfinishedbytes(c);
  if (!c.watching) return bytes;
  return bytes > heartbeatanswerbytes ? bytes - heartbeatanswerbytes : 0;
}

std::optional<std::string> sourceaddress(const connections& table, int fd) {
  const auto it = table.find(fd);
  if (it == table.end()) return std::nullopt;
  return it->second.address;
}

void notemessage(connection& c, clocktime now) {
  c.requested = true;
  c.pastheartbeats.reset();
  c.lastmessage = now;
  c.bytesatmessage = c.bytesread;
}

bool requestmaybecoming(const connections& table, clocktime now, milliseconds fresh) {
  for (const auto& [fd, c] : table) {
    // The age test applies only before the first message; afterwards one unfinished byte is
    // enough, however old the connection.
    if (c.requested ? unfinishedbytes(c) > 0 : now - c.accepted < fresh) return true;
  }
  return false;
}

droptier droptierof(const connection& c) {
  if (c.requested) return droptier::asked;
  return c.bytesreceived > c.handshake ? droptier::unfinished : droptier::handshakeonly;
}

bool trimdue(const memorytrims& trims, clocktime now) {
  if (trims.replies >= repliespertrim) return true;
  if (!trims.lastclose) return false;
  // Steady closes keep moving lastclose forward, so the first test alone might never hold; the
  // second, timed from the last trim, bounds the delay.
  return now - *trims.lastclose >= quietafterclose || now - trims.lasttrim >= trimwhileclosing;
}

std::optional<clocktime> nexttrim(const memorytrims& trims) {
  // Enough replies make a trim due already, so a moment in the past is returned.
  if (trims.replies >= repliespertrim) return trims.lasttrim;
  if (!trims.lastclose) return std::nullopt;
  return std::min(*trims.lastclose + quietafterclose, trims.lasttrim + trimwhileclosing);
}

bool pastheartbeatslong(const connection& c, clocktime now) {
  return c.watching && c.pastheartbeats && now - *c.pastheartbeats >= heartbeatinterval;
}

std::optional<clocktime> nextjudging(const connections& table, clocktime now,
                                     const connectionlimits& limits) {
  std::optional<clocktime> next;
  const auto consider = [&next](clocktime at) {
    if (!next || at < *next) next = at;
  };
  for (const auto& [fd, c] : table) {
    // The idle rule takes a connection once more than the grace time has
    // passed: at the next millisecond, the loop's finest wait.
    if (!c.requested) consider(c.accepted + limits.grace + milliseconds(1));
    // Settling ends at exactly this moment, since the rule tests for less than settle; no extra
    // millisecond is needed. A watching connection is exempt from the most held anyway, so its
    // settling changes nothing.
    if (!c.watching && now - c.accepted < limits.settle) consider(c.accepted + limits.settle);
    // Once the interval has passed its moment is no longer offered, or the caller would be told of
    // a time already gone.
    if (c.watching && c.pastheartbeats && !pastheartbeatslong(c, now)) {
      consider(*c.pastheartbeats + heartbeatinterval);
    }
  }
  return next;
}

namespace {

using entry = std::pair<int, const connection*>;

// Within a tier, the oldest first; of those that have asked, the one idle
// longest.
bool dropsooner(const entry& a, const entry& b) {
  const droptier ta = droptierof(*a.second), tb = droptierof(*b.second);
  // Compares by the order in which droptier declares its values, so reordering them changes who is
  // dropped first.
  if (ta != tb) return ta < tb;
  return ta == droptier::asked ? a.second->lastmessage < b.second->lastmessage
                               : a.second->accepted < b.second->accepted;
}

// Drops `excess` of `kept` past the most held, tier by tier, and within a
// tier one at a time from the address that holds the most of it, so that
// one host's many connections cannot push out another host's.
void dropexcess(std::vector<entry>& kept, std::size_t excess, std::vector<dropping>& drop) {
  std::stable_sort(kept.begin(), kept.end(), dropsooner);
  std::set<int> dropped;
  for (std::size_t first = 0; first < kept.size() && excess > 0;) {
    const droptier tier = droptierof(*kept[first].second);
    std::size_t last = first;
    std::map<std::string, std::deque<int>> byaddress;  // each in drop order
    for (; last < kept.size() && droptierof(*kept[last].second) == tier; ++last) {
      byaddress[kept[last].second->address].push_back(kept[last].first);
    }
    // Ordered by count, then by address, so a tie goes to the address that sorts last. With three
    // connections from one address, one from another and an excess of 2, the first address loses
    // its two foremost: 3 falls to 2, still the most, then to 1.
    std::priority_queue<std::pair<std::size_t, std::string>> most;
    for (const auto& [address, fds] : byaddress) most.emplace(fds.size(), address);
    for (; excess > 0 && !most.empty(); --excess) {
      const std::string address = most.top().second;
      most.pop();
      std::deque<int>& fds = byaddress[address];
      dropped.insert(fds.front());
      drop.push_back({fds.front(), droprule::mostheld});
      fds.pop_front();
      if (!fds.empty()) most.emplace(fds.size(), address);
    }
    first = last;
  }
  const auto gone = [&](const entry& e) { return dropped.count(e.first) > 0; };
  kept.erase(std::remove_if(kept.begin(), kept.end(), gone), kept.end());
}

}  // namespace

std::vector<dropping> connectionstodrop(const connections& table, clocktime now,
                                        const connectionlimits& limits) {
  std::vector<dropping> drop;
  std::vector<entry> kept, settling;
  for (const auto& [fd, c] : table) {
    const bool overlong = countedunfinished(c) > limits.unfinished;
    const bool silent = !c.requested && now - c.accepted > limits.grace;
    // A connection breaking both rules is reported once, as unfinished. Those dropped here enter
    // neither list, so no later rule can name them again.
    if (overlong || silent) {
      drop.push_back({fd, overlong ? droprule::unfinished : droprule::idle});
    } else if (now - c.accepted < limits.settle || c.watching) {
      settling.emplace_back(fd, &c);
    } else {
      kept.emplace_back(fd, &c);
    }
  }
  if (kept.size() > limits.most) dropexcess(kept, kept.size() - limits.most, drop);
  // Settling and watching connections were spared the count, but their unfinished bytes still use
  // memory, so they rejoin for the bound on all together.
  kept.insert(kept.end(), settling.begin(), settling.end());
  std::uint64_t inall = 0;
  for (const entry& e : kept) inall += countedunfinished(*e.second);
  if (inall > limits.inall) {
    std::stable_sort(kept.begin(), kept.end(), [](const entry& a, const entry& b) {
      return countedunfinished(*a.second) > countedunfinished(*b.second);
    });
    for (const entry& e : kept) {
      // Stops as soon as the rest fit: with a bound of 100 KiB and messages of 40, 30, 20 and 20,
      // dropping the 40 leaves 70 and the others stay.
      if (inall <= limits.inall) break;
      inall -= countedunfinished(*e.second);
      drop.push_back({e.first, droprule::allunfinished});
    }
  }
  return drop;
}
