#include "service/sockets.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <cryptopp/osrng.h>

#include "device/lookup.h"
#include "service/framing.h"
#include "service/governing.h"
#include "service/limits.h"

namespace {

// Receives one whole message: its envelope and no more of its request
// frames than the framing rule needs to tell, and what all its frames took
// on the wire.  False when none is waiting.
bool receivemessage(zmq::socket_t& socket, bool curve, received& request, int& fd) {
  zmq::message_t frame;
  if (!socket.recv(frame, zmq::recv_flags::dontwait)) return false;
  bool envelopefound = false;
  bool watchmarked = false;
  std::size_t requestframes = 0;
  fd = -1;
  for (std::size_t at = 0;; ++at) {
    // The routing id before the frames from the wire is the socket's own.
    if (at == 1) fd = sourcedescriptor(frame);
    if (at >= 1) request.wirebytes += wireframebytes(frame.size(), curve);
    const bool more = frame.more();
    const bool delimiter = !envelopefound && frame.size() == 0;
    if (envelopefound && requestframes == 0) watchmarked = iswatchmarker(frame);
    if (frameworthkeeping(envelopefound, requestframes, watchmarked)) {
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

// Sends a watch reply on `socket`: its envelope, the reply and the token.
void sendwatchreply(zmq::socket_t& socket, const std::vector<std::string>& envelope,
                    const std::string& reply, const std::string& token) {
  for (const std::string& frame : envelope) {
    socket.send(zmq::buffer(frame), zmq::send_flags::sndmore);
  }
  socket.send(zmq::buffer(reply), zmq::send_flags::sndmore);
  socket.send(zmq::buffer(token), zmq::send_flags::none);
}

// Sends `reply` back on `socket`, its request's, with its envelope.
void sendreply(zmq::socket_t& socket, received& request, const std::string& reply) {
  for (std::size_t i = 0; i < request.shape.envelope; ++i) {
    socket.send(request.frames[i], zmq::send_flags::sndmore);
  }
  socket.send(zmq::const_buffer(reply.empty() ? nullptr : reply.data(), reply.size()),
              zmq::send_flags::none);
}

// What the environment looks at: libzmq's descriptor of each socket, which
// turns readable when news comes to it (a message on a connection it had
// read to the end, a new connection), and the stop signal's.
struct watched {
  std::vector<int> fds;
  int stopfd = -1;
  changesources changes;
};

socketlook lookat(const watched& w, milliseconds wait, bool watchstop) {
  // The stop signal's descriptor first, then the sockets', then the
  // change sources' (-1, and so passed over, when there are none).
  std::vector<pollfd> items{{w.stopfd, POLLIN, 0}};
  for (const int fd : w.fds) items.push_back({fd, POLLIN, 0});
  items.push_back({w.changes.mounts, POLLPRI, 0});
  items.push_back({w.changes.pollset, POLLIN, 0});
  const bool stopwatched = watchstop && w.stopfd >= 0;
  pollfd* const first = stopwatched ? items.data() : items.data() + 1;
  const auto count = static_cast<nfds_t>(items.data() + items.size() - first);
  if (poll(first, count, static_cast<int>(wait.count())) < 0 && errno != EINTR) {
    throw zmq::error_t();
  }
  socketlook look;
  for (std::size_t i = 0; i < w.fds.size(); ++i) {
    look.news.push_back((items[i + 1].revents & POLLIN) != 0);
  }
  const bool mountsfired = (items[items.size() - 2].revents & (POLLPRI | POLLERR)) != 0;
  if (mountsfired || (items.back().revents & POLLIN)) {
    look.changes = takechanges(w.changes, mountsfired);
  }
  if (stopwatched && (items[0].revents & POLLIN)) {
    signalfd_siginfo info;
    (void)read(w.stopfd, &info, sizeof info);
    look.stopasked = true;
  }
  return look;
}

}  // namespace

void limitrequests(zmq::socket_t& socket) {
  socket.set(zmq::sockopt::backlog, listenbacklog);
  socket.set(zmq::sockopt::rcvhwm, static_cast<int>(requestsqueuedperpeer));
  socket.set(zmq::sockopt::maxmsgsize, maxrequestbytes);
}

serviceenvironment socketenvironment(const servicesockets& sockets, int stopfd,
                                     const changesources& changes) {
  auto w = std::make_shared<watched>();
  w->stopfd = stopfd;
  w->changes = changes;
  std::vector<bool> curve;
  for (zmq::socket_t* socket : sockets) {
    w->fds.push_back(socket->get(zmq::sockopt::fd));
    curve.push_back(socket->get(zmq::sockopt::mechanism) == ZMQ_CURVE);
  }
  serviceenvironment env;
  env.sockets = sockets.size();
  env.look = [w](milliseconds wait, bool watchstop) { return lookat(*w, wait, watchstop); };
  env.take = [sockets, curve](std::size_t from, received& request, int& fd) {
    return receivemessage(*sockets[from], curve[from], request, fd);
  };
  env.send = [sockets](received& request, const std::string& reply) {
    sendreply(*sockets[request.from], request, reply);
  };
  env.sendwatch = [sockets](std::size_t from, const std::vector<std::string>& envelope,
                           const std::string& reply, const std::string& token) {
    sendwatchreply(*sockets[from], envelope, reply, token);
  };
  env.epoch = [] {
    std::string epoch(epochbytes, '\0');
    CryptoPP::AutoSeededRandomPool().GenerateBlock(
        reinterpret_cast<CryptoPP::byte*>(epoch.data()), epoch.size());
    return epoch;
  };
  env.now = clocknow;
  env.wallnow = [] { return std::chrono::system_clock::now(); };
  env.sleepuntil = [](clocktime until) { std::this_thread::sleep_until(until); };
  env.requesterschanged = [](clocktime) { return false; };
  env.lookup = [] { return lookuptagged(realmounttable, realsysroot); };
  env.write = [](const std::string&, const std::string&) {};
  // Asked to stop, the replies already sent get a moment to leave; on a
  // failure, replies still queued for slow peers must not hold up the
  // exit that follows.
  env.ended = [sockets](bool asked) {
    const int linger = asked ? lingerafterstop : 0;
    // Never throws: a socket whose context is ending takes no option, and
    // the loop's end must still be told.
    for (zmq::socket_t* socket : sockets) {
      zmq_setsockopt(socket->handle(), ZMQ_LINGER, &linger, sizeof linger);
    }
  };
  return env;
}
