// The request loop: one request frame in, one sealed reply frame out, one
// requester at a time.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "service/governing.h"
#include "service/requesters.h"

// Bounds what one connection can make the service hold: a few queued
// requests per peer, each no longer than the largest key the service
// serves could need; and sets the queue of connections not yet accepted.
// Set before the socket is bound.
void limitrequests(zmq::socket_t& socket);

// What the request loop owes a supervisor (systemd), when there is one:
// it calls `alive` at most once per half `wake`, while it waits for
// requests (the wait wakes often, to govern connections) and between them;
// once `stopfd` turns readable it answers what it has taken and what
// follows closely, then stops.  The default is none of it: the loop never
// stops by itself.
struct supervision {
  std::optional<std::chrono::milliseconds> wake;
  void (*alive)() = nullptr;
  int stopfd = -1;
  // Told the status line, at most once a second and when it changed.
  void (*status)(const std::string& text) = nullptr;
};

// The bound ROUTER sockets served: the null-security exchange's, and the
// CURVE one's when there is a usable key.
using servicesockets = std::vector<zmq::socket_t*>;

// Answers requests on bound ROUTER sockets as a REP socket would (each
// reply goes back on its request's socket with its envelope), one request
// at a time across them all, in turns by source address, sealing the
// serial for the requesters `gate` admits (the empty reply for others),
// until a receive or a send fails; then reports the failure on standard
// error and returns exit status 1; returns 0 when stopped as asked.
// Between requests and in the pause before each reply it governs the
// sockets' connections through `g`.
int serve(const servicesockets& sockets, governor& g, admission& gate,
          const supervision& supervisor = {});
