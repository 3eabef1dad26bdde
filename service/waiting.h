// Requests the service has taken from its ROUTER socket and not yet
// answered, the envelope each reply must go back with, and what a received
// message is to the service.  No socket is touched here.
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

// What a received message is to the service, and so what it answers.
enum class requestkind {
  unanswered,   // no envelope: not a request (a REP socket drops it)
  answeredempty,  // an envelope, then no frame or several: outside the exchange
  sealed,       // an envelope, then exactly one frame: a requester's key
};

struct framing {
  requestkind kind;
  std::size_t envelope;  // frames the reply goes back with (none when unanswered)
};

// The one framing rule of the exchange.  The envelope runs up to and
// including the first empty frame that has frames after it; a request is
// the one frame after its envelope.  `frames` may end early (the service
// keeps no more of a message than the rule needs to tell, see
// framesworthkeeping): a message of more frames than were kept has its
// last kept frame marked "more".
framing framingof(const message& frames);

// How many more frames of a message still being received can change what
// framingof says of it: none once an envelope and two frames after it are
// held.  `envelopefound` and `requestframes` describe the frames held so far.
bool frameworthkeeping(bool envelopefound, std::size_t requestframes);

// Requests answered in turn by the peer's source address, and within an
// address a connection at a time in turn, so that a host that sends many
// at once, on one connection or on many, waits for its own and no one
// else's.
struct peerrequests {
  std::string address;          // the source address it is queued under
  std::deque<message> requests;  // oldest first
};

struct waitingrequests {
  std::map<std::string, peerrequests> bypeer;  // by routing id
  // Per source address, its peers with requests, next first.
  std::map<std::string, std::deque<std::string>> byaddress;
  std::deque<std::string> turns;  // source addresses with requests, next first
  std::size_t bytes = 0;          // held in all, frames and their handles
};

// What a message holds in memory: its frames' bytes and their handles.
std::size_t messagebytes(const message& frames);

// Queues a request for its turn, the peer being its first frame and
// `address` the host it came from; false, and nothing queued, when that
// peer already has `perpeer` waiting.
bool addwaiting(waitingrequests& waiting, message& frames, const std::string& address,
                std::size_t perpeer);

// The oldest request of the next peer of the address whose turn it is
// (there must be one); the peer and the address go to the back of their
// turns when they have more.
message nextwaiting(waitingrequests& waiting);
