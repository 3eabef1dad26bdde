#include "service/framing.h"
#include "service/frames_fixture.h"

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
    const framing f = framingof(framesof(c.parts));
    EXPECT_EQ(f.kind, c.kind) << testing::PrintToString(c.parts);
    if (c.kind != k::unanswered) {
      EXPECT_EQ(f.envelope, c.envelope) << testing::PrintToString(c.parts);
    }
  }
}

TEST_F(Frames, AMessageKeptOnlyInPartIsNotOneFrame) {
  // As the service keeps a long message: its envelope and two frames after
  // it, or fewer when the rest were not kept, the last kept marked "more".
  message frames = framesof({"peer", "", "key", "second", "third"});
  frames.resize(3);
  EXPECT_EQ(framingof(frames).kind, requestkind::answeredempty);
  frames = framesof({"peer", "", "key", "second", "third"});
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

TEST(Framing, BytesOnTheWire) {
  const struct {
    std::size_t size;
    bool curve;
    std::uint64_t wire;
  } cases[] = {
      {0, false, 2},    {8, false, 10},    {255, false, 257}, {256, false, 265},
      {4096, false, 4105}, {0, true, 35},  {222, true, 257},  {223, true, 265},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wireframebytes(c.size, c.curve), c.wire) << c.size << (c.curve ? " curve" : "");
  }
}

}  // namespace
