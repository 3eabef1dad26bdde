/*
 * Words the service's status line and its journal lines on dropped connections. The functions keep
 * nothing between calls: what was last sent, the drops still waiting and the limiter's state live
 * in structs the caller passes in, along with the current time. For the status, statustext builds
 * the line, and statusdue and nextstatus both compare it with the text last sent. For drops,
 * notedrop adds to sums and droplinesdue later turns them into lines, removing what it has
 * written.
 */
#include "service/status.h"

#include <ctime>

#include "common/counted.h"

namespace {

// Uses the process's local time zone. The format gives 19 characters for a four-digit year, well
// within the buffer.
std::string clocktext(walltime at) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

}  // namespace

// The wording is also part of the limiter key in droplinesdue, so two rules worded alike would be
// limited together for an address.
const char* droprulename(droprule rule) {
  switch (rule) {
    case droprule::unfinished: return "unfinished request over its bound";
    case droprule::idle: return "no request within the grace time";
    case droprule::mostheld: return "past the most connections held";
    case droprule::allunfinished: return "all unfinished requests over their bound";
  }
  return "?";
}

std::string lookupfound(const lookupoutcome& outcome) {
  const std::string disk = outcome.disk.disk ? *outcome.disk.disk : "";
  switch (outcome.why.step) {
    case lookupstep::mounttable: return "mount table unreadable";
    case lookupstep::taggedentry: return "no tagged stick";
    case lookupstep::disk: return "no disk behind the tagged mount";
    case lookupstep::devicelink:
    case lookupstep::serialpath: return "no USB device above " + disk;
    case lookupstep::serialopen:
    case lookupstep::serialread: return "serial of " + disk + " unreadable";
    case lookupstep::found:
      return outcome.bytes.empty() ? "empty serial on " + disk : "serial read from " + disk;
  }
  return "?";
}

std::string statustext(const servicestatus& status) {
  std::string text = status.lastfound
                         ? "last request " + clocktext(status.lastat) + ": " + *status.lastfound
                         : "no request yet";
  text += "; " + counted(status.answered, "answered", "answered");
  if (status.refused > 0) text += ", " + std::to_string(status.refused) + " refused";
  text += "; " + counted(status.held, "connection held", "connections held");
  std::size_t dropped = 0;
  for (const std::size_t count : status.dropped) dropped += count;
  text += "; " + counted(dropped, "dropped", "dropped");
  if (dropped > 0) {
    // The separator opens the bracket at the first rule with a count and is a comma after that: 2
    // and 5 give "7 dropped (2 ..., 5 ...)".
    const char* sep = " (";
    for (std::size_t rule = 0; rule < droprulecount; ++rule) {
      if (status.dropped[rule] == 0) continue;
      text += sep + std::to_string(status.dropped[rule]) + " " +
              droprulename(static_cast<droprule>(rule));
      sep = ", ";
    }
    text += ")";
  }
  return text;
}

std::string statuswithclosedport(const std::string& why, const std::string& line) {
  return "port 7903 closed: " + why + "; " + line;
}

std::optional<std::string> statusdue(statusnotice& notice, const servicestatus& status,
                                     clocktime now) {
  if (now - notice.at < statusinterval) return std::nullopt;
  std::string text = statustext(status);
  // An unchanged line leaves the time alone, so a change after a quiet spell is due at once.
  if (text == notice.sent) return std::nullopt;
  notice.sent = text;
  notice.at = now;
  return text;
}

std::optional<clocktime> nextstatus(const statusnotice& notice, const servicestatus& status) {
  if (statustext(status) == notice.sent) return std::nullopt;
  return notice.at + statusinterval;
}

void notedrop(dropreports& reports, const std::string& address, droprule rule,
              clocktime now) {
  const std::string shown = shownaddress(address);
  auto it = reports.pending.find({shown, rule});
  if (it == reports.pending.end()) {
    // A full map turns away only new pairs; one already listed goes on counting.
    if (reports.pending.size() >= mostpendingdrops) {
      if (reports.unlisted.count++ == 0) reports.unlisted.since = now;
      return;
    }
    it = reports.pending.emplace(std::make_pair(shown, rule), pendingdrops{0, now}).first;
  }
  ++it->second.count;
}

std::vector<std::string> droplinesdue(dropreports& reports, clocktime now, walltime wallnow) {
  const auto wallof = [&](clocktime at) {
    // A drop 30 s before `now` is shown 30 s before `wallnow`.
    return wallnow - std::chrono::duration_cast<walltime::duration>(now - at);
  };
  std::vector<std::string> lines;
  if (now - reports.lastwritten < droplinepace) return lines;
  if (reports.pending.empty() && reports.unlisted.count == 0) return lines;
  // Set even if the limiter then holds back every line, so the next attempt still waits a full
  // pace.
  reports.lastwritten = now;
  for (auto it = reports.pending.begin(); it != reports.pending.end();) {
    const auto& [address, rule] = it->first;
    std::size_t ignored = 0;
    if (!mayreport(reports.limiter, dropreportbounds,
                   address + " " + droprulename(rule), now, ignored)) {
      // A held entry keeps its count and start, so its later line covers the whole wait.
      ++it;
      continue;
    }
    lines.push_back("dropped " + counted(it->second.count, "connection", "connections") +
                    " from " + (address.empty() ? "an unknown address" : address) + " since " + clocktext(wallof(it->second.since)) + ": " +
                    droprulename(rule));
    it = reports.pending.erase(it);
  }
  if (reports.unlisted.count > 0) {
    lines.push_back("left out the lines on " +
                    counted(reports.unlisted.count, "more connection", "more connections") +
                    " dropped since " + clocktext(wallof(reports.unlisted.since)) +
                    " from addresses past the " + std::to_string(mostpendingdrops) +
                    " listed at once");
    // Zeroing the count lets the next overflow set a new start time in notedrop.
    reports.unlisted = {};
  }
  return lines;
}
