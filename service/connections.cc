#include "service/connections.h"

#include <algorithm>
#include <deque>
#include <queue>
#include <set>
#include <utility>

std::uint64_t unfinishedbytes(const connection& c) {
  return c.bytesread - std::min(c.bytesread, c.bytesatmessage);
}

void notemessage(connection& c, milliseconds now) {
  c.requested = true;
  c.lastmessage = now;
  c.bytesatmessage = c.bytesread;
}

namespace {

using entry = std::pair<int, const connection*>;

// Drops `excess` of `kept` past the most held: first those that have not
// asked, oldest first (a requester asks as soon as it has connected, so
// these are the likeliest to be idle floods); then, so that one host's
// many connections cannot push out another's, one at a time from the
// address holding the most, the one idle longest.
void dropexcess(std::vector<entry>& kept, std::size_t excess, std::vector<int>& drop) {
  std::stable_sort(kept.begin(), kept.end(), [](const entry& a, const entry& b) {
    if (a.second->requested != b.second->requested) return !a.second->requested;
    return a.second->requested ? a.second->lastmessage < b.second->lastmessage
                               : a.second->accepted < b.second->accepted;
  });
  std::set<int> dropped;
  std::size_t i = 0;
  for (; i < kept.size() && excess > 0 && !kept[i].second->requested; ++i, --excess) {
    dropped.insert(kept[i].first);
    drop.push_back(kept[i].first);
  }
  // The rest, idle longest first, by address.
  std::map<std::string, std::deque<int>> byaddress;
  for (std::size_t j = i; j < kept.size(); ++j) {
    byaddress[kept[j].second->address].push_back(kept[j].first);
  }
  std::priority_queue<std::pair<std::size_t, std::string>> most;
  for (const auto& [address, fds] : byaddress) most.emplace(fds.size(), address);
  for (; excess > 0 && !most.empty(); --excess) {
    const std::string address = most.top().second;
    most.pop();
    std::deque<int>& fds = byaddress[address];
    dropped.insert(fds.front());
    drop.push_back(fds.front());
    fds.pop_front();
    if (!fds.empty()) most.emplace(fds.size(), address);
  }
  const auto gone = [&](const entry& e) { return dropped.count(e.first) > 0; };
  kept.erase(std::remove_if(kept.begin(), kept.end(), gone), kept.end());
}

}  // namespace

std::vector<int> connectionstodrop(const connections& table, milliseconds now,
                                   const connectionlimits& limits) {
  std::vector<int> drop;
  std::vector<entry> kept;
  for (const auto& [fd, c] : table) {
    const bool overlong = unfinishedbytes(c) > limits.unfinished;
    const bool silent = !c.requested && now - c.accepted > limits.grace;
    if (overlong || silent) {
      drop.push_back(fd);
    } else {
      kept.emplace_back(fd, &c);
    }
  }
  if (kept.size() > limits.most) dropexcess(kept, kept.size() - limits.most, drop);
  std::uint64_t inall = 0;
  for (const entry& e : kept) inall += unfinishedbytes(*e.second);
  if (inall > limits.unfinishedinall) {
    std::stable_sort(kept.begin(), kept.end(), [](const entry& a, const entry& b) {
      return unfinishedbytes(*a.second) > unfinishedbytes(*b.second);
    });
    for (const entry& e : kept) {
      if (inall <= limits.unfinishedinall) break;
      inall -= unfinishedbytes(*e.second);
      drop.push_back(e.first);
    }
  }
  return drop;
}
