#include "service/waiting.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

// Shown by name when a case fails.
void PrintTo(requestkind kind, std::ostream* out) {
  *out << (kind == requestkind::sealed          ? "sealed"
           : kind == requestkind::answeredempty ? "answeredempty"
                                                : "unanswered");
}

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

TEST_F(Frames, ARequestIsOneFrameAfterItsEnvelope) {
  using k = requestkind;
  const struct {
    std::vector<std::string> parts;
    requestkind kind;
    std::size_t envelope;
  } cases[] = {
      {{"peer", "", "key"}, k::sealed, 2},                // as a REQ socket sends
      {{"peer", "label", "", "key"}, k::sealed, 3},       // through a proxy
      {{"peer", "", ""}, k::sealed, 2},                   // an empty key: sealing says no
      {{"peer", "", "key", "more"}, k::answeredempty, 2},  // two frames
      {{"peer", "", "", "key"}, k::answeredempty, 2},
      {{"peer", "", "a", "b", "c"}, k::answeredempty, 2},
      {{"peer", "key"}, k::unanswered, 0},                // a DEALER without the empty frame
      {{"peer", ""}, k::unanswered, 0},                   // an envelope and no request
      {{"peer", "label", "key"}, k::unanswered, 0},
  };
  for (const auto& c : cases) {
    const framing f = framingof(received(c.parts));
    EXPECT_EQ(f.kind, c.kind) << testing::PrintToString(c.parts);
    if (c.kind != k::unanswered) {
      EXPECT_EQ(f.envelope, c.envelope) << testing::PrintToString(c.parts);
    }
  }
}

TEST_F(Frames, AMessageKeptOnlyInPartIsNotOneFrame) {
  // As the service keeps a long message: its envelope and two frames after
  // it, or fewer when the rest were not kept, the last kept marked "more".
  message frames = received({"peer", "", "key", "second", "third"});
  frames.resize(3);
  EXPECT_EQ(framingof(frames).kind, requestkind::answeredempty);
  frames = received({"peer", "", "key", "second", "third"});
  frames.resize(4);
  EXPECT_EQ(framingof(frames).kind, requestkind::answeredempty);
}

TEST(Framing, FramesAreKeptUntilTwoFollowTheEnvelope) {
  const struct {
    bool envelopefound;
    std::size_t requestframes;
    bool kept;
  } cases[] = {
      {false, 0, true}, {false, 7, true},  // labels of the envelope
      {true, 0, true}, {true, 1, true},    // the request, then one more to tell
      {true, 2, false}, {true, 9, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(frameworthkeeping(c.envelopefound, c.requestframes), c.kept)
        << c.envelopefound << " " << c.requestframes;
  }
}

std::string requestof(const message& frames) { return frames.back().to_string(); }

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
    message frames = received({r.peer, "", r.key});
    ASSERT_TRUE(addwaiting(waiting, frames, r.address, 4));
  }
  std::vector<std::string> answered;
  while (!waiting.turns.empty()) answered.push_back(requestof(nextwaiting(waiting)));
  EXPECT_EQ(answered, (std::vector<std::string>{"a1-1", "b1-1", "a2-1", "b1-2", "a1-2",
                                                "a2-2", "a1-3", "a2-3"}));
  EXPECT_TRUE(waiting.bypeer.empty());
  EXPECT_TRUE(waiting.byaddress.empty());
  EXPECT_EQ(waiting.bytes, 0u);
}

TEST_F(Frames, AHostOnManyConnectionsDelaysAnotherByOneTurn) {
  waitingrequests waiting;
  for (int i = 0; i < 100; ++i) {
    message frames = received({"busy" + std::to_string(i), "", "busy"});
    ASSERT_TRUE(addwaiting(waiting, frames, "10.0.0.1", 4));
  }
  message other = received({"other", "", "other"});
  ASSERT_TRUE(addwaiting(waiting, other, "10.0.0.2", 4));
  EXPECT_EQ(requestof(nextwaiting(waiting)), "busy");
  EXPECT_EQ(requestof(nextwaiting(waiting)), "other");
}

TEST_F(Frames, APeerPastItsShareIsRefusedAndItsRequestLeftWhole) {
  waitingrequests waiting;
  message first = received({"A", "", "a1"}), second = received({"A", "", "a2"});
  ASSERT_TRUE(addwaiting(waiting, first, "10.0.0.1", 1));
  const std::size_t held = waiting.bytes;
  EXPECT_EQ(held, messagebytes(received({"A", "", "a1"})));
  EXPECT_FALSE(addwaiting(waiting, second, "10.0.0.1", 1));
  EXPECT_EQ(waiting.bytes, held);
  EXPECT_EQ(requestof(second), "a2");  // still there to be answered empty
  message other = received({"B", "", "b1"});
  EXPECT_TRUE(addwaiting(waiting, other, "10.0.0.1", 1));
  EXPECT_EQ(requestof(nextwaiting(waiting)), "a1");
  EXPECT_EQ(requestof(nextwaiting(waiting)), "b1");
}

}  // namespace
