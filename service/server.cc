#include "service/server.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "device/lookup.h"
#include "sealing/sealing.h"
#include "service/governing.h"
#include "service/limits.h"
#include "service/reports.h"
#include "service/status.h"
#include "service/waiting.h"

namespace {

// Queues a received request for its turn under its connection's source
// address; past the peer's share, for the empty reply at once.  Either way
// its connection has sent a whole message.  One over the bound on an
// unfinished message is not answered at all: no requester sends one.
void takerequest(received& request, int fd, waitingrequests& waiting,
                 std::vector<received>& refused, governor& g) {
  noteheard(g, fd);
  if (overunfinishedbound(g, fd, request.wirebytes)) return;
  request.shape = framingof(request.frames);
  request.address = requestaddress(g, fd);
  if (!addwaiting(waiting, request, requestsqueuedperpeer)) {
    refused.push_back(std::move(request));
  }
}

// The reply to one received request: its sealed serial, or empty when the
// request is not a usable key or anything else fails while it is handled.
// Never throws, so that every request gets its one reply.
std::string chiperfindusb(const zmq::message_t& request, const std::string& address,
                          const requestsystem& system, admission& gate,
                          servicestatus& status) noexcept {
  try {
    CryptoPP::RSAFunction key = requesterkey(std::string_view(
        static_cast<const char*>(request.data()), request.size()));
    // A requester the operator has not named gets the empty reply, and
    // nothing is looked up for it.
    if (!admitted(gate, key, address, system.now())) {
      ++status.refused;
      return {};
    }
    return sealfor(key, [&system, &status] { return findusbserial(system, status); });
  } catch (...) {
    // A request that is not a key, or memory running out: the empty reply
    // still answers it, and serving goes on.
    return {};
  }
}

// Waits until the reply pause after `sealed` has passed.  A governing pass
// that falls due meanwhile is taken when it does: the connections are
// governed on time, the reply leaves no later for it, and a requester who
// asks again at once is not governed twice for one request.
void pausebeforereply(const requestsystem& system, governor& g, clocktime sealed) {
  const clocktime reply = sealed + replypause;
  if (g.state.nextpass < reply) {
    if (system.now() < g.state.nextpass) system.sleepuntil(g.state.nextpass);
    governpass(g);
  }
  system.sleepuntil(reply);
}

// ---- The system's side ----

// Receives one whole message: its envelope and no more of its request
// frames than the framing rule needs to tell, and what all its frames took
// on the wire.  False when none is waiting.
bool receivemessage(zmq::socket_t& socket, bool curve, received& request, int& fd) {
  zmq::message_t frame;
  if (!socket.recv(frame, zmq::recv_flags::dontwait)) return false;
  bool envelopefound = false;
  std::size_t requestframes = 0;
  fd = -1;
  for (std::size_t at = 0;; ++at) {
    // The routing id before the frames from the wire is the socket's own.
    if (at == 1) fd = sourcedescriptor(frame);
    if (at >= 1) request.wirebytes += wireframebytes(frame.size(), curve);
    const bool more = frame.more();
    const bool delimiter = !envelopefound && frame.size() == 0;
    if (frameworthkeeping(envelopefound, requestframes)) {
      request.frames.push_back(std::move(frame));
    }
    if (envelopefound) ++requestframes;
    envelopefound = envelopefound || delimiter;
    if (!more) return true;
    // The parts of a message arrive together: the rest is already there.
    frame = zmq::message_t();
    (void)socket.recv(frame, zmq::recv_flags::none);
  }
}

// Sends `reply` back on the socket its request came from, with its
// envelope.
void sendreply(const servicesockets& sockets, received& request, const std::string& reply) {
  zmq::socket_t& socket = *sockets[request.from];
  for (std::size_t i = 0; i < request.shape.envelope; ++i) {
    socket.send(request.frames[i], zmq::send_flags::sndmore);
  }
  socket.send(zmq::const_buffer(reply.empty() ? nullptr : reply.data(), reply.size()),
              zmq::send_flags::none);
}

// What the loop knows of each socket between its waits.  libzmq's
// descriptor of a socket turns readable when news comes to it (a message on
// a connection it had read to the end, a new connection); a socket is
// asked for messages only when that happened or when messages may wait
// that no news will announce: until it is first read to the end, after a
// take that stopped short, and after a send, which may itself take in the
// news.  A quiet socket then costs a request nothing.
struct socketnews {
  std::vector<int> fds;
  std::vector<bool> unread;
};

socketnews watchsockets(const servicesockets& sockets) {
  socketnews news;
  for (zmq::socket_t* socket : sockets) news.fds.push_back(socket->get(zmq::sockopt::fd));
  news.unread.assign(sockets.size(), true);
  return news;
}

bool anyunread(const socketnews& news) {
  return std::find(news.unread.begin(), news.unread.end(), true) != news.unread.end();
}

requestsystem socketcalls(const servicesockets& sockets, socketnews& news) {
  requestsystem system;
  system.sockets = sockets.size();
  std::vector<bool> curve;
  for (zmq::socket_t* socket : sockets) {
    curve.push_back(socket->get(zmq::sockopt::mechanism) == ZMQ_CURVE);
  }
  system.take = [&sockets, &news, curve](std::size_t from, received& request, int& fd) {
    if (!news.unread[from]) return false;
    if (receivemessage(*sockets[from], curve[from], request, fd)) return true;
    news.unread[from] = false;
    return false;
  };
  system.send = [&sockets, &news](received& request, const std::string& reply) {
    sendreply(sockets, request, reply);
    news.unread[request.from] = true;
  };
  system.now = clocknow;
  system.sleepuntil = [](clocktime until) { std::this_thread::sleep_until(until); };
  system.lookup = [] { return lookuptagged(realmounttable, realsysroot); };
  return system;
}

// Reports a failed receive or send and gives the exit status.  Replies
// still queued for slow peers must not hold up the exit that follows.
int stopserving(const servicesockets& sockets, const char* step,
                const zmq::error_t& failure) {
  report(priority::err, std::string(step) + ": " + failure.what());
  const int linger = 0;
  for (zmq::socket_t* socket : sockets) {
    zmq_setsockopt(socket->handle(), ZMQ_LINGER, &linger, sizeof linger);
  }
  return 1;
}

// --- Meeting the supervisor ---------------------------------------------

// The loop's dealings with its supervisor so far.
struct watchstate {
  clocktime lastalive{};
  std::optional<clocktime> stopby;
  clocktime quietfrom{};  // when a request was last taken or answered
  servicestatus status;
  statusnotice notice;
};

// Tells the supervisor the loop is alive, when half a wake interval has
// passed since it last did: a wait that ends a hair before its full
// interval must still count, or the next word would come only after two.
void keepalive(const supervision& supervisor, watchstate& state) {
  if (!supervisor.wake || !supervisor.alive) return;
  const clocktime now = clocknow();
  if (now - state.lastalive < *supervisor.wake / 2) return;
  supervisor.alive();
  state.lastalive = now;
}

// Tells the supervisor the status line, when it is due.
void tellstatus(const supervision& supervisor, watchstate& state, const governor& g) {
  if (!supervisor.status) return;
  state.status.held = g.state.table.size();
  state.status.dropped = g.state.dropped;
  const auto line = statusdue(state.notice, state.status, clocknow());
  if (line) supervisor.status(*line);
}

// Whether a request may be on its way on a connection held, as the
// connections are now.
bool requestcoming(governor& g) {
  governpass(g);
  return requestmaybecoming(g.state.table, clocknow(), freshconnection);
}

// Called at each pass of the loop.  With `block`, waits until a request is
// waiting; the wait wakes at least every pass interval, to govern the
// connections when their pass is due and to tell the supervisor the loop is
// alive.  Without it (requests are queued), or when a socket may have
// messages, only looks which sockets have news and whether a stop was
// asked: a socket read to the end is asked again only when it has news, so
// requests queued from one socket must not keep the others from being
// looked at.  False when the loop is to stop now: asked to stop, and no request
// came within the quiet time nor may be on its way, or the longest stop has
// passed.
bool awaitrequests(socketnews& news, governor& g, const supervision& supervisor,
                   watchstate& state, bool block) {
  block = block && !anyunread(news);
  for (;;) {
    // The stop signal's descriptor first, then the sockets'.
    std::vector<pollfd> items{{supervisor.stopfd, POLLIN, 0}};
    for (const int fd : news.fds) items.push_back({fd, POLLIN, 0});
    const bool stopwatched = supervisor.stopfd >= 0 && !state.stopby;
    pollfd* const first = stopwatched ? items.data() : items.data() + 1;
    const auto count = static_cast<nfds_t>(items.data() + items.size() - first);
    if (poll(first, count, block ? millisecondstopass(g) : 0) < 0 && errno != EINTR) {
      throw zmq::error_t();
    }
    for (std::size_t i = 0; i < news.fds.size(); ++i) {
      if (items[i + 1].revents & POLLIN) news.unread[i] = true;
    }
    if (block && millisecondstopass(g) == 0) governpass(g);
    keepalive(supervisor, state);
    tellstatus(supervisor, state, g);
    const clocktime now = clocknow();
    if (stopwatched && (items[0].revents & POLLIN)) {
      signalfd_siginfo info;
      (void)read(supervisor.stopfd, &info, sizeof info);
      state.stopby = now + longeststop;
      state.quietfrom = now;
      continue;
    }
    switch (nextafterwake(state.stopby, state.quietfrom, now, anyunread(news), block,
                          [&g] { return requestcoming(g); })) {
      case afterwake::serve:
        return true;
      case afterwake::stop:
        return false;
      case afterwake::wait:
        break;
    }
  }
}

// Ends serving as asked, giving the replies already sent a moment to leave.
int stopasked(const servicesockets& sockets) {
  for (zmq::socket_t* socket : sockets) socket->set(zmq::sockopt::linger, lingerafterstop);
  return 0;
}

}  // namespace

