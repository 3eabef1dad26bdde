#include "service/requesters.h"

#include <iterator>
#include <string>

#include "sealing/allowedkeys.h"
#include "service/reports.h"

namespace {

// "a minute", "a second", or "every N seconds" for a report bound's span.
std::string spantext(std::chrono::seconds span) {
  if (span == std::chrono::seconds(60)) return "a minute";
  if (span == std::chrono::seconds(1)) return "a second";
  return "every " + std::to_string(span.count()) + " seconds";
}

// "five" for 5: the refusal line's bound, as the journal reads it.
std::string counttext(std::size_t count) {
  static const char* const words[] = {"no", "one", "two", "three", "four", "five",
                                      "six", "seven", "eight", "nine", "ten"};
  return count < std::size(words) ? words[count] : std::to_string(count);
}

}  // namespace

bool identityallowed(const allowedrequesters& allowed, const std::string& identity) {
  return !allowed.restricted || allowed.keys.count(identity) > 0;
}

bool requesterallowed(const allowedrequesters& allowed, const CryptoPP::RSAFunction& key) {
  return identityallowed(allowed, keyidentity(key));
}

bool admitted(admission& gate, const CryptoPP::RSAFunction& key, const std::string& address,
              clocktime now) {
  if (requesterallowed(gate.allowed, key)) return true;
  std::size_t leftout = 0;
  if (mayreport(gate.refusals, refusalreports, address, now, leftout)) {
    if (leftout > 0) {
      report(priority::notice, "left out " + std::to_string(leftout) +
                                   " lines on refused requesters (at most one per address " +
                                   spantext(refusalreports.peraddress) + ", " +
                                   counttext(refusalreports.persecond) + " a second)");
    }
    report(priority::warning, "refused requester " + keyfingerprint(key) + " from " +
                                  (address.empty() ? "an unknown address" : shownaddress(address)) +
                                  ": its key is not among the allowed requesters in " +
                                  gate.allowed.folder);
  }
  return false;
}
