#include "service/connections.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A connection accepted at `accepted` from `address`; `lastmessage` < 0
// when it has sent no complete message; `unfinished` bytes sent since,
// after a 100-byte handshake.
struct row {
  int fd;
  std::string address;
  std::int64_t accepted;  // milliseconds on the clock
  std::int64_t lastmessage;
  std::uint64_t unfinished;
};

clocktime at(std::int64_t ms) { return clocktime(milliseconds(ms)); }

// Descriptors must differ within a case, since a later row with the same one replaces the earlier.
connections tableof(const std::vector<row>& rows) {
  connections table;
  for (const row& r : rows) {
    connection c;
    c.socket = static_cast<ino_t>(1000 + r.fd);
    c.address = r.address;
    c.accepted = at(r.accepted);
    c.bytesread = 100;  // the handshake
    // This must fall between the two additions: a complete message starts the unfinished count
    // again, so the handshake goes before it and the unfinished bytes after. With 30 unfinished,
    // the row ends at 130 read and 30 unfinished. Without a message the 100 handshake bytes stay
    // in the count.
    if (r.lastmessage >= 0) notemessage(c, at(r.lastmessage));
    c.bytesread += r.unfinished;
    // Nothing is left waiting in the kernel.
    c.bytesreceived = c.bytesread;
    table[r.fd] = c;
  }
  return table;
}

// The service's own limits but for fewer connections held and a lower
// bound on unfinished messages together, so that the tables stay short.
connectionlimits smalllimits() {
  connectionlimits limits;
  limits.most = 4;
  limits.inall = 100 << 10;
  return limits;
}
// Large enough that the earliest time in the cases, now - 90'000, stays positive; a message time
// below zero would be read as no message.
const std::int64_t now = 100'000;

