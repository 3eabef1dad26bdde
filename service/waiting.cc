#include "service/waiting.h"

#include <utility>

std::size_t messagebytes(const message& frames) {
  std::size_t bytes = 0;
  for (const zmq::message_t& frame : frames) bytes += frame.size() + sizeof frame;
  return bytes;
}

bool addwaiting(waitingrequests& waiting, message& frames, std::size_t perpeer) {
  const std::string peer = frames.front().to_string();
  std::deque<message>& mine = waiting.bypeer[peer];
  if (mine.size() >= perpeer) return false;
  if (mine.empty()) waiting.turns.push_back(peer);
  waiting.bytes += messagebytes(frames);
  mine.push_back(std::move(frames));
  return true;
}

message nextwaiting(waitingrequests& waiting) {
  const std::string peer = std::move(waiting.turns.front());
  waiting.turns.pop_front();
  std::deque<message>& mine = waiting.bypeer[peer];
  message frames = std::move(mine.front());
  mine.pop_front();
  waiting.bytes -= messagebytes(frames);
  if (mine.empty()) {
    waiting.bypeer.erase(peer);
  } else {
    waiting.turns.push_back(peer);
  }
  return frames;
}

std::optional<std::size_t> envelopelength(const message& frames) {
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].size() == 0 && frames[i].more()) return i + 1;
  }
  return std::nullopt;
}