void limitrequests(zmq::socket_t& socket) {
  socket.set(zmq::sockopt::backlog, listenbacklog);
  socket.set(zmq::sockopt::rcvhwm, static_cast<int>(requestsqueuedperpeer));
  socket.set(zmq::sockopt::maxmsgsize, maxrequestbytes);
}

std::string findusbserial(const requestsystem& system, servicestatus& status) {
  const lookupoutcome outcome = system.lookup();
  status.lastfound = lookupfound(outcome);
  status.lastat = std::chrono::system_clock::now();
  const serviceanswer answer = answerforservice(outcome);
  fputs(answer.out.c_str(), stdout);
  fputs(answer.err.c_str(), stderr);
  if (answer.endsprocess) exit(1);
  return answer.serial;
}

std::size_t takewaiting(const requestsystem& system, waitingrequests& waiting,
                        std::vector<received>& refused, governor& g) {
  std::size_t taken = 0;
  // libzmq finishes a closed connection only when its fair queue reads it
  // again, which reading until none is left lets it do.
  for (std::size_t from = 0; from < system.sockets; ++from) {
    while (waiting.bytes < maxwaitingbytes) {
      received request;
      request.from = from;
      int fd = -1;
      if (!system.take(from, request, fd)) break;
      takerequest(request, fd, waiting, refused, g);
      ++taken;
    }
  }
  return taken;
}