// Limits are tried on both sides: silent for 10'000 ms is kept, 10'001 is dropped. Where six are
// held against a limit of four, two go: descriptors 3 and 4, though 5 is older than both, because
// their address holds more. In the last case 40 + 30 + 20 + 20 KiB is over the 100 KiB bound, and
// dropping the 40 alone leaves 70.
TEST(Connections, DroppedByTheRules) {
  const std::string a = "10.0.0.1", b = "10.0.0.2", c = "10.0.0.3";
  const struct {
    const char* what;
    std::vector<row> rows;
    std::vector<int> dropped;
    // Not compared when nothing is dropped; the cases with an empty list name one only to fill the
    // field.
    droprule rule;  // of every one dropped
  } cases[] = {
      {"fresh and asking connections are kept",
       {{1, a, now - 50, -1, 0}, {2, a, now - 60'000, now - 50'000, 0},
        {3, b, now - 9'000, -1, 4096}},
       {}, droprule::idle},
      {"an unfinished message over the bound, whether it has asked or not",
       {{1, a, now - 50, -1, (64 << 10) + 1}, {2, a, now - 50, now - 10, 65 << 10},
        {3, b, now - 50, now - 10, 64 << 10}},
       {1, 2}, droprule::unfinished},
      {"no complete message within the grace time",
       {{1, a, now - 10'001, -1, 0}, {2, a, now - 10'000, -1, 0},
        {3, b, now - 90'000, now - 89'000, 0}},
       {1}, droprule::idle},
      {"past the most held, those that sent only a handshake go first, "
       "from the address holding the most, oldest first",
       {{1, a, now - 900, now - 5, 0}, {3, b, now - 300, -1, 0}, {4, b, now - 200, -1, 0},
        {7, b, now - 150, -1, 0}, {5, c, now - 400, -1, 0}, {6, c, now - 500, -1, 4096}},
       {3, 4}, droprule::mostheld},
      {"then those that have sent more but no whole message, oldest first",
       {{1, a, now - 900, now - 5, 0}, {2, b, now - 100, -1, 4096},
        {3, b, now - 200, -1, 4096}, {4, c, now - 900, now - 800, 0}, {5, c, now - 10, -1, 0},
        {6, a, now - 900, now - 700, 0}},
       {5, 3}, droprule::mostheld},
      {"connections accepted within the settle time are neither dropped nor counted",
       {{1, a, now - 900, -1, 0}, {2, a, now - 800, -1, 0}, {3, b, now - 700, -1, 0},
        {4, b, now - 600, now - 5, 0}, {5, a, now - 9, -1, 0}, {6, a, now - 1, -1, 0},
        {7, a, now, -1, 0}},
       {}, droprule::idle},
      {"past the most held without them, the older go, even from an address "
       "that holds only settling connections besides",
       {{1, a, now - 900, -1, 0}, {2, a, now - 800, -1, 0}, {3, b, now - 700, -1, 0},
        {4, b, now - 600, now - 5, 0}, {8, c, now - 500, -1, 0}, {5, c, now - 9, -1, 0},
        {6, c, now - 1, -1, 0}, {7, c, now, -1, 0}},
       {1}, droprule::mostheld},
      {"settling connections still count for the unfinished bytes in all",
       {{1, a, now - 1, -1, 60 << 10}, {2, b, now - 2, -1, 50 << 10}},
       {1}, droprule::allunfinished},
      {"then, from the address holding the most, the one idle longest",
       {{1, a, now - 900, now - 800, 0}, {2, b, now - 900, now - 100, 0},
        {3, b, now - 900, now - 200, 0}, {4, b, now - 900, now - 300, 0},
        {5, b, now - 900, now - 5, 0}, {6, c, now - 900, now - 700, 0}},
       {4, 3}, droprule::mostheld},
      {"unfinished messages together over their bound: the largest go first",
       {{1, a, now - 50, -1, 40 << 10}, {2, b, now - 50, -1, 30 << 10},
        {3, c, now - 50, now - 10, 20 << 10}, {4, c, now - 50, -1, 20 << 10}},
       {1}, droprule::allunfinished},
  };
  for (const auto& t : cases) {
    std::vector<int> dropped;
    for (const dropping& d : connectionstodrop(tableof(t.rows), at(now), smalllimits())) {
      dropped.push_back(d.fd);
      EXPECT_EQ(d.rule, t.rule) << t.what << ": descriptor " << d.fd;
    }
    std::vector<int> expected = t.dropped;
    // Some lists above are in the order the connections are chosen, such as {4, 3}. Both sides are
    // sorted, so only which ones go is checked, not their order.
    std::sort(dropped.begin(), dropped.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(dropped, expected) << t.what;
  }
}

TEST(Connections, WatchingConnectionsAreHeldBesideTheMostHeld) {
  // Six connections that have asked, four of them watching, under a most
  // of four: only the other two count, and none is dropped; with three
  // more not watching, one goes: of the address holding the most of those
  // not watching, the one idle longest.
  const std::string a = "10.0.0.1", b = "10.0.0.2";
  std::vector<row> rows;
  for (int fd = 1; fd <= 6; ++fd) {
    rows.push_back({fd, fd % 2 ? a : b, now - 900, now - 900 + fd, 0});
  }
  connections table = tableof(rows);
  for (const int fd : {1, 2, 3, 4}) table[fd].watching = true;
  EXPECT_TRUE(connectionstodrop(table, at(now), smalllimits()).empty());
  for (int fd = 7; fd <= 9; ++fd) {
    table[fd] = tableof({{fd, b, now - 900, now - 800 + fd, 0}}).at(fd);
  }
  const std::vector<dropping> drops = connectionstodrop(table, at(now), smalllimits());
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0].fd, 6);
  EXPECT_EQ(drops[0].rule, droprule::mostheld);
  // A watching connection's unfinished message is bounded as any other's.
  table[1].bytesread += 65 << 10;
  table[1].bytesreceived = table[1].bytesread;
  bool unfinisheddropped = false;
  for (const dropping& d : connectionstodrop(table, at(now), smalllimits())) {
    if (d.fd == 1) unfinisheddropped = d.rule == droprule::unfinished;
  }
  EXPECT_TRUE(unfinisheddropped);
}

TEST(Connections, AWatchersAnswersToHeartbeatsCountForNoBound) {
  // The bytes a watching connection sent since its latest message count
  // for the bounds only past heartbeatanswerbytes.
  EXPECT_EQ(heartbeatanswerbytes, 256u);
  const struct {
    bool watching;
    std::uint64_t sent;
    std::uint64_t counted;
  } cases[] = {
      {true, 0, 0}, {true, 256, 0}, {true, 257, 1}, {true, 5'040, 4'784},
      {false, 256, 256}, {false, 1, 1},
  };
  for (const auto& c : cases) {
    connection held = tableof({{1, "10.0.0.1", now - 900, now - 800, c.sent}}).at(1);
    held.watching = c.watching;
    EXPECT_EQ(countedunfinished(held), c.counted)
        << (c.watching ? "watching, " : "not watching, ") << c.sent << " bytes";
  }
  // A thousand watchers from many addresses (just settling, so that none
  // is dropped for the most held), 300 bytes each since their
  // watch (about three minutes of answers to PINGs, the 44 past the
  // allowance counted) stay within the service's own bounds; the same
  // bytes from connections that are not watching add up past the bound on
  // unfinished messages together (300,000 bytes over 262,144).
  std::vector<row> rows;
  for (int fd = 0; fd < 1000; ++fd) {
    rows.push_back({fd, "10.0.1." + std::to_string(fd % 200), now - 2, now - 1, 300});
  }
  connections table = tableof(rows);
  const connectionlimits limits;
  ASSERT_EQ(limits.inall, 262'144u);
  std::size_t allunfinished = 0;
  for (const dropping& d : connectionstodrop(table, at(now), limits)) {
    if (d.rule == droprule::allunfinished) ++allunfinished;
  }
  EXPECT_GT(allunfinished, 0u);
  for (auto& [fd, c] : table) c.watching = true;
  EXPECT_TRUE(connectionstodrop(table, at(now), limits).empty());
}

TEST(Connections, UnfinishedBytesStartAgainAtEveryCompleteMessage) {
  connection c;
  c.bytesread = 5000;
  EXPECT_EQ(unfinishedbytes(c), 5000u);  // the handshake and a first request under way
  notemessage(c, at(7));
  EXPECT_TRUE(c.requested);
  EXPECT_EQ(c.lastmessage, at(7));
  EXPECT_EQ(unfinishedbytes(c), 0u);
  c.bytesread += 300;
  EXPECT_EQ(unfinishedbytes(c), 300u);
}

// The subtraction stops at zero: 300 received with 11 waiting gives 289, but 64 with 75 waiting
// gives 0.
TEST(Connections, BytesTakenNeverWrapBelowZero) {
  // A fresh connection whose request came with its first segments: the
  // kernel has counted none of it as received, yet it waits to be read.
  // A wrapped count would drop a valid requester as an endless request.
  const struct {
    std::uint64_t received, waiting, taken;
  } cases[] = {
      {0, 0, 0}, {300, 0, 300}, {300, 300, 0}, {300, 11, 289}, {0, 11, 0}, {64, 75, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bytestaken(c.received, c.waiting), c.taken)
        << c.received << " received, " << c.waiting << " waiting";
  }
  // Carries the zero through to the rules: wrapped, 0 - 11 would be 2^64 - 11 bytes, over the
  // bound on an unfinished message.
  connection fresh;
  fresh.bytesread = bytestaken(0, 11);
  EXPECT_EQ(unfinishedbytes(fresh), 0u);
  EXPECT_TRUE(connectionstodrop({{7, fresh}}, at(0), connectionlimits{}).empty());
}

// The fresh time excludes its own end: 999 ms after the accept a request may still come, at 1'000
// no longer. A complete message ends the waiting early, even 5 ms after the accept, until further
// bytes arrive.
TEST(Connections, RequestMayBeComingWhileAConnectionIsFreshOrMidMessage) {
  const std::string a = "10.0.0.1";
  const milliseconds fresh{1'000};
  const struct {
    const char* what;
    std::vector<row> rows;
    bool coming;
  } cases[] = {
      {"no connection", {}, false},
      {"just accepted, nothing sent but the handshake", {{1, a, now - 10, -1, 0}}, true},
      {"accepted within the fresh time", {{1, a, now - 999, -1, 0}}, true},
      {"silent past the fresh time", {{1, a, now - 1'000, -1, 0}}, false},
      {"asked, and idle since", {{1, a, now - 5, now - 2, 0}}, false},
      {"asked, and another message begun", {{1, a, now - 60'000, now - 50'000, 30}}, true},
      {"one idle, one fresh", {{1, a, now - 60'000, now - 50'000, 0}, {2, a, now - 1, -1, 0}},
       true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(requestmaybecoming(tableof(c.rows), at(now), fresh), c.coming) << c.what;
  }
}

}  // namespace
