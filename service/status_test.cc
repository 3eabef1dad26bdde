/*
 * Checks the wording of the status line and drop lines, and how often they may go out. Monotonic
 * times are passed in as plain values, so minutes of traffic run without any waiting. Texts are
 * compared whole where they can be predicted, and in parts where the current time is in the line.
 * The drop tests feed notedrop and droplinesdue on one set of reports and follow the counts from
 * one to the other.
 */
#include "service/status.h"

#include <cstdlib>
#include <ctime>
#include <iterator>
#include <set>

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// An empty `disk` leaves the outcome's disk unset, as when a lookup stops before reaching one. For
// `found` a default reason is used, so those cases depend on its step being `found`.
lookupoutcome stoppedat(lookupstep step, const std::string& disk = "sdb",
                        const std::string& bytes = "") {
  lookupoutcome outcome;
  outcome.why = step == lookupstep::found ? reason{} : because(step, 0);
  if (!disk.empty()) outcome.disk.disk = succeeded(disk);
  outcome.bytes = bytes;
  return outcome;
}

// Whole texts are compared, so the serial's characters appearing anywhere in the result would fail
// the case that has them.
TEST(Status, WhatTheLastRequestFoundNeverTheSerial) {
  const struct {
    lookupoutcome outcome;
    const char* found;
  } cases[] = {
      {stoppedat(lookupstep::mounttable, ""), "mount table unreadable"},
      {stoppedat(lookupstep::taggedentry, ""), "no tagged stick"},
      {stoppedat(lookupstep::disk, ""), "no disk behind the tagged mount"},
      {stoppedat(lookupstep::devicelink), "no USB device above sdb"},
      {stoppedat(lookupstep::serialpath), "no USB device above sdb"},
      {stoppedat(lookupstep::serialopen), "serial of sdb unreadable"},
      {stoppedat(lookupstep::serialread), "serial of sdb unreadable"},
      {stoppedat(lookupstep::found, "sdb", "0A1B 2C3D\n"), "serial read from sdb"},
      {stoppedat(lookupstep::found, "sdb", ""), "empty serial on sdb"},
  };
  for (const auto& c : cases) EXPECT_EQ(lookupfound(c.outcome), c.found);
}

TEST(Status, LineSaysWhatWasFoundWhenAndTheCounts) {
  servicestatus status;
  EXPECT_EQ(statustext(status), "no request yet; 0 answered; 0 connections held; 0 dropped");
  status.lastfound = "serial read from sdb";
  status.lastat = std::chrono::system_clock::now();
  status.answered = 1;
  status.held = 1;
  // The clock text varies from run to run, so the 13 characters before it and the part from the
  // colon on are checked apart.
  EXPECT_EQ(statustext(status).substr(0, 13), "last request ");
  const std::string line = statustext(status);
  EXPECT_NE(line.find(": serial read from sdb; 1 answered; 1 connection held; 0 dropped"),
            std::string::npos)
      << line;
  status.refused = 3;
  status.dropped[static_cast<std::size_t>(droprule::idle)] = 2;
  status.dropped[static_cast<std::size_t>(droprule::mostheld)] = 5;
  const std::string busy = statustext(status);
  EXPECT_NE(busy.find("; 1 answered, 3 refused; 1 connection held; 7 dropped "
                      "(2 no request within the grace time, 5 past the most "
                      "connections held)"),
            std::string::npos)
      << busy;
}

TEST(Status, EveryDropRuleIsNamedWithItsCount) {
  const struct {
    droprule rule;
    const char* name;
  } rules[] = {
      {droprule::unfinished, "unfinished request over its bound"},
      {droprule::idle, "no request within the grace time"},
      {droprule::mostheld, "past the most connections held"},
      {droprule::allunfinished, "all unfinished requests over their bound"},
  };
  // A rule added to the count but not to this table stops the test here.
  ASSERT_EQ(std::size(rules), droprulecount);
  // Each rule alone, then all of them at once (counts 1, 2, 3, 4 in the
  // rules' order).
  for (const auto& r : rules) {
    servicestatus status;
    status.dropped[static_cast<std::size_t>(r.rule)] = 3;
    EXPECT_EQ(statustext(status), std::string("no request yet; 0 answered; 0 connections held; "
                                              "3 dropped (3 ") + r.name + ")");
  }
  servicestatus status;
  std::string expected = "no request yet; 0 answered; 0 connections held; 10 dropped";
  const char* sep = " (";
  for (std::size_t i = 0; i < std::size(rules); ++i) {
    status.dropped[static_cast<std::size_t>(rules[i].rule)] = i + 1;
    expected += sep + std::to_string(i + 1) + " " + rules[i].name;
    sep = ", ";
  }
  // statustext goes by the enum's values, so the table has to list the rules in that order.
  EXPECT_EQ(statustext(status), expected + ")");
}

TEST(Status, ConnectionsHeldAreCountedInOneOrMany) {
  const struct {
    std::size_t held;
    const char* words;
  } cases[] = {
      {0, "; 0 connections held;"},
      {1, "; 1 connection held;"},
      {2, "; 2 connections held;"},
      {1024, "; 1024 connections held;"},
  };
  for (const auto& c : cases) {
    servicestatus status;
    status.held = c.held;
    EXPECT_NE(statustext(status).find(c.words), std::string::npos) << statustext(status);
  }
}

