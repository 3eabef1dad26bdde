// Requests the service has taken from its ROUTER socket and not yet
// answered, and the envelope each reply must go back with.  No socket is
// touched here.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <zmq.hpp>

// The frames of one message as a ROUTER socket hands it over: the envelope
// (the peer's routing id, any labels a proxy added, then an empty frame)
// and the request's frames.
using message = std::vector<zmq::message_t>;

// Requests answered a peer at a time in turn, so that a peer that sends
// many at once waits for its own and no one else's.
struct waitingrequests {
  std::map<std::string, std::deque<message>> bypeer;  // by routing id
  std::deque<std::string> turns;  // peers with requests, next first
  std::size_t bytes = 0;          // held in all, frames and their handles
};

// What a message holds in memory: its frames' bytes and their handles.
std::size_t messagebytes(const message& frames);

// Queues a request for its peer's turn, the peer being its first frame;
// false, and nothing queued, when that peer already has `perpeer` waiting.
bool addwaiting(waitingrequests& waiting, message& frames, std::size_t perpeer);

// The oldest request of the peer whose turn it is (there must be one);
// that peer goes to the back of the turns when it has more.
message nextwaiting(waitingrequests& waiting);

// The count of envelope frames: up to and including the first empty frame
// that has frames after it.  Nothing when there is none: such a message is
// not a request (a REP socket drops it unanswered).
std::optional<std::size_t> envelopelength(const message& frames);
