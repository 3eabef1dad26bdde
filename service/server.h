// The request loop: one request frame in, one sealed reply frame out, one
// requester at a time.
#pragma once

#include <string>

#include <zmq.hpp>

// The reply to one received request: its sealed serial, or empty when the
// request is not a usable key or anything else fails while it is handled.
// Never throws, so that every request gets its one reply.
std::string replyto(const zmq::message_t& request) noexcept;

// Waits 10 ms, resuming after interruptions for the time that remains.
void pausebeforereply();

// Answers requests on a bound REP socket until a receive or a send fails;
// then reports the failure on standard error and returns exit status 1.
int serve(zmq::socket_t& socket);
