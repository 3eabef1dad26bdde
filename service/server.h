// The request loop: one request frame in, one sealed reply frame out, one
// requester at a time.
#pragma once

#include <zmq.hpp>

// Answers requests on a bound REP socket until a receive or a send fails;
// then reports the failure on standard error and returns exit status 1.
int serve(zmq::socket_t& socket);
