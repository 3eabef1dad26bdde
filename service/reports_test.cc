/*
 * Checks the line format, the shown address and the limiter, with made-up device numbers and
 * times, so that the results do not hang on the real standard error or clock. Two of the limiter's
 * tests go through runsteps, which feeds one fresh limiter a list of timed requests in order, so a
 * step's result rests on those before it. The flood test calls mayreport itself, to look into the
 * map after each call.
 */
#include "service/reports.h"

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using clocktime = std::chrono::steady_clock::time_point;

TEST(Reports, JournalPrefixOnlyOnTheJournalsOwnStream) {
  const struct {
    const char* journalstream;
    bool journal;
  } cases[] = {
      {"8:1234", true},   {nullptr, false},    {"", false},        {"8:1235", false},
      {"9:1234", false},  {"8:1234x", false},  {"8", false},       {"8:1234:1", false},
  };
  for (const auto& c : cases) {
    // "8:1234x" and "8:1234:1" hold the right two numbers and fail only on what follows them.
    EXPECT_EQ(streamisjournal(c.journalstream, 8, 1234), c.journal)
        << (c.journalstream ? c.journalstream : "(unset)");
  }
  EXPECT_EQ(reportline(priority::warning, "refused", true), "<4>refused\n");
  EXPECT_EQ(reportline(priority::err, "bind", true), "<3>bind\n");
  EXPECT_EQ(reportline(priority::warning, "refused", false), "refused\n");
}

TEST(Reports, IPv4PeersOfADualStackSocketShownAsIPv4) {
  const struct {
    const char* address;
    const char* shown;
  } cases[] = {
      {"::ffff:192.0.2.7", "192.0.2.7"}, {"192.0.2.7", "192.0.2.7"},
      {"::1", "::1"},                    {"2001:db8::ffff:1", "2001:db8::ffff:1"},
      {"::ffff:", "::ffff:"},            {"::ffff:abcd:1", "::ffff:abcd:1"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(shownaddress(c.address), c.shown) << c.address;
}

// Each step: an address asking at a time, whether its line is written, and
// the left-out count said before it.
struct step {
  int atms;
  const char* address;
  bool written;
  std::size_t leftoutbefore;
};

void runsteps(const reportbounds& bounds, const std::vector<step>& steps) {
  reportlimiter limiter;
  const clocktime start{seconds(1000)};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const step& s = steps[i];
    // No step expects 99, so a written line that left the count unset would show.
    std::size_t leftout = 99;
    const bool written =
        mayreport(limiter, bounds, s.address, start + milliseconds(s.atms), leftout);
    EXPECT_EQ(written, s.written) << "step " << i;
    if (written) {
      // A refusal does not set the count, so the 0 in such a step is not compared.
      EXPECT_EQ(leftout, s.leftoutbefore) << "step " << i;
    }
  }
}

// The period runs from the line written at 0 ms, not from the refusals at 10 and 59,999 ms, which
// are the 2 said at 60,000 ms.
TEST(Reports, OneLinePerAddressPerPeriod) {
  runsteps(refusalreports, {
                               {0, "10.0.0.1", true, 0},
                               {10, "10.0.0.1", false, 0},
                               {59'999, "10.0.0.1", false, 0},
                               {60'000, "10.0.0.1", true, 2},
                               {60'001, "10.0.0.2", true, 0},
                               {61'000, "10.0.0.2", false, 0},
                           });
}

TEST(Reports, FewLinesPerSecondInAll) {
  // Eight addresses within a millisecond each: five written, three left
  // out, said before the first line of the next second.
  runsteps(refusalreports, {
                               {0, "a", true, 0},
                               {1, "b", true, 0},
                               {2, "c", true, 0},
                               {3, "d", true, 0},
                               {4, "e", true, 0},
                               {5, "f", false, 0},
                               {6, "g", false, 0},
                               {7, "h", false, 0},
                               {1000, "i", true, 3},
                           });
}

TEST(Reports, AddressesHeldStayBoundedUnderAFloodOfAddresses) {
  reportlimiter limiter;
  const reportbounds bounds{seconds(60), 5};
  std::size_t leftout = 0, written = 0;
  // A new address every millisecond for ten minutes.
  for (int ms = 0; ms < 600'000; ++ms) {
    written += mayreport(limiter, bounds, std::to_string(ms),
                         clocktime{milliseconds(ms)}, leftout);
    // At 60,000 ms the map holds 300 addresses; the sweep drops the one written at 0 ms, exactly
    // 60 seconds old, before the new one goes in.
    ASSERT_LE(limiter.lastbyaddress.size(), 5u * 60u) << "at " << ms << " ms";
  }
  // The first five addresses of each second are written, over 600 seconds: 3000 lines.
  EXPECT_EQ(written, 5u * 600u);
}

}  // namespace
