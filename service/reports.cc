/*
 * Writes the service's lines to standard error and decides which of them may be written. A line
 * goes through report, which has reportline add the priority prefix only when streamisjournal
 * finds that standard error is the journal's stream. mayreport writes nothing itself: a caller
 * asks it first, and it keeps its counts and times in the caller's limiter, which refusals change
 * too.
 */
#include "service/reports.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string_view>

bool streamisjournal(const char* journalstream, dev_t dev, ino_t ino) {
  if (!journalstream) return false;
  uintmax_t wanteddev = 0, wantedino = 0;
  int used = 0;
  // %n is not counted in the result, so 2 means both numbers were read; "8:1234x" gives used = 6
  // and fails on the 'x'.
  if (sscanf(journalstream, "%" SCNuMAX ":%" SCNuMAX "%n", &wanteddev, &wantedino,
             &used) != 2 ||
      journalstream[used] != '\0') {
    return false;
  }
  return wanteddev == static_cast<uintmax_t>(dev) &&
         wantedino == static_cast<uintmax_t>(ino);
}

std::string reportline(priority level, const std::string& text, bool tojournal) {
  std::string line;
  if (tojournal) line = "<" + std::to_string(static_cast<int>(level)) + ">";
  line += text;
  line += '\n';
  return line;
}

void report(priority level, const std::string& text) {
  // Looked up once: standard error is what the process was started with.
  static const bool tojournal = [] {
    struct stat status;
    return fstat(STDERR_FILENO, &status) == 0 &&
           streamisjournal(getenv("JOURNAL_STREAM"), status.st_dev, status.st_ino);
  }();
  const std::string line = reportline(level, text, tojournal);
  fwrite(line.data(), 1, line.size(), stderr);
}

std::string shownaddress(const std::string& address) {
  constexpr std::string_view mapped = "::ffff:";
  // The size test keeps a bare "::ffff:" from becoming empty.
  if (address.size() > mapped.size() && address.compare(0, mapped.size(), mapped) == 0 &&
      address.find_first_not_of("0123456789.", mapped.size()) == std::string::npos) {
    return address.substr(mapped.size());
  }
  return address;
}

namespace {

// Forgets the addresses whose lines are older than the bounds' period.
void forgetold(reportlimiter& limiter, const reportbounds& bounds,
               clocktime now) {
  for (auto it = limiter.lastbyaddress.begin(); it != limiter.lastbyaddress.end();) {
    it = now - it->second >= bounds.peraddress ? limiter.lastbyaddress.erase(it)
                                                : std::next(it);
  }
}

}  // namespace

bool mayreport(reportlimiter& limiter, const reportbounds& bounds,
               const std::string& address, clocktime now,
               std::size_t& leftout) {
  if (now - limiter.second >= std::chrono::seconds(1)) {
    limiter.second = now;
    limiter.insecond = 0;
  }
  const auto last = limiter.lastbyaddress.find(address);
  const bool addressquiet =
      last == limiter.lastbyaddress.end() || now - last->second >= bounds.peraddress;
  // A refusal leaves the address's time alone, so a peer that keeps asking can still be written
  // about once its period ends.
  if (!addressquiet || limiter.insecond >= bounds.persecond) {
    ++limiter.leftout;
    return false;
  }
  ++limiter.insecond;
  // Sweeping walks the whole map, so it waits until 300 addresses are held, at 5 a second and 60
  // seconds. It may erase the entry `last` points to, so the address is looked up afresh below.
  if (limiter.lastbyaddress.size() >= bounds.persecond * bounds.peraddress.count()) {
    forgetold(limiter, bounds, now);
  }
  limiter.lastbyaddress[address] = now;
  leftout = limiter.leftout;
  limiter.leftout = 0;
  return true;
}
