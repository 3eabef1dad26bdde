#include "service/governing.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

clocktime at(std::int64_t ms) { return clocktime(milliseconds(ms)); }

// The system as a script sets it: what each descriptor holds, what came
// on it, and what the pass read and dropped.
struct scriptedsystem final : connectionsystem {
  std::map<int, std::string> addresses;  // by descriptor, of the sockets held
  std::map<int, tcpcounts> heldcounts;
  std::vector<int> newtraffic;  // since the last pass
  std::vector<int> reads;     // of this pass
  std::vector<std::pair<int, ino_t>> drops;
  int releases = 0;

  ino_t inode(int fd) override { return addresses.count(fd) ? 1000 + fd : 0; }
  std::string address(int fd) override { return addresses.count(fd) ? addresses[fd] : ""; }
  std::optional<tcpcounts> counts(int fd) override {
    reads.push_back(fd);
    if (!addresses.count(fd)) return std::nullopt;
    return heldcounts[fd];
  }
  void watch(int) override {}
  std::vector<int> traffic() override { return std::exchange(newtraffic, {}); }
  void drop(int fd, ino_t judged) override { drops.emplace_back(fd, judged); }
  void releasememory() override { ++releases; }
};

// One pass of a script: at `at`, what the monitor tells, which connections
// had traffic, the counts of those that changed (libzmq reads what waits
// without traffic of its own) and which sent a whole message; then which
// were read and which dropped.
struct step {
  std::int64_t at;
  std::vector<connectionevent> events;
  std::vector<int> traffic;
  std::map<int, tcpcounts> counts;
  std::vector<int> heard;
  std::vector<int> read;
  std::vector<int> dropped;
};

void runscript(const std::vector<step>& script, scriptedsystem& system, governing& g) {
  connectionsystem& calls = system;
  for (const step& s : script) {
    SCOPED_TRACE(::testing::Message() << "pass at " << s.at << " ms");
    for (const auto& [fd, counts] : s.counts) system.heldcounts[fd] = counts;
    system.newtraffic = s.traffic;
    g.heard = s.heard;
    system.reads.clear();
    system.drops.clear();
    governstep(g, s.events, at(s.at), calls);
    std::vector<int> read = system.reads;
    std::sort(read.begin(), read.end());
    EXPECT_EQ(read, s.read);
    std::vector<int> dropped;
    for (const auto& [fd, judged] : system.drops) {
      dropped.push_back(fd);
      EXPECT_EQ(judged, static_cast<ino_t>(1000 + fd)) << "the socket judged, fd " << fd;
    }
    std::sort(dropped.begin(), dropped.end());
    EXPECT_EQ(dropped, s.dropped);
  }
}

