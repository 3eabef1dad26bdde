// The service's own limits, as they are: each test runs the rules with the
// production values (connectionlimits' defaults), not with values of its own.
#include "service/connections.h"
#include "service/frames_fixture.h"
#include "service/governing.h"
#include "service/waiting.h"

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
    for (std::size_t i = 1; i <= mostconnections; ++i) {
      table[static_cast<int>(i)] = sending(static_cast<std::int64_t>(i), 40, "10.0.0.1");
    }
    table[9999] = sending(now - c.newestage, 40, "10.0.0.1");
    EXPECT_EQ(droppedby(connectionstodrop(table, at(now), production), droprule::mostheld),
              c.dropped)
        << "the newest accepted " << c.newestage << " ms ago";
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

// Turns are keyed by the source address the service derives for each
// connection when it accepts it, the one the dropping keys on too.
class SourceAddresses : public Frames {};

TEST_F(SourceAddresses, TurnsAreKeyedByTheAddressDerivedForTheConnection) {
  const std::map<int, std::string> peers = {{5, "10.0.0.1"}, {6, "10.0.0.1"}, {7, "10.0.0.2"}};
  connectionsystem system;
  system.inode = [](int fd) -> ino_t { return 1000 + fd; };
  system.address = [&peers](int fd) { return peers.at(fd); };
  system.counts = [](int) { return std::optional<tcpcounts>(tcpcounts{40, 0}); };
  system.watch = [](int) {};
  system.traffic = [] { return std::vector<int>(); };
  system.drop = [](int, ino_t) {};
  system.releasememory = [] {};
  governing g;
  governstep(g, {{true, 5}, {true, 6}, {true, 7}}, at(0), system);
  for (const auto& [fd, address] : peers) {
    EXPECT_EQ(sourceaddress(g.table, fd), address) << fd;
    EXPECT_EQ(connectionaddress(g, fd, system), address) << fd;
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
    received request{framesof({r.peer, "", r.key}), {}, connectionaddress(g, r.fd, system)};
    ASSERT_TRUE(addwaiting(waiting, request, requestsqueuedperpeer));
  }
  std::vector<std::string> answered;
  while (!waiting.turns.empty()) {
    answered.push_back(nextwaiting(waiting).frames.back().to_string());
  }
  EXPECT_EQ(answered, (std::vector<std::string>{"a", "c", "b"}));
}

}  // namespace
