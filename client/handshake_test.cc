#include "client/handshake.h"

#include <vector>

#include <gtest/gtest.h>
#include <zmq.h>

namespace {

constexpr std::uint16_t nodetail = ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL;
constexpr std::uint16_t protocol = ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL;
constexpr std::uint16_t auth = ZMQ_EVENT_HANDSHAKE_FAILED_AUTH;
constexpr std::uint16_t succeeded = ZMQ_EVENT_HANDSHAKE_SUCCEEDED;
constexpr std::uint16_t disconnected = ZMQ_EVENT_DISCONNECTED;

TEST(Handshakes, UnprovenAtAProtocolOrAuthFailureOrTwoFailuresInARow) {
  const struct {
    const char* what;
    std::vector<std::uint16_t> events;
    bool unproven;
  } cases[] = {
      {"nothing yet", {}, false},
      {"a success", {succeeded}, false},
      {"one failure without detail: perhaps the network", {nodetail}, false},
      {"one, the connection lost, then a success", {nodetail, disconnected, succeeded}, false},
      {"two in a row: another key", {nodetail, disconnected, nodetail}, true},
      {"a success between two", {nodetail, succeeded, nodetail}, false},
      {"two after a success", {succeeded, nodetail, nodetail}, true},
      {"a peer outside CURVE's protocol", {protocol}, true},
      {"a refusal", {auth}, true},
      {"a protocol failure after a success", {succeeded, protocol}, true},
      {"closes past the handshake count for nothing",
       {succeeded, disconnected, succeeded, disconnected}, false},
      {"one close before any handshake: perhaps the network", {disconnected}, false},
      {"two closes before the handshake: another protocol, ZMTP 1.0, a CURVE ERROR",
       {disconnected, disconnected}, true},
      {"a failure and its own close are one failure", {nodetail, disconnected}, false},
  };
  for (const auto& c : cases) {
    handshakes seen;
    seen.pinned = true;
    for (const std::uint16_t event : c.events) seen = afterevent(seen, {event, 0});
    EXPECT_EQ(seen.unproven, c.unproven) << c.what;
  }
}

TEST(Handshakes, RequestLostWhenAConnectionPastItsHandshakeCloses) {
  const struct {
    const char* what;
    std::vector<std::uint16_t> events;
    bool lost;
  } cases[] = {
      {"nothing yet", {}, false},
      {"connected, waiting for the reply", {succeeded}, false},
      {"closed past its handshake: the request went with it", {succeeded, disconnected}, true},
      {"closed before any handshake: the request is still queued", {disconnected}, false},
      {"another key's server drops the HELLO", {nodetail, disconnected}, false},
      {"lost, then the socket's own reconnection", {succeeded, disconnected, succeeded}, true},
  };
  for (const auto& c : cases) {
    handshakes seen;
    for (const std::uint16_t event : c.events) seen = afterevent(seen, {event, 0});
    EXPECT_EQ(seen.requestlost, c.lost) << c.what;
  }
  // Pinned, a connection closed before its handshake with no failure told
  // broke the protocol: libzmq never connects again, the request is lost.
  handshakes pinned;
  pinned.pinned = true;
  EXPECT_TRUE(afterevent(pinned, {disconnected, 0}).requestlost);
  EXPECT_FALSE(afterevent(afterevent(pinned, {nodetail, 0}), {disconnected, 0}).requestlost);
}

TEST(Handshakes, AskingAgainKeepsTheFailuresInARowAndForgetsTheLoss) {
  handshakes pinned;
  pinned.pinned = true;
  handshakes seen = afterevent(pinned, {nodetail, 0});
  seen = afterevent(afterevent(seen, {succeeded, 0}), {disconnected, 0});
  seen = afterevent(seen, {nodetail, 0});
  ASSERT_TRUE(seen.requestlost);
  seen = askingagain(seen);
  EXPECT_FALSE(seen.requestlost);
  EXPECT_FALSE(seen.connected);
  EXPECT_FALSE(seen.unproven);
  // A fresh socket's first failure is the second in a row.
  EXPECT_TRUE(afterevent(seen, {nodetail, 0}).unproven);
  // A connection of the fresh socket closed before its handshake, no
  // failure told, is the second failure too: libzmq gives such a connection
  // up, so the request went with it.
  const handshakes closed = afterevent(seen, {disconnected, 0});
  EXPECT_TRUE(closed.unproven);
  EXPECT_TRUE(closed.requestlost);
}

TEST(Handshakes, NothingPinnedIsNeverUnproven) {
  // A query without a pinned key on a CURVE port: the service's handshake
  // fails, and proves nothing about a key nobody pinned.
  for (const std::uint16_t failure : {protocol, auth, nodetail}) {
    handshakes seen;
    seen = afterevent(afterevent(seen, {failure, 0}), {failure, 0});
    EXPECT_FALSE(seen.unproven) << failure;
  }
}

TEST(Handshakes, OnceUnprovenStaysSo) {
  handshakes pinned;
  pinned.pinned = true;
  handshakes seen = afterevent(pinned, {protocol, 0});
  seen = afterevent(seen, {succeeded, 0});
  EXPECT_TRUE(seen.unproven);
}

}  // namespace
