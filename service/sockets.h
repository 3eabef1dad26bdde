// The request loop's environment over the service's bound ROUTER sockets
// and the system's clocks: ZeroMQ's side of the loop.
#pragma once

#include <vector>

#include <zmq.hpp>

#include "service/changes.h"
#include "service/environment.h"

// Bounds what one connection can make the service hold: a few queued
// requests per peer, each no longer than the largest key the service
// serves could need; and sets the queue of connections not yet accepted.
// Set before the socket is bound.
void limitrequests(zmq::socket_t& socket);

// The bound ROUTER sockets served: the null-security exchange's, and the
// CURVE one's when there is a usable key.
using servicesockets = std::vector<zmq::socket_t*>;

// The environment of a loop serving `sockets`, told of a stop asked when
// `stopfd` (a signalfd; -1 for none) turns readable, its lookup the
// system's own.  Its lines go nowhere until `write` is set, and no folder
// of requesters is watched until `requesterschanged` is.  Its looks wait
// on `changes` too.  The sockets must outlive it.
serviceenvironment socketenvironment(const servicesockets& sockets, int stopfd,
                                     const changesources& changes = {});
