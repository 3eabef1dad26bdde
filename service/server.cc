#include "service/server.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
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

// Receives one whole message: its envelope and no more of its request
// frames than the framing rule needs to tell.  False when `flags` says not
// to wait and none is waiting.
bool receivemessage(zmq::socket_t& socket, message& frames, zmq::recv_flags flags) {
  zmq::message_t frame;
  if (!socket.recv(frame, flags)) return false;
  bool envelopefound = false;
  std::size_t requestframes = 0;
  for (;;) {
    const bool more = frame.more();
    const bool delimiter = !envelopefound && frame.size() == 0;
    if (frameworthkeeping(envelopefound, requestframes)) frames.push_back(std::move(frame));
    if (envelopefound) ++requestframes;
    envelopefound = envelopefound || delimiter;
    if (!more) return true;
    // The parts of a message arrive together: the rest is already there.
    frame = zmq::message_t();
    (void)socket.recv(frame, zmq::recv_flags::none);
  }
}

// Queues a received request for its turn under its connection's source
// address; past the peer's share, for the empty reply at once.  Either way
// its connection has sent a whole message.
void takerequest(received& request, waitingrequests& waiting,
                 std::vector<received>& refused, governor& g) {
  request.shape = framingof(request.frames);
  // The routing id before the frames from the wire is the socket's own.
  const int fd = request.frames.size() >= 2 ? sourcedescriptor(request.frames[1]) : -1;
  noteheard(g, fd);
  request.address = connectionaddress(g.state, fd, g.system);
  // libzmq does not always name the descriptor on a connection's first
  // message; its own metadata names the peer then, so that no request goes
  // to the turn of an unknown address.
  if (request.address.empty() && request.frames.size() >= 2) {
    const char* peer = zmq_msg_gets(request.frames[1].handle(), "Peer-Address");
    if (peer) request.address = peer;
  }
  if (!addwaiting(waiting, request, requestsqueuedperpeer)) {
    refused.push_back(std::move(request));
  }
}

// Takes the requests waiting on each socket, without waiting for more,
// until none is left or the service holds its most; requests past their
// peer's share go to `refused`, to be answered empty at once.  libzmq
// finishes a closed connection only when its fair queue reads it again,
// which reading until none is left lets it do.
void takewaiting(const servicesockets& sockets, waitingrequests& waiting,
                 std::vector<received>& refused, governor& g) {
  for (std::size_t from = 0; from < sockets.size(); ++from) {
    while (waiting.bytes < maxwaitingbytes) {
      received request;
      request.from = from;
      if (!receivemessage(*sockets[from], request.frames, zmq::recv_flags::dontwait)) break;
      takerequest(request, waiting, refused, g);
    }
  }
}