TEST(Status, ToldAtMostOnceASecondAndOnlyWhenChanged) {
  statusnotice notice;
  servicestatus status;
  // A new notice has time zero, and statusdue measures from it, so the start lies well past zero
  // for the first line to be due.
  const clocktime start{seconds(100)};
  EXPECT_TRUE(statusdue(notice, status, start));
  status.answered = 1;
  // Refused 1 ms short of the second, and nothing is recorded, so the same change is still due at
  // 1000 ms.
  EXPECT_FALSE(statusdue(notice, status, start + milliseconds(999)));
  EXPECT_TRUE(statusdue(notice, status, start + milliseconds(1000)));
  EXPECT_FALSE(statusdue(notice, status, start + seconds(5)));  // unchanged
  status.held = 4;
  EXPECT_TRUE(statusdue(notice, status, start + seconds(6)));
}

TEST(Status, DropLinesSummedPerAddressAndRuleAndBounded) {
  dropreports reports;
  const walltime wall = std::chrono::system_clock::now();
  const clocktime start{seconds(100)};
  // Two minutes of a flood: 20,000 addresses each dropping connections by
  // two rules, 200 drops every 10 ms.
  std::size_t lines = 0, dropped = 0, written = 0;
  std::set<std::string> seen;
  for (int ms = 0; ms < 120'000; ms += 10) {
    for (int i = 0; i < 200; ++i) {
      // Each 10 ms step moves the window of 200 addresses on by 70, so neighbouring steps overlap
      // and sums build up. The number is split into two bytes: 19999 becomes 10.0.78.31.
      const int n = (ms * 7 + i) % 20000;
      notedrop(reports, "10.0." + std::to_string(n / 256) + "." + std::to_string(n % 256),
               i % 2 ? droprule::idle : droprule::mostheld, start + milliseconds(ms));
      ++dropped;
    }
    ASSERT_LE(reports.pending.size(), mostpendingdrops);
    const auto due = droplinesdue(reports, start + milliseconds(ms), wall);
    // Five lines for listed pairs and one for the connections left out.
    ASSERT_LE(due.size(), 5u + 1u) << "at " << ms << " ms";
    lines += due.size();
    for (const std::string& line : due) {
      std::size_t count = 0;
      ASSERT_TRUE(sscanf(line.c_str(), "dropped %zu", &count) == 1 ||
                  sscanf(line.c_str(), "left out the lines on %zu", &count) == 1)
          << line;
      written += count;
    }
  }
  // One writing a second over 120 s, at six lines each, gives 720 at most.
  EXPECT_LE(lines, 6u * 120u);
  // Every drop is in a line written or still waiting for one.
  std::size_t waiting = reports.unlisted.count;
  for (const auto& [key, pending] : reports.pending) waiting += pending.count;
  EXPECT_EQ(written + waiting, dropped);
}

TEST(Status, OneAddressWritesOneLineAMinuteWithItsCountAndSinceWhen) {
  // clocktext goes by the local zone, so it is fixed here for the expected hours to hold.
  setenv("TZ", "UTC", 1);
  tzset();
  dropreports reports;
  const clocktime start{seconds(100)};
  // The wall clock reads 2027-01-15 08:00:00 UTC at `start` + 30 s.
  const walltime wall = std::chrono::system_clock::from_time_t(1'800'000'000);
  for (int i = 0; i < 3; ++i) notedrop(reports, "192.0.2.7", droprule::idle, start);
  const auto first = droplinesdue(reports, start + seconds(30), wall);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0],
            "dropped 3 connections from 192.0.2.7 since 2027-01-15 07:59:30: "
            "no request within the grace time");
  // The IPv4-mapped form has to be summed with the plain one, under the plain address.
  notedrop(reports, "::ffff:192.0.2.7", droprule::idle, start + seconds(40));
  // 30 s after the first line the limiter still holds this one back, and the drop stays counted.
  EXPECT_TRUE(droplinesdue(reports, start + seconds(60), wall).empty());
  notedrop(reports, "::ffff:192.0.2.7", droprule::idle, start + seconds(70));
  const auto later = droplinesdue(reports, start + seconds(90), wall + seconds(60));
  ASSERT_EQ(later.size(), 1u);
  // Both drops are in, dated from the earlier: 50 s before a wall clock of 08:01:00 is 08:00:10.
  EXPECT_EQ(later[0],
            "dropped 2 connections from 192.0.2.7 since 2027-01-15 08:00:10: "
            "no request within the grace time");
}

}  // namespace

namespace {

// A fresh status shows no time, so the whole line can be compared.
TEST(Status, AClosedPortsReasonComesFirst) {
  servicestatus status;
  EXPECT_EQ(statuswithclosedport("the sealed key does not open on this host (TPM2)",
                                 statustext(status)),
            "port 7903 closed: the sealed key does not open on this host (TPM2); "
            "no request yet; 0 answered; 0 connections held; 0 dropped");
}

}  // namespace
