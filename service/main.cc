// sealed-seriald: answers each requester's RSA public key with the serial
// number of the tagged USB stick, sealed under that key, on port 7902 and,
// for requesters that pin the service's key, under CURVE on port 7903.  No
// options and no state; what the operator may set is the folder of allowed
// requesters, and the service's key pair.
#include <malloc.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include <zmq.hpp>

#include "service/changes.h"
#include "service/limits.h"
#include "service/reports.h"
#include "service/server.h"
#include "service/servicekey.h"
#include "service/sockets.h"
#include "service/status.h"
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

// Where the secret key is read from, and how the lines name it.
struct secretsource {
  std::string path;
  std::string shown;
};

secretsource servicesecretfrom(const char* credentialsdirectory) {
  const std::string path = servicesecretsource(credentialsdirectory);
  if (path == servicesecretpath) return {path, path};
  // systemd hands over an empty credential when no key was opened for this
  // boot.
  return {path, std::string("the key opened for this boot (the credential ") +
                    servicecredential + ", empty when none was opened)"};
}

// Listens on the CURVE socket for `passed` sockets or, run by hand, on
// port 7903 itself.  Without a usable secret key, or when the port cannot
// be had, one line says why and the service goes on without it: the
// null-security exchange never depends on it.
std::optional<zmq::socket_t> curvesocket(zmq::context_t& context, governor& g,
                                         const passedsockets& passed, bool activated,
                                         std::string& unopened) {
  const std::string notserved = "port 7903 (CURVE) not served: ";
  // Under systemd without the CURVE socket, either the sealed key did not
  // open at this boot (its unit says why), or the operator has closed the
  // port.
  if (activated && passed.curve.empty()) {
    unopened = unopenedreason(getenv("CREDENTIALS_DIRECTORY"));
    if (!unopened.empty()) report(priority::warning, notserved + unopened);
    return std::nullopt;
  }
  const secretsource source = servicesecretfrom(getenv("CREDENTIALS_DIRECTORY"));
  result<std::string> secret = readservicesecret(source.path, source.shown, servicepublicpath);
  if (!secret) {
    report(priority::warning, notserved + secret.why);
    return std::nullopt;
  }
  std::string step = "socket";
  try {
    zmq::socket_t socket(context, zmq::socket_type::router);
    limitrequests(socket);
    socket.set(zmq::sockopt::affinity, curveaffinity);
    socket.set(zmq::sockopt::curve_server, 1);
    socket.set(zmq::sockopt::curve_secretkey, zmq::const_buffer(secret->data(), secret->size()));
    watchconnections(g, context, socket, curvehandshakebytes);
    if (activated) {
      const result<done> used = usepassedsockets(socket, passed.curve, curveendpoint, step);
      if (!used) {
        std::fill(secret->begin(), secret->end(), '\0');
        report(priority::warning, notserved + step + ": " + used.why);
        return std::nullopt;
      }
    } else {
      step = std::string("bind ") + curveendpoint;
      socket.bind(curveendpoint);
    }
    std::fill(secret->begin(), secret->end(), '\0');
    return socket;
  } catch (const zmq::error_t& failure) {
    std::fill(secret->begin(), secret->end(), '\0');
    report(priority::warning, notserved + step + ": " + failure.what());
    return std::nullopt;
  }
}

// The process's environment: the sockets' and the system's, its lookup's
// lines on the process's own streams ("NoUSBdevise" on standard output,
// the mount table's failures on standard error), and the allowed folder
// watched.
class processenvironment final : public socketenvironment {
 public:
  processenvironment(const servicesockets& sockets, int stopfd, const changesources& changes,
                     const governor& g, folderchange requesters)
      : socketenvironment(sockets, stopfd, changes, newsdescriptors(g)),
        requesters(std::move(requesters)) {}

  void write(const std::string& out, const std::string& err) const override {
    fputs(out.c_str(), stdout);
    fputs(err.c_str(), stderr);
  }
  bool requesterschanged(clocktime now) const override { return requesters(now); }
  bool requesterstold() const override { return requesters.told(); }

 private:
  folderchange requesters;
};

// Serves `sockets` until the loop ends, and gives the process's exit
// status: 1 after a failed receive or send (its line written here) or a
// mount table that cannot be opened (its lines written as it was looked
// up), 0 when stopped as asked.
int servesockets(const servicesockets& sockets, governor& g, admission& gate,
                 const folderchange& requesterschanged, const supervision& supervisor,
                 int stopfd, const changesources& changes) {
  const processenvironment env(sockets, stopfd, changes, g, requesterschanged);
  const servingend end = serve(env, g, gate, supervisor);
  if (!end.why.empty()) report(priority::err, end.why);
  return end.status;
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
  // Under the socket units, systemd holds the listening sockets across
  // restarts: the service then stops when asked (SIGTERM), after answering
  // what it has taken, instead of dropping it.
  const passedsockets passed = takepassedsockets();
  const bool activated = socketactivated(passed);
  supervision supervisor;
  supervisor.wake = watchdogwake();
  supervisor.alive = notifyalive;
  if (notifying()) supervisor.status = notifystatus;
  const int stopfd = activated ? stopsignaldescriptor() : -1;
  supervisor.stoppable = stopfd >= 0;
  std::string step = "context";
  try {
    zmq::context_t context(iothreads, maxsockets);
    result<governor> governed = governconnections();
    if (!governed) {
      report(priority::err, step + ": " + governed.why);
      return 1;
    }
    governor& g = *governed;
    step = "socket";
    // ROUTER sockets, answered as REP answers: requesters see no
    // difference, and the service can read every waiting request, which
    // REP's one-at-a-time receive never does (see serve).
    zmq::socket_t plain(context, zmq::socket_type::router);
    limitrequests(plain);
    plain.set(zmq::sockopt::affinity, plainaffinity);
    watchconnections(g, context, plain, handshakebytes);
    servicesockets sockets;
    if (!activated) {
      step = std::string("bind ") + serviceendpoint;
      plain.bind(serviceendpoint);
      sockets.push_back(&plain);
    } else if (!passed.plain.empty()) {
      const result<done> used = usepassedsockets(plain, passed.plain, serviceendpoint, step);
      if (!used) {
        report(priority::err, step + ": " + used.why);
        return 1;
      }
      sockets.push_back(&plain);
    }
    std::string unopened;
    std::optional<zmq::socket_t> curve = curvesocket(context, g, passed, activated, unopened);
    if (supervisor.status && !unopened.empty()) {
      supervisor.status = [unopened](const std::string& line) {
        notifystatus(statuswithclosedport(unopened, line));
      };
    }
    if (curve) sockets.push_back(&*curve);
    // Watched before the folder is first read and before the first
    // lookup, so that no change in between goes unseen by watchers.
    const changesources changes = watchchanges();
    const folderchange requesterschanged = watchfolder(requestersfolder, changes.pollset);
    admission gate{readrequesters(requestersfolder, folderfiles()), {}};
    notifyready();
    return servesockets(sockets, g, gate, requesterschanged, supervisor, stopfd, changes);
  } catch (const zmq::error_t& failure) {
    report(priority::err, step + ": " + failure.what());
    return 1;
  }
}
