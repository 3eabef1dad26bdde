// Everything the request loop asks of the world, taken whole: its sockets
// (looked at, taken from, sent on), the clocks, sleeping, where it finds
// the serial and where the process's lines go.  The system's calls in the
// service (service/sockets.h), a script in the tests, so that the loop the
// tests run is the loop the service runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "common/result.h"
#include "device/lookup.h"
#include "service/allowedfolder.h"
#include "service/changes.h"
#include "service/clock.h"
#include "service/limits.h"
#include "service/status.h"
#include "service/waiting.h"

// What one look at the sockets found.
struct socketlook {
  std::vector<bool> news;  // by socket: news came to it (messages may wait)
  bool stopasked = false;  // the stop signal came (only when it was watched)
  // The governor's descriptors that turned readable (newsdescriptors):
  // connection events or traffic came.
  std::vector<int> governing;
  changesseen changes;     // what the change sources told meanwhile
};

// Complete at compile time: an environment that leaves a call out does not
// build.  The calls are const: what they change is the world's (the
// sockets, the script), not the environment's.  Its clock is the process's
// one clock.
class serviceenvironment : public serviceclock {
 public:
  // Requests are taken from each socket in turn.
  virtual std::size_t sockets() const = 0;
  // Waits at most `wait` for news on any socket, for the governor, from the
  // change sources or, with `watchstop`, for the stop signal; zero only
  // looks.  Fails,
  // saying why, when the system cannot look.
  virtual result<socketlook> look(milliseconds wait, bool watchstop) const = 0;
  // Takes one whole message waiting on socket `from`, without waiting: its
  // envelope and no more of its request frames than the framing rule needs
  // to tell, what all its frames took on the wire, and the descriptor of
  // the connection it came from (-1 when none is named).  False when none
  // is waiting.
  virtual bool take(std::size_t from, received& request, int& fd) const = 0;
  // Sends `reply` back on the socket the request came from, after its
  // envelope.
  virtual void send(received& request, const std::string& reply) const = 0;
  // Sends a watch reply on socket `from`: the frames of `envelope`, then
  // `reply` and `token`.
  virtual void sendwatch(std::size_t from, const std::vector<std::string>& envelope,
                         const std::string& reply, const std::string& token) const = 0;
  // This start's epoch for the watch tokens (epochbytes of them, drawn at
  // random).
  virtual std::string epoch() const = 0;
  // Sleeps until `until`, resuming after interruptions.
  virtual void sleepuntil(clocktime until) const = 0;
  // The allowed requesters' folder watch: whether it may have changed
  // since it was last asked.
  virtual bool requesterschanged(clocktime now) const = 0;
  // Whether the looks tell of the folder's changes as they happen (see
  // socketlook's changes); when they do not, the folder is asked on time
  // while watchers wait.
  virtual bool requesterstold() const = 0;
  // The tagged volume looked up afresh.
  virtual lookupoutcome lookup() const = 0;
  // Writes the lookup's lines: `out` to standard output, `err` to standard
  // error (either may be empty).
  virtual void write(const std::string& out, const std::string& err) const = 0;
  // The loop has ended, asked to (`asked`) or on a failure: what is still
  // queued on the sockets is given a moment to leave, or none.
  virtual void ended(bool asked) const = 0;
};
