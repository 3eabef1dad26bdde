// Governs the connections peers hold to the service's socket: watches them
// come and go through the socket's monitor, drops those that hold too much
// or sit silent, and hands freed memory back once connections have closed.
// Runs between requests and in the pause before a reply, never while a
// request is handled.
#pragma once

#include <array>
#include <vector>

#include <zmq.hpp>

#include "service/connections.h"
#include "service/status.h"

struct governor {
  zmq::socket_t monitor;  // the ROUTER socket's connection events
  connections table;
  std::vector<int> heard;  // descriptors complete messages came from since the last pass
  connectionlimits limits;
  milliseconds nextpass = 0;
  milliseconds lastclose = -1;  // the latest close not yet followed by a trim
  milliseconds lasttrim = 0;
  std::array<std::size_t, droprulecount> dropped{};  // since start, by rule
  dropreports drops;  // the journal's summaries of them
};

// Sets on `socket`, before it is bound, what every accepted connection
// gets (TCP keepalive, so that vanished peers are found), and starts
// watching its connections.
governor governconnections(zmq::context_t& context, zmq::socket_t& socket);

// The monotonic clock, in milliseconds.
milliseconds monotonicnow();

// Notes that a complete message came from the connection it was read
// from (libzmq names its descriptor on every frame from the wire).
void noteheard(governor& g, const zmq::message_t& wireframe);

// One pass: takes the connection events, looks at what each connection
// has sent, drops those the rules name, and hands freed memory back once
// connections have closed.  Sets the time of the next pass.
void governpass(governor& g);

// Milliseconds until the next pass is due (0 when it is).
int millisecondstopass(const governor& g);
