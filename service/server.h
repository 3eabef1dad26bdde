// The request loop: one request frame in, one sealed reply frame out, one
// requester at a time.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <zmq.hpp>

#include "service/governing.h"
#include "service/requesters.h"

// Bounds what one connection can make the service hold: a few queued
// requests per peer, each no longer than the largest key the service
// serves could need.  Set before the socket is bound.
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

// Answers requests on a bound ROUTER socket as a REP socket would (each
// reply goes back with its request's envelope), one request at a time,
// sealing the serial for the requesters `gate` admits (the empty reply for
// others),
// until a receive or a send fails; then reports the failure on standard
// error and returns exit status 1; returns 0 when stopped as asked.
// Between requests and in the pause before each reply it governs the
// socket's connections through `g`.
int serve(zmq::socket_t& socket, governor& g, admission& gate,
          const supervision& supervisor = {});
