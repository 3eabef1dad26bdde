// The request loop's environment over the service's bound ROUTER sockets
// and the system's clocks: ZeroMQ's side of the loop.
#pragma once

#include <string>
#include <vector>

#include <zmq.hpp>

#include "service/changes.h"
#include "service/environment.h"

// Bounds what one connection can make the service hold: a few queued
// requests per peer, each no longer than the largest key the service
// serves could need; and sets the queue of connections not yet accepted.
// Set before the socket is bound.
void limitrequests(zmq::socket_t& socket);

// The bound ROUTER sockets served: the null-security exchange's, and the
// CURVE one's when there is a usable key.
using servicesockets = std::vector<zmq::socket_t*>;

// What the environment looks at: libzmq's descriptor of each socket, which
// turns readable when news comes to it (a message on a connection it had
// read to the end, a new connection), the stop signal's, and the
// governor's (newsdescriptors).
struct socketwatch {
  std::vector<int> fds;
  int stopfd = -1;
  changesources changes;
  std::vector<int> governing;
};

// The environment of a loop serving `sockets`, told of a stop asked when
// `stopfd` (a signalfd; -1 for none) turns readable, its lookup the
// system's own.  Its lines go nowhere and no folder of requesters is
// watched (the process's environment, in main.cc, gives both).  Its looks
// wait on `changes` and on the governor's descriptors `governing` too.  The
// sockets must outlive it.
class socketenvironment : public serviceenvironment {
 public:
  socketenvironment(const servicesockets& sockets, int stopfd, const changesources& changes = {},
                    std::vector<int> governing = {});

  std::size_t sockets() const override;
  result<socketlook> look(milliseconds wait, bool watchstop) const override;
  bool take(std::size_t from, received& request, int& fd) const override;
  void send(received& request, const std::string& reply) const override;
  void sendwatch(std::size_t from, const std::vector<std::string>& envelope,
                 const std::string& reply, const std::string& token) const override;
  std::string epoch() const override;
  clocktime now() const override;
  walltime wallnow() const override;
  void sleepuntil(clocktime until) const override;
  bool requesterschanged(clocktime now) const override;
  // No folder is watched: none changes.
  bool requesterstold() const override { return true; }
  lookupoutcome lookup() const override;
  void write(const std::string& out, const std::string& err) const override;
  void ended(bool asked) const override;

 private:
  servicesockets served;
  std::vector<bool> curve;  // by socket: it speaks CURVE
  socketwatch looked;
};
