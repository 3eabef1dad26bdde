/*
 * Builds frames byte by byte and runs them through the reader in one table, checking the decoded
 * fields or, for a wrong length, that nothing comes back.
 */
#include "zmqformats/monitorevent.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <zmq.h>

namespace {

// An event's first frame as libzmq writes it: the event, then the value,
// in host byte order.
std::string eventframe(std::uint16_t event, std::uint32_t value) {
  std::string frame(6, '\0');
  std::memcpy(frame.data(), &event, 2);
  // The value starts at byte 2, straight after the event; copying a whole monitorevent instead
  // would bring in its padding.
  std::memcpy(frame.data() + 2, &value, 4);
  return frame;
}

TEST(MonitorEvent, ReadAsLibzmqWritesItAndOnlyAtItsLength) {
  // Reused below cut to 5 and 2 bytes and grown to 7, so those cases differ from a readable frame
  // in length alone.
  const std::string accepted = eventframe(ZMQ_EVENT_ACCEPTED, 7);
  const struct {
    const char* what;
    std::string frame;
    bool read;
    std::uint16_t event;
    std::uint32_t value;
  } cases[] = {
      {"an accepted connection and its descriptor", accepted, true, ZMQ_EVENT_ACCEPTED, 7},
      {"a closed connection, a value of four distinct bytes",
       eventframe(ZMQ_EVENT_DISCONNECTED, 0x11000002), true, ZMQ_EVENT_DISCONNECTED,
       0x11000002},
      {"a failed handshake and its error", eventframe(ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL, EPROTO),
       true, ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL, EPROTO},
      {"a succeeded handshake", eventframe(ZMQ_EVENT_HANDSHAKE_SUCCEEDED, 0), true,
       ZMQ_EVENT_HANDSHAKE_SUCCEEDED, 0},
      {"the highest value", eventframe(ZMQ_EVENT_CLOSED, 0xffffffff), true, ZMQ_EVENT_CLOSED,
       0xffffffff},
      {"an empty frame", "", false, 0, 0},
      {"a frame one byte short", accepted.substr(0, 5), false, 0, 0},
      {"the event alone", accepted.substr(0, 2), false, 0, 0},
      {"a frame one byte long", accepted + '\7', false, 0, 0},
  };
  for (const auto& c : cases) {
    const std::optional<monitorevent> e = readmonitorevent(c.frame);
    ASSERT_EQ(e.has_value(), c.read) << c.what;
    // Frames rightly refused end here: their zeros in the table are never compared, and the empty
    // optional is not dereferenced.
    if (!e) continue;
    EXPECT_EQ(e->event, c.event) << c.what;
    EXPECT_EQ(e->value, c.value) << c.what;
  }
}

}  // namespace
