// The service's own limits, as they are: each test runs the rules with the
// production values (connectionlimits' defaults), not with values of its own.
#include "service/connections.h"
#include "service/frames_fixture.h"
#include "service/governing.h"
#include "service/waiting.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

clocktime at(std::int64_t ms) { return clocktime(milliseconds(ms)); }

// A connection accepted at `accepted` ms that has sent `sent` bytes, its
// handshake among them, and no whole message.
connection sending(std::int64_t accepted, std::uint64_t sent, const std::string& address) {
  connection c;
  c.address = address;
  c.accepted = at(accepted);
  c.bytesreceived = sent;
  c.bytesread = sent;
  return c;
}

// The descriptors dropped, each checked to be dropped by `rule`.
std::vector<int> droppedby(const std::vector<dropping>& drops, droprule rule) {
  std::vector<int> fds;
  for (const dropping& d : drops) {
    EXPECT_EQ(d.rule, rule) << "descriptor " << d.fd;
    fds.push_back(d.fd);
  }
  return fds;
}

TEST(ProductionLimits, AnUnfinishedRequestIsBoundedAt64KiB) {
  const connectionlimits production;
  const struct {
    std::uint64_t sent;
    bool dropped;
  } cases[] = {{4096, false}, {64 << 10, false}, {(64 << 10) + 1, true}, {1 << 20, true}};
  for (const auto& c : cases) {
    const connections table = {{5, sending(0, c.sent, "10.0.0.1")}};
    EXPECT_EQ(droppedby(connectionstodrop(table, at(100), production), droprule::unfinished)
                  .size(),
              c.dropped ? 1u : 0u)
        << c.sent << " bytes";
  }
}

TEST(ProductionLimits, ANewConnectionSettlesFor10Ms) {
  const connectionlimits production;
  // As many connections as the service holds, each having sent only its
  // handshake, then one more: past the most held only once it has settled.
  const struct {
    std::int64_t newestage;
    std::vector<int> dropped;
  } cases[] = {{0, {}}, {9, {}}, {10, {1}}, {500, {1}}};
  for (const auto& c : cases) {
    connections table;
    const std::int64_t now = 5'000;
    for (std::size_t i = 1; i <= 256; ++i) {
      table[static_cast<int>(i)] = sending(static_cast<std::int64_t>(i), 40, "10.0.0.1");
    }
    table[9999] = sending(now - c.newestage, 40, "10.0.0.1");
    EXPECT_EQ(droppedby(connectionstodrop(table, at(now), production), droprule::mostheld),
              c.dropped)
        << "the newest accepted " << c.newestage << " ms ago";
  }
}

