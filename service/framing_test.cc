#include "service/framing.h"
#include "service/frames_fixture.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

// Shown by name when a case fails.
void PrintTo(requestkind kind, std::ostream* out) {
  *out << (kind == requestkind::sealed          ? "sealed"
           : kind == requestkind::answeredempty ? "answeredempty"
           : kind == requestkind::watch         ? "watch"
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
      // A watch: the marker, a key, a token and a time-out.
      {{"peer", "", "watch", "key", "", "1000"}, k::watch, 2},
      {{"peer", "label", "", "watch", "key", "token", "0"}, k::watch, 3},
      {{"peer", "", "watch", "key", "", "1000", "more"}, k::answeredempty, 2},
      {{"peer", "", "watch", "key", ""}, k::answeredempty, 2},
      {{"peer", "", "watch"}, k::sealed, 2},  // one frame: a key, which sealing refuses
      {{"peer", "", "Watch", "key", "", "1000"}, k::answeredempty, 2},
      {{"peer", "", "watch ", "key", "", "1000"}, k::answeredempty, 2},
      {{"peer", "", "key", "watch", "", "1000"}, k::answeredempty, 2},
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

TEST(Framing, FramesAreKeptUntilTwoFollowTheEnvelopeOrFiveAWatchMarker) {
  const struct {
    bool envelopefound;
    std::size_t requestframes;
    bool watchmarked;
    bool kept;
  } cases[] = {
      {false, 0, false, true}, {false, 7, false, true},  // labels of the envelope
      {true, 0, false, true},  {true, 1, false, true},   // the request, then one more to tell
      {true, 2, false, false}, {true, 9, false, false},
      // A watch: its four frames, then one more to tell.
      {true, 2, true, true},   {true, 4, true, true},
      {true, 5, true, false},  {true, 9, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(frameworthkeeping(c.envelopefound, c.requestframes, c.watchmarked), c.kept)
        << c.envelopefound << " " << c.requestframes << " " << c.watchmarked;
  }
}

TEST_F(Frames, AWatchKeptOnlyInPartIsNoWatch) {
  // Six frames after the envelope, kept as five, the last marked "more".
  message frames = framesof({"peer", "", "watch", "key", "", "1000", "x", "y"});
  frames.resize(7);
  EXPECT_EQ(framingof(frames).kind, requestkind::answeredempty);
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
