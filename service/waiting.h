// Requests the service has taken from its ROUTER socket and not yet
// answered, in turns by source address.  No socket is touched here.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "service/framing.h"
#include "service/limits.h"

// A message as the service took it: its frames, what they are (worked out
// once, as it is received), and the source address it came from.
struct received {
  message frames;
  framing shape{requestkind::unanswered, 0};
  std::string address;
  std::size_t from = 0;  // the service's socket it came on, which the reply goes back on
  std::uint64_t wirebytes = 0;  // what all its frames took on the wire
  int fd = -1;  // the descriptor of the connection it came from, when named
};

// The peer a request came from: its socket and its first frame (routing
// ids are each socket's own).
std::string peerof(const received& request);

// Requests answered in turn by source address, and within an address a
// peer (a routing id) at a time in turn, so that a host that sends many at
// once, on one connection or on many, waits for its own and no one else's.
struct waitingrequests {
  std::map<std::string, std::deque<received>> bypeer;  // by socket and routing id, oldest first
  // Per source address, its peers with requests, next first.
  std::map<std::string, std::deque<std::string>> byaddress;
  std::deque<std::string> turns;  // source addresses with requests, next first
  std::size_t bytes = 0;          // held in all, frames and their handles
};

// What a message holds in memory: its frames' bytes and their handles.
std::size_t messagebytes(const message& frames);

// Queues a request for its turn, the peer being its socket and its first
// frame (routing ids are each socket's own); false,
// and nothing queued, when that peer already has `perpeer` waiting.
bool addwaiting(waitingrequests& waiting, received& request, std::size_t perpeer);

// The oldest request of the next peer of the address whose turn it is
// (there must be one); the peer and the address go to the back of their
// turns when they have more.
received nextwaiting(waitingrequests& waiting);

// ---- The wait for requests ----

// What the request loop does after each wake of its wait.
enum class afterwake {
  serve,  // take the requests waiting and answer them
  wait,   // wait on
  stop,   // stop serving, as asked
};

// Once asked to stop (`stopby` set: the longest stop's end), the loop goes
// on serving until no request has come since `quietfrom` for the quiet time
// and `requestcoming` says none may be on its way, or the longest stop has
// passed.  `requestwaiting`: a request waits on the socket; `block`: the
// loop has none queued and waits for one.
afterwake nextafterwake(const std::optional<clocktime>& stopby, clocktime quietfrom,
                        clocktime now, bool requestwaiting, bool block,
                        const std::function<bool()>& requestcoming);
