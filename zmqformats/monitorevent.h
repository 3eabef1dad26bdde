// What a libzmq socket monitor tells of a socket's connections, as both the
// service (accepted and closed connections) and a requester (handshakes,
// closed connections) read it.  Pure: nothing here opens a socket.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// One monitor event as libzmq writes it: the first frame of its message
// (a 16-bit event number, then a 32-bit value, in host byte order); a
// second frame names the endpoint.
struct monitorevent {
  std::uint16_t event = 0;
  // The event's own value: for an accepted or closed connection, its
  // descriptor.
  std::uint32_t value = 0;
};

// The event in a monitor message's first frame; nothing for a frame of
// another length.
std::optional<monitorevent> readmonitorevent(std::string_view frame);
