/*
 * Exercises the queue that decides whose request is answered next, and the decision a serving loop
 * takes after each wake. The queue tests fill a waitingrequests through addwaiting, then drain it
 * with nextwaiting and compare the order that comes out with the order that went in. The last test
 * needs no queue or sockets: it passes nextafterwake fixed times and flags, so its results don't
 * depend on the real clock.
 */
#include "service/waiting.h"
#include "service/frames_fixture.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Reads the last frame, where these tests put a label after the peer id and an empty frame, so an
// answer can be traced to the request that was added.
std::string requestof(const received& request) { return request.frames.back().to_string(); }

TEST_F(Frames, AddressesAreAnsweredInTurnAndTheirPeersInTurnWithinThem) {
  waitingrequests waiting;
  const struct {
    std::string peer, address, key;
  } requests[] = {
      {"a1", "10.0.0.1", "a1-1"}, {"a1", "10.0.0.1", "a1-2"}, {"a1", "10.0.0.1", "a1-3"},
      {"a2", "10.0.0.1", "a2-1"}, {"a2", "10.0.0.1", "a2-2"}, {"a2", "10.0.0.1", "a2-3"},
      {"b1", "10.0.0.2", "b1-1"}, {"b1", "10.0.0.2", "b1-2"},
  };
  for (const auto& r : requests) {
    received request{framesof({r.peer, "", r.key}), {}, r.address};
    ASSERT_TRUE(addwaiting(waiting, request, 4));
  }
  std::vector<std::string> answered;
  while (!waiting.turns.empty()) answered.push_back(requestof(nextwaiting(waiting)));
  EXPECT_EQ(answered, (std::vector<std::string>{"a1-1", "b1-1", "a2-1", "b1-2", "a1-2",
                                                "a2-2", "a1-3", "a2-3"}));
  // Draining must also drop the entries for peers and addresses and bring the byte count back to
  // zero, or the bookkeeping would grow with every peer seen.
  EXPECT_TRUE(waiting.bypeer.empty());
  EXPECT_TRUE(waiting.byaddress.empty());
  EXPECT_EQ(waiting.bytes, 0u);
}

TEST_F(Frames, AHostOnManyConnectionsDelaysAnotherByOneTurn) {
  waitingrequests waiting;
  for (int i = 0; i < 100; ++i) {
    received busy{framesof({"busy" + std::to_string(i), "", "busy"}), {}, "10.0.0.1"};
    ASSERT_TRUE(addwaiting(waiting, busy, 4));
  }
  received other{framesof({"other", "", "other"}), {}, "10.0.0.2"};
  ASSERT_TRUE(addwaiting(waiting, other, 4));
  // The 100 busy peers share one address and so one turn; the other host comes second, not 101st.
  EXPECT_EQ(requestof(nextwaiting(waiting)), "busy");
  EXPECT_EQ(requestof(nextwaiting(waiting)), "other");
}

TEST_F(Frames, APeerPastItsShareIsRefusedAndItsRequestLeftWhole) {
  waitingrequests waiting;
  received first{framesof({"A", "", "a1"}), {}, "10.0.0.1"};
  received second{framesof({"A", "", "a2"}), {}, "10.0.0.1"};
  ASSERT_TRUE(addwaiting(waiting, first, 1));
  const std::size_t held = waiting.bytes;
  EXPECT_EQ(held, messagebytes(framesof({"A", "", "a1"})));
  EXPECT_FALSE(addwaiting(waiting, second, 1));
  EXPECT_EQ(waiting.bytes, held);
  EXPECT_EQ(requestof(second), "a2");  // still there to be answered empty
  received other{framesof({"B", "", "b1"}), {}, "10.0.0.1"};
  // The share of 1 is counted per peer, so B gets in from the address where A was just refused.
  EXPECT_TRUE(addwaiting(waiting, other, 1));
  EXPECT_EQ(requestof(nextwaiting(waiting)), "a1");
  EXPECT_EQ(requestof(nextwaiting(waiting)), "b1");
}

TEST_F(Frames, TheSameRoutingIdOnTwoSocketsIsTwoPeers) {
  // Each socket names its own peers: the same id on the other socket is
  // another peer, with a share and a turn of its own.
  waitingrequests waiting;
  for (std::size_t from : {0u, 1u}) {
    for (int i = 0; i < 2; ++i) {
      received request{framesof({"same", "", "on" + std::to_string(from)}), {}, "10.0.0.1",
                       from};
      ASSERT_TRUE(addwaiting(waiting, request, 2)) << "socket " << from;
    }
  }
  std::vector<std::size_t> sockets;
  while (!waiting.turns.empty()) sockets.push_back(nextwaiting(waiting).from);
  // With one turn per id instead of one per socket and id, this would come out as 0, 0, 1, 1.
  EXPECT_EQ(sockets, (std::vector<std::size_t>{0, 1, 0, 1}));
}

}  // namespace

namespace {

TEST(AfterWake, ServesUntilAskedToStopThenUntilQuietOrTheLongestStop) {
  const auto at = [](std::int64_t ms) { return clocktime(milliseconds(ms)); };
  using w = afterwake;
  const struct {
    const char* what;
    std::optional<std::int64_t> stopby;
    std::int64_t quietfrom, now;
    bool requestwaiting, block, coming;
    afterwake next;
  } cases[] = {
      {"a request waits", std::nullopt, 0, 50, true, true, false, w::serve},
      {"none waits", std::nullopt, 0, 50, false, true, false, w::wait},
      {"requests queued: serve them", std::nullopt, 0, 50, false, false, false, w::serve},
      {"asked to stop, a request waits", 2'000, 0, 50, true, true, false, w::serve},
      {"asked to stop, not quiet long enough", 2'000, 0, 99, false, true, false, w::wait},
      {"quiet, none on its way", 2'000, 0, 100, false, true, false, w::stop},
      {"quiet, one may be on its way", 2'000, 0, 100, false, true, true, w::wait},
      {"the longest stop passed, a request waits", 2'000, 0, 2'000, true, true, true,
       w::stop},
  };
  // The rows at 99 and 100 ms pin the edge of the quiet period, counted from quietfrom. The last
  // row has now equal to stopby, which already stops, even with a request waiting and another on
  // its way.
  for (const auto& c : cases) {
    std::optional<clocktime> stopby;
    if (c.stopby) stopby = at(*c.stopby);
    EXPECT_EQ(nextafterwake(stopby, at(c.quietfrom), at(c.now), c.requestwaiting, c.block,
                            [&c] { return c.coming; }),
              c.next)
        << c.what;
  }
}

}  // namespace
