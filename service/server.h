// The request loop: one request frame in, one sealed reply frame out, one
// requester at a time.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "device/lookup.h"
#include "service/governing.h"
#include "service/requesters.h"
#include "service/status.h"
#include "service/waiting.h"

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

// What the request loop does to its sockets and its clock, and where it
// finds the serial: the system's calls in the service, a script in the
// tests.
struct requestsystem {
  std::size_t sockets = 0;  // requests are taken from each in turn
  // Takes one whole message waiting on socket `from`, without waiting: its
  // envelope and no more of its request frames than the framing rule needs
  // to tell, what all its frames took on the wire, and the descriptor of
  // the connection it came from (-1 when none is named).  False when none
  // is waiting.
  std::function<bool(std::size_t from, received& request, int& fd)> take;
  // Sends `reply` back on the socket the request came from, after its
  // envelope.
  std::function<void(received& request, const std::string& reply)> send;
  std::function<clocktime()> now;
  // Sleeps until `until`, resuming after interruptions.
  std::function<void(clocktime until)> sleepuntil;
  // The tagged volume looked up afresh.
  std::function<lookupoutcome()> lookup;
};

// The serial text of the tagged volume's USB device, looked up afresh:
// what was found goes to the status, the lines of answerforservice are
// written, and the process ends where it says so.
std::string findusbserial(const requestsystem& system, servicestatus& status);

// Takes the requests waiting on each socket, without waiting for more,
// until none is left or the service holds its most, queued for their turn
// under their connection's source address; those past their peer's share
// go to `refused`, to be answered empty at once.  The count of messages
// taken.
std::size_t takewaiting(const requestsystem& system, waitingrequests& waiting,
                        std::vector<received>& refused, governor& g);

// Answers the request whose turn it is (there must be one): its reply is
// made, the reply pause passes while the connections are governed, then
// the reply is sent.  True when it was sent and not empty.
bool answernext(const requestsystem& system, waitingrequests& waiting, governor& g,
                admission& gate, servicestatus& status);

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
