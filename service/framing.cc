#include "service/framing.h"

#include "service/limits.h"

framing framingof(const message& frames) {
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].size() == 0 && frames[i].more()) {
      const std::size_t envelope = i + 1;
      const std::size_t requestframes = frames.size() - envelope;
      // Frames past the last one kept still count as a frame after it.
      const bool cutshort = frames.back().more();
      if (!cutshort && requestframes == 1) return {requestkind::sealed, envelope};
      if (!cutshort && requestframes == 4 && iswatchmarker(frames[envelope])) {
        return {requestkind::watch, envelope};
      }
      return {requestkind::answeredempty, envelope};
    }
  }
  return {requestkind::unanswered, 0};
}

bool frameworthkeeping(bool envelopefound, std::size_t requestframes, bool watchmarked) {
  return !envelopefound || requestframes < (watchmarked ? 5 : 2);
}

bool iswatchmarker(const zmq::message_t& frame) {
  return frame.to_string_view() == watchmarker;
}

std::uint64_t wireframebytes(std::size_t size, bool curve) {
  const std::uint64_t body = curve ? size + 33 : size;
  // Under CURVE, 222 bytes make a body of 255 and take 257; 223 take 265.
  return body + (body > 255 ? 9 : 2);
}
