#include "service/waiting.h"

#include <utility>

framing framingof(const message& frames) {
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].size() == 0 && frames[i].more()) {
      const std::size_t envelope = i + 1;
      const std::size_t requestframes = frames.size() - envelope;
      // Frames past the last one kept still count as a frame after it.
      const bool cutshort = frames.back().more();
      return {requestframes == 1 && !cutshort ? requestkind::sealed
                                              : requestkind::answeredempty,
              envelope};
    }
  }
  return {requestkind::unanswered, 0};
}

bool frameworthkeeping(bool envelopefound, std::size_t requestframes) {
  return !envelopefound || requestframes < 2;
}

std::size_t messagebytes(const message& frames) {
  std::size_t bytes = 0;
  for (const zmq::message_t& frame : frames) bytes += frame.size() + sizeof frame;
  return bytes;
}

bool addwaiting(waitingrequests& waiting, message& frames, const std::string& address,
                std::size_t perpeer) {
  const std::string peer = frames.front().to_string();
  peerrequests& mine = waiting.bypeer[peer];
  if (mine.requests.size() >= perpeer) return false;
  if (mine.requests.empty()) {
    mine.address = address;
    std::deque<std::string>& peers = waiting.byaddress[address];
    if (peers.empty()) waiting.turns.push_back(address);
    peers.push_back(peer);
  }
  waiting.bytes += messagebytes(frames);
  mine.requests.push_back(std::move(frames));
  return true;
}

message nextwaiting(waitingrequests& waiting) {
  const std::string address = std::move(waiting.turns.front());
  waiting.turns.pop_front();
  std::deque<std::string>& peers = waiting.byaddress[address];
  const std::string peer = std::move(peers.front());
  peers.pop_front();
  peerrequests& mine = waiting.bypeer[peer];
  message frames = std::move(mine.requests.front());
  mine.requests.pop_front();
  waiting.bytes -= messagebytes(frames);
  if (mine.requests.empty()) {
    waiting.bypeer.erase(peer);
  } else {
    peers.push_back(peer);
  }
  if (peers.empty()) {
    waiting.byaddress.erase(address);
  } else {
    waiting.turns.push_back(address);
  }
  return frames;
}