bool answernext(const requestsystem& system, waitingrequests& waiting, governor& g,
                admission& gate, servicestatus& status) {
  received request = nextwaiting(waiting);
  // A message that has no envelope is not a request, and gets no reply.
  if (request.shape.kind == requestkind::unanswered) return false;
  const std::string reply =
      request.shape.kind == requestkind::sealed
          ? chiperfindusb(request.frames[request.shape.envelope], request.address, system,
                          gate, status)
          : std::string();
  pausebeforereply(system, g, system.now());
  notereply(g);
  system.send(request, reply);
  return !reply.empty();
}

int serve(const servicesockets& sockets, governor& g, admission& gate,
          const supervision& supervisor) {
  socketnews news = watchsockets(sockets);
  const requestsystem system = socketcalls(sockets, news);
  waitingrequests waiting;
  watchstate watch;
  for (;;) {
    std::vector<received> refused;
    try {
      if (!awaitrequests(news, g, supervisor, watch, waiting.turns.empty())) {
        return stopasked(sockets);
      }
      if (takewaiting(system, waiting, refused, g) > 0) watch.quietfrom = clocknow();
    } catch (const zmq::error_t& failure) {
      return stopserving(sockets, "receive", failure);
    }
    try {
      for (received& request : refused) {
        if (request.shape.kind != requestkind::unanswered) system.send(request, std::string());
      }
      if (!waiting.turns.empty()) {
        if (answernext(system, waiting, g, gate, watch.status)) ++watch.status.answered;
        watch.quietfrom = clocknow();
      }
    } catch (const zmq::error_t& failure) {
      return stopserving(sockets, "send", failure);
    }
    tellstatus(supervisor, watch, g);
  }
}