// Sends `reply` back on the socket its request came from, with its
// envelope; a message that has no envelope is not a request, and gets no
// reply.
void sendreply(const servicesockets& sockets, received& request, const std::string& reply) {
  if (request.shape.kind == requestkind::unanswered) return;
  zmq::socket_t& socket = *sockets[request.from];
  for (std::size_t i = 0; i < request.shape.envelope; ++i) {
    socket.send(request.frames[i], zmq::send_flags::sndmore);
  }
  socket.send(zmq::const_buffer(reply.empty() ? nullptr : reply.data(), reply.size()),
              zmq::send_flags::none);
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

// The reply to one received request: its sealed serial, or empty when the
// request is not a usable key or anything else fails while it is handled.
// Never throws, so that every request gets its one reply.
std::string replyto(const zmq::message_t& request, const std::string& address,
                    admission& gate, servicestatus& status) noexcept {
  try {
    CryptoPP::RSAFunction key = requesterkey(std::string_view(
        static_cast<const char*>(request.data()), request.size()));
    // A requester the operator has not named gets the empty reply, and
    // nothing is looked up for it.
    if (!admitted(gate, key, address, clocknow())) {
      ++status.refused;
      return {};
    }
    return sealfor(key, [&status] {
      const lookupoutcome outcome = lookuptagged(realmounttable, realsysroot);
      status.lastfound = lookupfound(outcome);
      status.lastat = std::chrono::system_clock::now();
      return serveoutcome(outcome);
    });
  } catch (...) {
    // A request that is not a key, or memory running out: the empty reply
    // still answers it, and serving goes on.
    return {};
  }
}

// Waits until the reply pause after the call has passed, resuming after
// interruptions; the connections are governed meanwhile, so that the reply
// leaves no later for it.
void pausebeforereply(governor& g) {
  const clocktime until = clocknow() + replypause;
  governpass(g);
  std::this_thread::sleep_until(until);
}

// --- Meeting the supervisor ---------------------------------------------

// The loop's dealings with its supervisor so far.
struct watchstate {
  clocktime lastalive{};
  std::optional<clocktime> stopby;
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

// Whether anything watches the loop or may ask it to stop.
bool supervised(const supervision& supervisor) {
  return supervisor.wake || supervisor.stopfd >= 0 || supervisor.status;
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
// alive.  Without it (requests are queued) only looks whether a stop was
// asked.  False when the loop is to stop now: asked to stop, and no request
// came within the quiet time nor may be on its way, or the longest stop has
// passed.
bool awaitrequests(const servicesockets& sockets, governor& g,
                   const supervision& supervisor, watchstate& state, bool block) {
  if (!block && !supervised(supervisor)) return true;
  clocktime quietfrom = clocknow();
  for (;;) {
    // The stop signal's descriptor first, then the sockets.
    std::vector<zmq_pollitem_t> items{{nullptr, supervisor.stopfd, ZMQ_POLLIN, 0}};
    for (zmq::socket_t* socket : sockets) items.push_back({socket->handle(), 0, ZMQ_POLLIN, 0});
    const bool stopwatched = supervisor.stopfd >= 0 && !state.stopby;
    zmq_pollitem_t* const first = stopwatched ? items.data() : items.data() + 1;
    const int count = static_cast<int>(items.data() + items.size() - first);
    const int ready = zmq_poll(first, count, block ? millisecondstopass(g) : 0);
    if (ready < 0 && zmq_errno() != EINTR) throw zmq::error_t();
    if (block && millisecondstopass(g) == 0) governpass(g);
    keepalive(supervisor, state);
    tellstatus(supervisor, state, g);
    const clocktime now = clocknow();
    if (stopwatched && (items[0].revents & ZMQ_POLLIN)) {
      signalfd_siginfo info;
      (void)read(supervisor.stopfd, &info, sizeof info);
      state.stopby = now + longeststop;
      quietfrom = now;
      continue;
    }
    const bool requestwaiting = std::any_of(items.begin() + 1, items.end(), [](const auto& item) {
      return (item.revents & ZMQ_POLLIN) != 0;
    });
    switch (nextafterwake(state.stopby, quietfrom, now, requestwaiting, block,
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

int serve(const servicesockets& sockets, governor& g, admission& gate,
          const supervision& supervisor) {
  waitingrequests waiting;
  watchstate watch;
  for (;;) {
    std::vector<received> refused;
    try {
      if (!awaitrequests(sockets, g, supervisor, watch, waiting.turns.empty())) {
        return stopasked(sockets);
      }
      takewaiting(sockets, waiting, refused, g);
    } catch (const zmq::error_t& failure) {
      return stopserving(sockets, "receive", failure);
    }
    try {
      for (received& request : refused) sendreply(sockets, request, std::string());
    } catch (const zmq::error_t& failure) {
      return stopserving(sockets, "send", failure);
    }
    if (waiting.turns.empty()) continue;
    received request = nextwaiting(waiting);
    if (request.shape.kind == requestkind::unanswered) continue;
    const std::string reply =
        request.shape.kind == requestkind::sealed
            ? replyto(request.frames[request.shape.envelope], request.address, gate,
                      watch.status)
            : std::string();
    pausebeforereply(g);
    notereply(g);
    try {
      sendreply(sockets, request, reply);
    } catch (const zmq::error_t& failure) {
      return stopserving(sockets, "send", failure);
    }
    if (!reply.empty()) ++watch.status.answered;
    tellstatus(supervisor, watch, g);
  }
}
