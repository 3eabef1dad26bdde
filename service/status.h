// What the service tells its operator: the status line systemd shows
// (`systemctl status`), and journal lines on the connections it drops,
// summed per source address and rule and bounded, so that a flood of any
// size writes a bounded number of lines.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "device/lookup.h"
#include "service/connections.h"
#include "service/limits.h"
#include "service/reports.h"

using walltime = std::chrono::system_clock::time_point;


// How a rule reads in the status line and the journal.
const char* droprulename(droprule rule);

// What the last request's lookup found, as the status line says it: the
// disk whose serial was read, no tagged stick, or where it failed; never
// the serial itself.
std::string lookupfound(const lookupoutcome& outcome);

struct servicestatus {
  std::optional<std::string> lastfound;  // lookupfound of the last request looked up
  walltime lastat{};
  std::size_t answered = 0;  // requests answered with a sealed text
  std::size_t refused = 0;   // requests refused: not an allowed requester
  std::size_t held = 0;      // connections held now
  std::array<std::size_t, droprulecount> dropped{};
};

// The status line: what the last request found and when, then the counts.
std::string statustext(const servicestatus& status);

// The status line while port 7903 stays closed because the service's
// sealed key did not open: `why` first, where the operator looks.
std::string statuswithclosedport(const std::string& why, const std::string& line);

// What was last told systemd.
struct statusnotice {
  std::string sent;
  clocktime at{};
};

// The line to tell systemd now, if any: at most once a second, and only
// when it changed.  Records it as sent.
std::optional<std::string> statusdue(statusnotice& notice, const servicestatus& status,
                                     clocktime now);

// When statusdue will next give a line, as the status is now: nothing
// when it is the line last sent.
std::optional<clocktime> nextstatus(const statusnotice& notice, const servicestatus& status);

// Connections dropped and not yet written about.
struct pendingdrops {
  std::size_t count = 0;
  clocktime since{};
};

// Drop summaries waiting for their line, one per source address and rule
// (see mostpendingdrops and dropreportbounds).
struct dropreports {
  std::map<std::pair<std::string, droprule>, pendingdrops> pending;
  pendingdrops unlisted;  // drops from addresses past mostpendingdrops
  reportlimiter limiter;
  clocktime lastwritten{};
};

// Notes one connection from `address` dropped by `rule` at `now`.
void notedrop(dropreports& reports, const std::string& address, droprule rule,
              clocktime now);

// The summary lines due at `now`, at most once a second: each address and
// rule whose line the bounds allow, with how many connections and since
// when (told by the wall clock, `wallnow` being `now`); the rest wait, still
// counting, for a later line.
std::vector<std::string> droplinesdue(dropreports& reports, clocktime now, walltime wallnow);
