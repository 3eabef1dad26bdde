/*
 * Splits a monitor frame at byte 2, counting field sizes (2 + 4 = 6) because struct padding would
 * enlarge the total.
 */
#include "zmqformats/monitorevent.h"

#include <cstring>

std::optional<monitorevent> readmonitorevent(std::string_view frame) {
  monitorevent e;
  if (frame.size() != sizeof e.event + sizeof e.value) return std::nullopt;
  std::memcpy(&e.event, frame.data(), sizeof e.event);
  std::memcpy(&e.value, frame.data() + sizeof e.event, sizeof e.value);
  return e;
}