TEST(ProductionLimits, AtMost256ConnectionsAreHeld) {
  const connectionlimits production;
  const struct {
    std::size_t held;
    std::size_t dropped;
  } cases[] = {{255, 0}, {256, 0}, {257, 1}, {300, 44}};
  for (const auto& c : cases) {
    connections table;
    for (std::size_t i = 1; i <= c.held; ++i) {
      table[static_cast<int>(i)] = sending(0, 40, "10.0.0." + std::to_string(i % 7));
    }
    EXPECT_EQ(droppedby(connectionstodrop(table, at(5'000), production), droprule::mostheld)
                  .size(),
              c.dropped)
        << c.held << " held";
  }
}

TEST(ProductionLimits, UnfinishedMessagesTogetherAreBoundedAt256KiB) {
  const connectionlimits production;
  // Connections each under their own bound of 64 KiB: past 256 KiB in all,
  // the largest go until the rest are within it.
  const struct {
    std::vector<std::uint64_t> sent;
    std::vector<int> dropped;
  } cases[] = {
      {{64 << 10, 64 << 10, 64 << 10, 64 << 10}, {}},
      {{64 << 10, 64 << 10, 64 << 10, 64 << 10, 1}, {1}},
      {{60 << 10, 60 << 10, 60 << 10, 60 << 10, 20 << 10}, {1}},
      {{1 << 10, 64 << 10, 64 << 10, 64 << 10, 64 << 10, 64 << 10}, {2, 3}},
  };
  for (const auto& c : cases) {
    connections table;
    for (std::size_t i = 0; i < c.sent.size(); ++i) {
      table[static_cast<int>(i + 1)] = sending(0, c.sent[i], "10.0.0.1");
    }
    EXPECT_EQ(droppedby(connectionstodrop(table, at(100), production), droprule::allunfinished),
              c.dropped)
        << c.sent.size() << " connections";
  }
}

TEST(ProductionLimits, SilentConnectionsGoAfter10Seconds) {
  const connectionlimits production;
  const struct {
    std::int64_t age;
    bool dropped;
  } cases[] = {{9'999, false}, {10'000, false}, {10'001, true}};
  for (const auto& c : cases) {
    const connections table = {{5, sending(0, 40, "10.0.0.1")}};
    EXPECT_EQ(droppedby(connectionstodrop(table, at(c.age), production), droprule::idle).size(),
              c.dropped ? 1u : 0u)
        << c.age << " ms";
  }
}

// The bounds set on sockets, the process and the journal, which no rule
// above reaches: each as the number it is, so that a changed bound is a
// changed test.
TEST(ProductionLimits, TheBoundsGivenToTheSystemAsTheyAre) {
  EXPECT_STREQ(serviceendpoint, "tcp://*:7902");
  EXPECT_STREQ(curveendpoint, "tcp://*:7903");
  EXPECT_EQ(replypause.count(), 10);
  EXPECT_EQ(maxrequestbytes, 4096);
  EXPECT_EQ(requestsqueuedperpeer, 4u);
  EXPECT_EQ(maxwaitingbytes, 6u * 1024 * 1024);
  EXPECT_EQ(listenbacklog, 4096);
  EXPECT_EQ(passinterval.count(), 10);
  EXPECT_EQ(handshakebytes, 256u);
  EXPECT_EQ(curvehandshakebytes, 1024u);
  EXPECT_EQ(keepaliveidle, 120);
  EXPECT_EQ(keepaliveinterval, 30);
  EXPECT_EQ(keepaliveprobes, 4);
  EXPECT_EQ(quietafterclose.count(), 200);
  EXPECT_EQ(trimwhileclosing.count(), 250);
  EXPECT_EQ(repliespertrim, 256u);
  EXPECT_EQ(quietbeforestop.count(), 100);
  EXPECT_EQ(freshconnection.count(), 1000);
  EXPECT_EQ(longeststop.count(), 2000);
  EXPECT_EQ(lingerafterstop, 1000);
  EXPECT_EQ(iothreads, 2);
  EXPECT_EQ(plainaffinity, 1u);
  EXPECT_EQ(curveaffinity, 2u);
  EXPECT_EQ(maxsockets, 1023);
  EXPECT_EQ(mmapthreshold, 8 * 1024);
  EXPECT_STREQ(requestersfolder, "/etc/sealed-serial/requesters");
  EXPECT_EQ(mostpemfilebytes, 64u * 1024);
  EXPECT_EQ(rereadinterval.count(), 1);
  EXPECT_EQ(refusalreports.peraddress.count(), 60);
  EXPECT_EQ(refusalreports.persecond, 5u);
  EXPECT_EQ(dropreportbounds.peraddress.count(), 60);
  EXPECT_EQ(dropreportbounds.persecond, 5u);
  EXPECT_EQ(mostpendingdrops, 1024u);
  EXPECT_EQ(statusinterval.count(), 1);
  EXPECT_EQ(droplinepace.count(), 1);
  EXPECT_EQ(mostkeyfilebytes, 1024u);
}

// Turns are keyed by the source address the service derives for each
// connection when it accepts it, the one the dropping keys on too.
class SourceAddresses : public Frames {};

TEST_F(SourceAddresses, TurnsAreKeyedByTheAddressDerivedForTheConnection) {
  const std::map<int, std::string> peers = {{5, "10.0.0.1"}, {6, "10.0.0.1"}, {7, "10.0.0.2"}};
  // Each connection holds its peer's address and has sent its handshake.
  struct heldpeers final : connectionsystem {
    const std::map<int, std::string>& peers;
    explicit heldpeers(const std::map<int, std::string>& p) : peers(p) {}
    ino_t inode(int fd) override { return 1000 + fd; }
    std::string address(int fd) override { return peers.at(fd); }
    std::optional<tcpcounts> counts(int) override { return tcpcounts{40, 0}; }
    void watch(int) override {}
    std::vector<int> traffic() override { return {}; }
    void drop(int, ino_t) override {}
    void releasememory() override {}
  };
  // The clock stands at 0.
  struct stopped final : serviceclock {
    clocktime now() const override { return at(0); }
    walltime wallnow() const override { return walltime(); }
  } clock;
  governor g;
  g.system = std::make_unique<heldpeers>(peers);
  governstep(g.state, {{true, 5}, {true, 6}, {true, 7}}, at(0), *g.system);
  for (const auto& [fd, address] : peers) {
    EXPECT_EQ(sourceaddress(g.state.table, fd), address) << fd;
    EXPECT_EQ(requestaddress(g, fd, clock), address) << fd;
  }
  // Two connections of one host and one of another, each with requests:
  // the other host waits for one of the first host's, not for both.
  waitingrequests waiting;
  const struct {
    int fd;
    const char* peer;
    const char* key;
  } requests[] = {{5, "p5", "a"}, {6, "p6", "b"}, {7, "p7", "c"}};
  for (const auto& r : requests) {
    received request{framesof({r.peer, "", r.key}), {}, requestaddress(g, r.fd, clock)};
    ASSERT_TRUE(addwaiting(waiting, request, 4));
  }
  std::vector<std::string> answered;
  while (!waiting.turns.empty()) {
    answered.push_back(nextwaiting(waiting).frames.back().to_string());
  }
  EXPECT_EQ(answered, (std::vector<std::string>{"a", "c", "b"}));
  // A descriptor no connection held has: no address, whatever the system
  // would say of it now.
  EXPECT_EQ(requestaddress(g, 9, clock), "");
  EXPECT_EQ(requestaddress(g, -1, clock), "");
}

}  // namespace
