// sealed-seriald: answers each requester's RSA public key with the serial
// number of the tagged USB stick, sealed under that key.  No options and no
// state; what the operator may set is the folder of allowed requesters.
#include <malloc.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <string>

#include <zmq.hpp>

#include "service/limits.h"
#include "service/reports.h"
#include "service/server.h"
#include "service/supervisor.h"

namespace {

// Every peer's connection holds a descriptor: take all the system allows
// (nothing here uses select(), which could not watch the higher ones).
void raisedescriptorlimit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  // Nothing is configurable: an argument given in the belief that it is
  // (a port, --help) must not leave a service running on other terms.
  if (argc > 1) {
    report(priority::err, std::string("sealed-seriald: takes no arguments (given: ") +
                              argv[1] + ")");
    return 64;
  }
  raisedescriptorlimit();
  // libzmq's per-connection buffers and pipe chunks are 8 to 16 KiB: as
  // mappings of their own, a flood's closed connections leave no pages
  // scattered through the heap.
  mallopt(M_MMAP_THRESHOLD, mmapthreshold);
  // A log pipe whose reader has gone must not end the service: the write
  // fails and serving goes on.
  signal(SIGPIPE, SIG_IGN);
  // Each "NoUSBdevise" reaches a pipe or journal as it is written.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // The 10 ms pause before every reply is most of a request's time; the
  // default 50 us timer slack would add up to that much to each one.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  // Under sealed-seriald.socket, systemd holds the listening socket across
  // restarts: the service then stops when asked (SIGTERM), after answering
  // what it has taken, instead of dropping it.
  const int passed = passedsockets();
  supervision supervisor;
  supervisor.wake = watchdogwake();
  supervisor.alive = notifyalive;
  if (notifying()) supervisor.status = notifystatus;
  if (passed > 0) supervisor.stopfd = stopsignaldescriptor();
  std::string step = "context";
  try {
    zmq::context_t context(iothreads, maxsockets);
    step = "socket";
    // A ROUTER socket, answered as REP answers: requesters see no
    // difference, and the service can read every waiting request, which
    // REP's one-at-a-time receive never does (see serve).
    zmq::socket_t socket(context, zmq::socket_type::router);
    limitrequests(socket);
    governor g = governconnections(context, socket);
    if (passed > 0) {
      usepassedsockets(socket, passed, step);
    } else {
      step = std::string("bind ") + serviceendpoint;
      socket.bind(serviceendpoint);
    }
    admission gate{watchrequesters(requestersfolder), {}};
    notifyready();
    return serve(socket, g, gate, supervisor);
  } catch (const zmq::error_t& failure) {
    report(priority::err, step + ": " + failure.what());
    return 1;
  }
}
