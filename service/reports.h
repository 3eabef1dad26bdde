// Lines the service writes about what peers and the operator's files do:
// with the priority the journal reads, and bounded, so that no flood of
// peers can flood the journal.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

#include "service/limits.h"

// The syslog priorities the service's lines carry.
enum class priority : int { err = 3, warning = 4, notice = 5, info = 6 };

// Whether standard error, of device `dev` and inode `ino`, is the stream
// systemd names in JOURNAL_STREAM ("device:inode"), which reads "<N>"
// prefixes as priorities; `journalstream` may be null.
bool streamisjournal(const char* journalstream, dev_t dev, ino_t ino);

// `text` as one line for standard error: "<N>" first when the journal reads
// it, so that a run by hand reads plainly.
std::string reportline(priority level, const std::string& text, bool tojournal);

// Writes `text` as one line on standard error (see reportline).
void report(priority level, const std::string& text);

// An address as the lines show it: an IPv4 peer of a socket that takes
// both families ("::ffff:192.0.2.7") as the IPv4 address it is.
std::string shownaddress(const std::string& address);

// What has been written under one set of bounds.  Only addresses written
// about within `peraddress` are kept, so it holds at most
// persecond × peraddress of them, whatever floods.
struct reportlimiter {
  std::unordered_map<std::string, clocktime> lastbyaddress;
  clocktime second{};
  std::size_t insecond = 0;
  std::size_t leftout = 0;  // lines not written since the last that was
};

// Whether a line about `address` may be written at `now`.  When it may not,
// it is counted as left out; when it may, `leftout` is set to the count of
// lines left out before it (to be said first) and the count starts again.
bool mayreport(reportlimiter& limiter, const reportbounds& bounds,
               const std::string& address, clocktime now,
               std::size_t& leftout);
