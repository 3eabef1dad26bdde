// The request loop: one request frame in, one sealed reply frame out, one
// requester at a time.
#pragma once

#include <zmq.hpp>

#include "service/governing.h"

// Bounds what one connection can make the service hold: a few queued
// requests per peer, each no longer than the largest key the service
// serves could need.  Set before the socket is bound.
void limitrequests(zmq::socket_t& socket);

// Answers requests on a bound ROUTER socket as a REP socket would (each
// reply goes back with its request's envelope), one request at a time,
// until a receive or a send fails; then reports the failure on standard
// error and returns exit status 1.  Between requests and in the pause
// before each reply it governs the socket's connections through `g`.
int serve(zmq::socket_t& socket, governor& g);
