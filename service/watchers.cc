#include "service/watchers.h"

#include <algorithm>

std::optional<milliseconds> watchwait(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  const auto longest = static_cast<std::uint64_t>(longestwatch.count());
  return milliseconds(static_cast<milliseconds::rep>(std::min(value, longest)));
}

std::string watchtoken(std::string_view epoch, std::uint64_t change) {
  std::string token(epoch);
  for (int shift = 56; shift >= 0; shift -= 8) {
    token.push_back(static_cast<char>((change >> shift) & 0xff));
  }
  return token;
}

std::optional<std::uint64_t> tokenchange(std::string_view token, std::string_view epoch) {
  if (token.size() != tokenbytes || epoch.size() != epochbytes ||
      token.substr(0, epochbytes) != epoch) {
    return std::nullopt;
  }
  std::uint64_t change = 0;
  for (const char c : token.substr(epochbytes)) {
    change = (change << 8) | static_cast<unsigned char>(c);
  }
  return change;
}

std::optional<watchrequest> readwatch(const message& frames, std::size_t envelope,
                                      std::string_view epoch) {
  if (frames.size() != envelope + 4) return std::nullopt;
  const std::optional<milliseconds> wait = watchwait(frames[envelope + 3].to_string_view());
  if (!wait) return std::nullopt;
  return watchrequest{frames[envelope + 1].to_string_view(),
                      tokenchange(frames[envelope + 2].to_string_view(), epoch), *wait};
}

bool noteserial(answers& known, const std::string& serial) {
  known.stale = false;
  if (known.generation != 0 && serial == known.serial) return false;
  known.serial = serial;
  ++known.generation;
  ++known.change;
  return true;
}

void notefolderread(answers& known) { ++known.change; }

namespace {

// A map node's own bytes beside its value: three links, a colour, and the
// allocator's header, rounded up.
constexpr std::size_t nodebytes = 48;

std::size_t stringbytes(const std::string& s) {
  // A short string lives inside its object.
  return sizeof(std::string) + (s.capacity() > 15 ? s.capacity() + 1 : 0);
}

}  // namespace

std::size_t watcherbytes(const watcher& w) {
  std::size_t bytes = sizeof(watcher) + nodebytes + stringbytes(w.peer);  // bypeer
  bytes += stringbytes(w.key) + stringbytes(w.identity) + stringbytes(w.address);
  bytes += w.envelope.capacity() * sizeof(std::string);
  for (const std::string& frame : w.envelope) bytes += stringbytes(frame) - sizeof(std::string);
  // Its entries by deadline and by descriptor, each a copy of the peer,
  // and its share of the count by address.
  bytes += 2 * (nodebytes + sizeof(clocktime) + stringbytes(w.peer));
  bytes += nodebytes + stringbytes(w.address) + sizeof(std::size_t);
  return bytes;
}

bool envelopeheld(const message& frames, std::size_t envelope) {
  if (envelope > mostwatchenvelopeframes || envelope > frames.size()) return false;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < envelope; ++i) bytes += frames[i].size();
  return bytes <= mostwatchenvelopebytes;
}

watchverdict judgewatch(const watchrequest& request, const answers& known,
                        std::size_t held, bool replacing) {
  if (request.wait.count() == 0 || !request.knownchange || *request.knownchange != known.change ||
      known.generation == 0) {
    return watchverdict::answernow;
  }
  if (!replacing && held >= mostwatchers) return watchverdict::noroom;
  return watchverdict::wait;
}

std::optional<std::string> makeroomfor(const watchers& table, const std::string& address) {
  const auto mine = table.byaddress.find(address);
  const std::size_t own = mine == table.byaddress.end() ? 0 : mine->second;
  const auto most = std::max_element(
      table.byaddress.begin(), table.byaddress.end(),
      [](const auto& a, const auto& b) { return a.second < b.second; });
  if (most == table.byaddress.end() || most->second < own + 2) return std::nullopt;
  for (const auto& [deadline, peer] : table.bydeadline) {
    if (table.bypeer.at(peer).address == most->first) return peer;
  }
  return std::nullopt;
}

std::optional<watcher> takewatcher(watchers& table, const std::string& peer) {
  const auto it = table.bypeer.find(peer);
  if (it == table.bypeer.end()) return std::nullopt;
  watcher w = std::move(it->second);
  table.bypeer.erase(it);
  table.bydeadline.erase({w.deadline, peer});
  for (auto [at, end] = table.byfd.equal_range(w.fd); at != end; ++at) {
    if (at->second == peer) {
      table.byfd.erase(at);
      break;
    }
  }
  const auto count = table.byaddress.find(w.address);
  if (count != table.byaddress.end() && --count->second == 0) table.byaddress.erase(count);
  table.bytes -= watcherbytes(w);
  return w;
}

void holdwatcher(watchers& table, watcher w) {
  takewatcher(table, w.peer);
  table.bydeadline.emplace(w.deadline, w.peer);
  table.byfd.emplace(w.fd, w.peer);
  ++table.byaddress[w.address];
  table.bytes += watcherbytes(w);
  const std::string peer = w.peer;
  table.bypeer.emplace(peer, std::move(w));
}

std::vector<std::string> watchersof(const watchers& table, int fd, ino_t socket) {
  std::vector<std::string> peers;
  for (auto [at, end] = table.byfd.equal_range(fd); at != end; ++at) {
    if (table.bypeer.at(at->second).socket == socket) peers.push_back(at->second);
  }
  return peers;
}
