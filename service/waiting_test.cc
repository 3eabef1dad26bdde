#include "service/waiting.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Frames as a socket hands them over, each with its "more" flag set as it
// came: sent through an in-process pair of sockets.
class Frames : public ::testing::Test {
 protected:
  zmq::context_t context{1};
  zmq::socket_t out{context, zmq::socket_type::pair};
  zmq::socket_t in{context, zmq::socket_type::pair};

  void SetUp() override {
    in.bind("inproc://frames");
    out.connect("inproc://frames");
  }

  message received(const std::vector<std::string>& parts) {
    for (std::size_t i = 0; i < parts.size(); ++i) {
      out.send(zmq::buffer(parts[i]), i + 1 < parts.size() ? zmq::send_flags::sndmore
                                                           : zmq::send_flags::none);
    }
    message frames;
    for (bool more = true; more;) {
      zmq::message_t frame;
      EXPECT_TRUE(in.recv(frame, zmq::recv_flags::none));
      more = frame.more();
      frames.push_back(std::move(frame));
    }
    return frames;
  }
};

TEST_F(Frames, EnvelopeEndsAtTheFirstEmptyFrameWithARequestAfterIt) {
  const struct {
    std::vector<std::string> parts;
    std::optional<std::size_t> envelope;
  } cases[] = {
      {{"peer", "", "key"}, 2},               // as a REQ socket sends
      {{"peer", "label", "", "key"}, 3},      // through a proxy
      {{"peer", "", "", "key"}, 2},           // a request of two frames
      {{"peer", "", "key", "more"}, 2},
      {{"peer", "key"}, std::nullopt},        // a DEALER without the empty frame
      {{"peer", ""}, std::nullopt},           // an envelope and no request
      {{"peer", "label", "key"}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(envelopelength(received(c.parts)), c.envelope)
        << testing::PrintToString(c.parts);
  }
}

std::string requestof(const message& frames) { return frames.back().to_string(); }

TEST_F(Frames, PeersAreAnsweredInTurnEachInItsOwnOrder) {
  waitingrequests waiting;
  for (const auto& [peer, key] : std::vector<std::pair<std::string, std::string>>{
           {"A", "a1"}, {"A", "a2"}, {"B", "b1"}, {"C", "c1"}, {"A", "a3"}, {"C", "c2"}}) {
    message frames = received({peer, "", key});
    ASSERT_TRUE(addwaiting(waiting, frames, 4));
  }
  std::vector<std::string> answered;
  while (!waiting.turns.empty()) answered.push_back(requestof(nextwaiting(waiting)));
  EXPECT_EQ(answered, (std::vector<std::string>{"a1", "b1", "c1", "a2", "c2", "a3"}));
  EXPECT_TRUE(waiting.bypeer.empty());
  EXPECT_EQ(waiting.bytes, 0u);
}

TEST_F(Frames, APeerPastItsShareIsRefusedAndItsRequestLeftWhole) {
  waitingrequests waiting;
  message first = received({"A", "", "a1"}), second = received({"A", "", "a2"});
  ASSERT_TRUE(addwaiting(waiting, first, 1));
  const std::size_t held = waiting.bytes;
  EXPECT_EQ(held, messagebytes(received({"A", "", "a1"})));
  EXPECT_FALSE(addwaiting(waiting, second, 1));
  EXPECT_EQ(waiting.bytes, held);
  EXPECT_EQ(requestof(second), "a2");  // still there to be answered empty
  message other = received({"B", "", "b1"});
  EXPECT_TRUE(addwaiting(waiting, other, 1));
  EXPECT_EQ(requestof(nextwaiting(waiting)), "a1");
  EXPECT_EQ(requestof(nextwaiting(waiting)), "b1");
}

}  // namespace
