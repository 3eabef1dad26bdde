// Everything the request loop asks of the world, taken whole: its sockets
// (looked at, taken from, sent on), the clocks, sleeping, where it finds
// the serial and where the process's lines go.  The system's calls in the
// service (service/sockets.h), a script in the tests, so that the loop the
// tests run is the loop the service runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "device/lookup.h"
#include "service/allowedfolder.h"
#include "service/changes.h"
#include "service/limits.h"
#include "service/status.h"
#include "service/waiting.h"

// What one look at the sockets found.
struct socketlook {
  std::vector<bool> news;  // by socket: news came to it (messages may wait)
  bool stopasked = false;  // the stop signal came (only when it was watched)
  changesseen changes;     // what the change sources told meanwhile
};

struct serviceenvironment {
  std::size_t sockets = 0;  // requests are taken from each in turn
  // Waits at most `wait` for news on any socket, from the change sources
  // or, with `watchstop`, for the stop signal; zero only looks.  Throws
  // zmq::error_t when it cannot.
  std::function<socketlook(milliseconds wait, bool watchstop)> look;
  // Takes one whole message waiting on socket `from`, without waiting: its
  // envelope and no more of its request frames than the framing rule needs
  // to tell, what all its frames took on the wire, and the descriptor of
  // the connection it came from (-1 when none is named).  False when none
  // is waiting.
  std::function<bool(std::size_t from, received& request, int& fd)> take;
  // Sends `reply` back on the socket the request came from, after its
  // envelope.
  std::function<void(received& request, const std::string& reply)> send;
  // Sends a watch reply on socket `from`: the frames of `envelope`, then
  // `reply` and `token`.
  std::function<void(std::size_t from, const std::vector<std::string>& envelope,
                     const std::string& reply, const std::string& token)>
      sendwatch;
  // This start's epoch for the watch tokens (epochbytes of them, drawn at
  // random).
  std::function<std::string()> epoch;
  std::function<clocktime()> now;
  std::function<walltime()> wallnow;
  // Sleeps until `until`, resuming after interruptions.
  std::function<void(clocktime until)> sleepuntil;
  // The allowed requesters' folder watch: whether it may have changed
  // since it was last asked.
  folderchange requesterschanged;
  // The tagged volume looked up afresh.
  std::function<lookupoutcome()> lookup;
  // Writes the lookup's lines: `out` to standard output, `err` to standard
  // error (either may be empty).
  std::function<void(const std::string& out, const std::string& err)> write;
  // The loop has ended, asked to (`asked`) or on a failure: what is still
  // queued on the sockets is given a moment to leave, or none.
  std::function<void(bool asked)> ended;
};
