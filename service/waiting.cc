#include "service/waiting.h"

#include <utility>

std::size_t messagebytes(const message& frames) {
  std::size_t bytes = 0;
  for (const zmq::message_t& frame : frames) bytes += frame.size() + sizeof frame;
  return bytes;
}

// The number holds no colon, so the first colon ends it and two different pairs never give the
// same key. The message must have at least one frame.
std::string peerof(const received& request) {
  return std::to_string(request.from) + ":" + request.frames.front().to_string();
}

bool addwaiting(waitingrequests& waiting, received& request, std::size_t perpeer) {
  const std::string peer = peerof(request);
  std::deque<received>& mine = waiting.bypeer[peer];
  if (mine.size() >= perpeer) return false;
  if (mine.empty()) {
    std::deque<std::string>& peers = waiting.byaddress[request.address];
    if (peers.empty()) waiting.turns.push_back(request.address);
    peers.push_back(peer);
  }
  // Counted before the move below, which takes the frames away.
  waiting.bytes += messagebytes(request.frames);
  mine.push_back(std::move(request));
  return true;
}

received nextwaiting(waitingrequests& waiting) {
  const std::string address = std::move(waiting.turns.front());
  waiting.turns.pop_front();
  std::deque<std::string>& peers = waiting.byaddress[address];
  const std::string peer = std::move(peers.front());
  peers.pop_front();
  std::deque<received>& mine = waiting.bypeer[peer];
  received request = std::move(mine.front());
  mine.pop_front();
  waiting.bytes -= messagebytes(request.frames);
  if (mine.empty()) {
    waiting.bypeer.erase(peer);
  } else {
    // With two requests from peer A and one from B, the order is A, B, A.
    peers.push_back(peer);
  }
  if (peers.empty()) {
    waiting.byaddress.erase(address);
  } else {
    waiting.turns.push_back(address);
  }
  return request;
}

afterwake nextafterwake(const std::optional<clocktime>& stopby, clocktime quietfrom,
                        clocktime now, bool requestwaiting, bool block,
                        const std::function<bool()>& requestcoming) {
  // The deadline comes first, so it ends serving even while requests wait.
  if (stopby && now >= *stopby) return afterwake::stop;
  if (!block || requestwaiting) return afterwake::serve;
  if (stopby && now - quietfrom >= quietbeforestop && !requestcoming()) return afterwake::stop;
  return afterwake::wait;
}
