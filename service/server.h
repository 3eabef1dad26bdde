// The request loop: one request frame in, one sealed reply frame out, one
// requester at a time.  It touches the world only through its
// serviceenvironment.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "device/lookup.h"
#include "service/environment.h"
#include "service/governing.h"
#include "service/requesters.h"
#include "service/status.h"
#include "service/waiting.h"

// What the request loop owes a supervisor (systemd), when there is one:
// it calls `alive` at most once per half `wake`, while it waits for
// requests (the wait wakes often, to govern connections) and between them;
// with `stoppable`, once the environment tells that a stop was asked it
// answers what it has taken and what follows closely, then stops.  The
// default is none of it: the loop never stops by itself.
struct supervision {
  std::optional<std::chrono::milliseconds> wake;
  std::function<void()> alive;
  bool stoppable = false;
  // Told the status line, at most once a second and when it changed.
  std::function<void(const std::string& text)> status;
};

// How the loop ended: stopped as asked (0), or on a failure (1) that
// `why` names (a receive or a send that failed: its line for the journal;
// empty when the lookup's lines, already written, say it).
struct servingend {
  int status = 0;
  std::string why;
};

// What looking up the serial for one request gave: the serial text, or
// that the process must end (a mount table that cannot be opened for
// another reason than want of descriptors).  Its lines are written through
// the environment and its outcome goes to the status.
struct serialfound {
  std::string serial;
  bool endsprocess = false;
};
serialfound findusbserial(const serviceenvironment& env, servicestatus& status);

// Takes the requests waiting on each socket that may have some (`unread`,
// cleared for those read to the end), without waiting for more, until
// none is left or the service holds its most, queued for their turn
// under their connection's source address; those past their peer's share
// go to `refused`, to be answered empty at once.  The count of messages
// taken.
std::size_t takewaiting(const serviceenvironment& env, std::vector<bool>& unread,
                        waitingrequests& waiting, std::vector<received>& refused,
                        governor& g);

// What answering one request came to.
enum class answered { none, empty, sealed, endsprocess };

// What the loop keeps for its watchers (server.cc).
struct watchingstate;

// Answers the request whose turn it is (there must be one): its reply is
// made, the reply pause passes while the connections are governed, then
// the reply is sent (and its socket marked `unread`); when the lookup ends
// the process, nothing is sent.  A watch request whose requester knows the
// answer is held in `watching` instead, and nothing is sent yet.
answered answernext(const serviceenvironment& env, std::vector<bool>& unread,
                    waitingrequests& waiting, governor& g, admission& gate,
                    servicestatus& status, watchingstate& watching);

// Answers requests on the environment's sockets as a REP socket would (each
// reply goes back on its request's socket with its envelope), one request
// at a time across them all, in turns by source address, sealing the
// serial for the requesters `gate` admits (the empty reply for others),
// until a receive or a send fails, the lookup ends the process, or a stop
// asked has been honoured.  Watch requests wait until the answer for their
// key differs from the one their token tells, or their time-out: the
// watchers an event concerns are told together, after one reply pause.  Between requests and in the pause before each
// reply it governs the sockets' connections through `g`, on the
// environment's clock.
servingend serve(const serviceenvironment& env, governor& g, admission& gate,
                 const supervision& supervisor = {});