TEST(GoverningPass, OnlyConnectionsWithSomethingNewAreReadAndTheRulesDropTheRest) {
  scriptedsystem system;
  system.addresses = {{5, "10.0.0.1"}, {6, "10.0.0.2"}, {7, "10.0.0.3"}, {8, "10.0.0.4"}};
  for (const auto& [fd, address] : system.addresses) system.heldcounts[fd] = {40, 0};
  const std::vector<step> script = {
      {0, {{true, 5}, {true, 6}, {true, 7}}, {}, {}, {}, {5, 6, 7}, {}},  // just accepted
      {10, {}, {5}, {{5, {2000, 0}}}, {5}, {5}, {}},  // a request from 5
      {20, {}, {}, {}, {}, {}, {}},                   // held and idle: nothing read
      {30, {}, {6}, {{6, {(64 << 10) + 1, 0}}}, {}, {6}, {6}},  // an endless request
      {40, {{true, 8}}, {7}, {{7, {1000, 960}}}, {}, {7, 8}, {}},  // 960 bytes unread
      {50, {}, {}, {{7, {1000, 0}}}, {}, {7}, {}},  // so 7 is read again, and read out
      {60, {}, {}, {}, {}, {}, {}},
      {10'001, {}, {}, {}, {}, {}, {7}},  // 7 sent no whole message within the grace time
      {10'041, {}, {}, {}, {}, {}, {8}},  // nor 8; 5 has asked and stays
      {10'050, {{false, 5}}, {}, {}, {}, {}, {}},
  };
  governing g;
  runscript(script, system, g);
  EXPECT_TRUE(g.table.empty());
}

TEST(GoverningPass, AConnectionWhoseDescriptorHoldsNoSocketIsForgotten) {
  scriptedsystem system;
  system.addresses = {{5, "10.0.0.1"}};
  governing g;
  // Accepted and closed again before the pass looked: nothing to hold.
  runscript({{0, {{true, 9}}, {}, {}, {}, {}, {}}}, system, g);
  EXPECT_TRUE(g.table.empty());
  runscript({{10, {{true, 5}}, {}, {}, {}, {5}, {}}}, system, g);
  ASSERT_EQ(g.table.count(5), 1u);
  system.addresses.clear();  // closed, its close not yet told
  runscript({{20, {}, {5}, {}, {}, {5}, {}}}, system, g);
  EXPECT_TRUE(g.table.empty());
}

TEST(GoverningPass, ConnectionsOfBothSocketsAreGovernedTogether) {
  scriptedsystem system;
  system.addresses = {{5, "10.0.0.1"}, {6, "10.0.0.2"}};
  system.heldcounts = {{5, {600, 0}}, {6, {600, 0}}};
  governing g;
  g.limits.most = 1;
  g.limits.settle = milliseconds(0);
  // 6 came to the CURVE socket (1): 600 bytes are its handshake alone,
  // while 5's on the plain socket (0) are more than a handshake, so 6 goes
  // first past the most held.
  runscript({{0, {{true, 5, handshakebytes, 0}, {true, 6, curvehandshakebytes, 1}}, {}, {},
              {}, {5, 6}, {6}}},
            system, g);
  ASSERT_EQ(g.table.count(5), 1u);
  EXPECT_EQ(droptierof(g.table[5]), droptier::unfinished);
  // Descriptor 6 closed on the CURVE socket and taken at once by a new
  // connection on the plain one: the plain socket's events are taken
  // first, and the close of the old connection leaves the new one held.
  g.limits.most = 2;
  runscript({{20, {{true, 6, handshakebytes, 0}, {false, 6, curvehandshakebytes, 1}}, {},
              {}, {}, {6}, {}}},
            system, g);
  ASSERT_EQ(g.table.count(6), 1u);
  EXPECT_EQ(g.table[6].from, 0u);
  runscript({{30, {{false, 6, handshakebytes, 0}}, {}, {}, {}, {}, {}}}, system, g);
  EXPECT_EQ(g.table.count(6), 0u);
}

TEST(GoverningPass, AWatchingConnectionThatLeavesTheTableIsToldGone) {
  // 5 closes, 6's descriptor holds no socket any more, 7 sends a request
  // that never ends and is dropped, 8's descriptor is taken by a new
  // connection on the other socket before its close is told: each was
  // watching, each is told gone once, and the count of those watching
  // comes back to the one still held (9).
  scriptedsystem system;
  system.addresses = {{5, "10.0.0.1"}, {6, "10.0.0.1"}, {7, "10.0.0.2"},
                      {8, "10.0.0.3"}, {9, "10.0.0.4"}};
  for (const auto& [fd, address] : system.addresses) system.heldcounts[fd] = {40, 0};
  governing g;
  runscript({{0, {{true, 5}, {true, 6}, {true, 7}, {true, 8}, {true, 9}}, {}, {}, {},
              {5, 6, 7, 8, 9}, {}}},
            system, g);
  for (auto& [fd, c] : g.table) {
    c.watching = true;
    ++g.watching;
  }
  system.addresses.erase(6);
  // A watcher's first bytes after its message count as answers to
  // heartbeats: the bound on one message is passed past them.
  runscript({{10, {{false, 5}, {true, 8, handshakebytes, 1}}, {6, 7},
              {{7, {(64 << 10) + heartbeatanswerbytes + 1, 0}}}, {}, {6, 7, 8}, {7}}},
            system, g);
  std::vector<std::pair<int, ino_t>> gone = g.gone;
  std::sort(gone.begin(), gone.end());
  EXPECT_EQ(gone, (std::vector<std::pair<int, ino_t>>{{5, 1005}, {6, 1006}, {7, 1007}, {8, 1008}}));
  EXPECT_EQ(g.watching, 1u);
  EXPECT_FALSE(g.table.at(8).watching);  // the new connection
  EXPECT_TRUE(g.table.at(9).watching);
}

TEST(GoverningPass, FreedMemoryGoesBackAfterClosesPauseOrEverySoManyReplies) {
  scriptedsystem system;
  system.addresses = {{5, "10.0.0.1"}, {6, "10.0.0.2"}};
  connectionsystem& calls = system;
  governing g;
  const struct {
    std::int64_t at;
    std::vector<connectionevent> events;
    int releases;  // in all, after the pass
  } passes[] = {
      {10'000, {{true, 5}, {true, 6}}, 0},  // nothing closed yet
      {10'100, {{false, 5}}, 1},            // the first close in a long while
      {10'160, {{false, 6}}, 1},            // closes go on
      {10'349, {}, 1},
      {10'350, {}, 2},  // closes paused, the interval passed
      {10'600, {}, 2},  // nothing closed since
  };
  for (const auto& p : passes) {
    governstep(g, p.events, at(p.at), calls);
    EXPECT_EQ(system.releases, p.releases) << "at " << p.at << " ms";
  }
  g.trims.replies = repliespertrim;
  governstep(g, {}, at(10'610), calls);
  EXPECT_EQ(system.releases, 3);
}

TEST(MemoryTrims, TheOneRuleForHandingMemoryBack) {
  const struct {
    const char* what;
    std::optional<std::int64_t> lastclose;
    std::int64_t lasttrim;
    std::size_t replies;
    std::int64_t now;
    bool due;
  } cases[] = {
      {"nothing closed, few replies", std::nullopt, 0, 10, 5'000, false},
      {"a close, and closes paused since", 1'000, 900, 0, 1'200, true},
      {"a close a moment ago", 1'000, 900, 0, 1'100, false},
      {"closes going on, the interval passed", 1'000, 750, 0, 1'000, true},
      {"every so many replies", std::nullopt, 0, repliespertrim, 10, true},
      {"one reply short", std::nullopt, 0, repliespertrim - 1, 10, false},
  };
  for (const auto& c : cases) {
    memorytrims trims;
    if (c.lastclose) trims.lastclose = at(*c.lastclose);
    trims.lasttrim = at(c.lasttrim);
    trims.replies = c.replies;
    EXPECT_EQ(trimdue(trims, at(c.now)), c.due) << c.what;
    // The first moment it is due, as the trims are now.
    const std::optional<clocktime> next = nexttrim(trims);
    if (c.due) {
      EXPECT_TRUE(next && *next <= at(c.now)) << c.what;
    } else if (next) {
      EXPECT_GT(*next, at(c.now)) << c.what;
      EXPECT_TRUE(trimdue(trims, *next)) << c.what;
    }
  }
}

TEST(GoverningPass, TheNextPassComesOnlyWhenSomethingWaitsForIt) {
  // After each pass, when the next is due; events and traffic wake the
  // loop before it (each step's pass is such a wake).
  scriptedsystem system;
  system.addresses = {{5, "10.0.0.1"}, {6, "10.0.0.2"}};
  system.heldcounts = {{5, {40, 0}}, {6, {40, 0}}};
  governing g;
  const struct {
    const char* what;
    std::int64_t at;
    std::vector<connectionevent> events;
    std::vector<int> traffic;
    std::map<int, tcpcounts> counts;
    std::vector<int> heard;
    std::int64_t next;
  } passes[] = {
      {"nothing held: the longest idle wait", 0, {}, {}, {}, {}, 60'000},
      {"just accepted: counted once it has settled", 100, {{true, 5}}, {}, {}, {}, 110},
      {"settled: dropped once its grace time is up", 110, {}, {}, {}, {}, 10'101},
      {"it asks: nothing waits", 200, {}, {5}, {{5, {2'000, 0}}}, {5}, 60'200},
      {"bytes wait unread: looked at again", 300, {}, {5}, {{5, {3'000, 500}}}, {}, 310},
      {"read out", 310, {}, {}, {{5, {3'000, 0}}}, {}, 60'310},
      {"the first close in a long while: memory goes back at once", 400, {{false, 5}}, {},
       {}, {}, 60'400},
      {"closes go on: once they pause, or at the interval", 500, {{false, 6}}, {}, {}, {},
       650},
      {"given back", 650, {}, {}, {}, {}, 60'650},
  };
  for (const auto& p : passes) {
    for (const auto& [fd, counts] : p.counts) system.heldcounts[fd] = counts;
    system.newtraffic = p.traffic;
    g.heard = p.heard;
    governstep(g, p.events, at(p.at), system);
    EXPECT_EQ(g.nextpass.time_since_epoch(), milliseconds(p.next)) << p.what;
  }
  EXPECT_EQ(system.releases, 2);
  // A drop waits for its line: the next pass writes it, a pace after the
  // last line.
  governstep(g, {{true, 6}}, at(1'000), system);
  g.drops.lastwritten = at(900);
  system.heldcounts[6] = {(64 << 10) + 1, 0};
  system.newtraffic = {6};
  governstep(g, {}, at(1'010), system);
  ASSERT_EQ(g.dropped[static_cast<std::size_t>(droprule::unfinished)], 1u);
  EXPECT_EQ(g.nextpass.time_since_epoch(), milliseconds(1'900));
}

TEST(GoverningPass, TrafficLibzmqTookFirstIsFoundByASweepOfEveryConnection) {
  // Traffic woke the loop but the traffic set names no connection: libzmq
  // read the bytes first.  Every connection is read then, at most once a
  // sweep interval; 6's endless message is found and dropped.
  scriptedsystem system;
  system.addresses = {{5, "10.0.0.1"}, {6, "10.0.0.2"}, {7, "10.0.0.3"}};
  for (const auto& [fd, address] : system.addresses) system.heldcounts[fd] = {40, 0};
  governing g;
  runscript({{0, {{true, 5}, {true, 6}, {true, 7}}, {}, {}, {}, {5, 6, 7}, {}}}, system, g);
  EXPECT_EQ(sweepinterval, milliseconds(1'000));
  g.trafficwoke = true;
  runscript({{5'000, {}, {}, {{6, {(64 << 10) + 1, 0}}}, {}, {5, 6, 7}, {6}}}, system, g);
  g.drops = {};  // its line written
  // Missed again within the interval: the sweep waits for it.
  g.trafficwoke = true;
  runscript({{5'300, {}, {}, {}, {}, {}, {}}}, system, g);
  EXPECT_EQ(g.nextpass.time_since_epoch(), milliseconds(6'000));
  runscript({{6'000, {}, {}, {}, {}, {5, 7}, {}}}, system, g);
  // Traffic the set names is read alone.
  g.trafficwoke = true;
  runscript({{8'000, {}, {7}, {}, {}, {7}, {}}}, system, g);
}

TEST(GoverningPass, AWatcherPastItsAnswersToHeartbeatsIsNotedForItsWatch) {
  scriptedsystem system;
  system.addresses = {{5, "10.0.0.1"}};
  system.heldcounts = {{5, {40, 0}}};
  governing g;
  governstep(g, {{true, 5}}, at(0), system);
  system.heldcounts[5] = {400, 0};
  system.newtraffic = {5};
  g.heard = {5};
  governstep(g, {}, at(100), system);  // its watch
  g.table.at(5).watching = true;
  ++g.watching;
  // Each pass: its time, what TCP has received from 5 by then, whether it
  // had traffic, whether the watcher is noted after it, and when the next
  // pass is due.
  const struct {
    std::int64_t at;
    std::uint64_t received;
    bool traffic;
    bool noted;
    std::int64_t next;
  } passes[] = {
      {5'100, 407, true, false, 65'100},  // a PONG
      {200'100, 400 + heartbeatanswerbytes, true, false, 260'100},
      {205'100, 400 + heartbeatanswerbytes + 7, true, false, 210'100},  // past them
      {210'099, 400 + heartbeatanswerbytes + 7, false, false, 210'100},
      {210'100, 400 + heartbeatanswerbytes + 7, false, true, 270'100},  // a heartbeat on
      // Noted once: seen past them again, it waits another interval.
      {211'000, 400 + heartbeatanswerbytes + 14, true, false, 216'000},
  };
  for (const auto& p : passes) {
    system.heldcounts[5] = {p.received, 0};
    system.newtraffic = p.traffic ? std::vector<int>{5} : std::vector<int>{};
    g.pastheartbeats.clear();  // the watchers take them at once
    governstep(g, {}, at(p.at), system);
    using noted = std::vector<std::pair<int, ino_t>>;
    const noted expected = p.noted ? noted{{5, 1005}} : noted{};
    EXPECT_EQ(g.pastheartbeats, expected) << "at " << p.at;
    EXPECT_EQ(g.table.count(5), 1u) << "never dropped for them, at " << p.at;
    EXPECT_EQ(g.nextpass.time_since_epoch(), milliseconds(p.next)) << "at " << p.at;
  }
  // Bytes past them that were a message on its way, heard before a
  // heartbeat passed, are not noted.
  g.pastheartbeats.clear();
  g.heard = {5};  // the watch it sent next
  governstep(g, {}, at(300'000), system);
  system.heldcounts[5] = {2'000, 0};  // another on its way
  system.newtraffic = {5};
  governstep(g, {}, at(300'010), system);
  ASSERT_TRUE(g.table.at(5).pastheartbeats);
  g.heard = {5};
  governstep(g, {}, at(300'020), system);
  governstep(g, {}, at(305'010), system);
  EXPECT_TRUE(g.pastheartbeats.empty());
  EXPECT_FALSE(g.table.at(5).pastheartbeats);
}

}  // namespace
