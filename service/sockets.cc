#include "service/sockets.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <thread>
#include <vector>

#include <cryptopp/osrng.h>

#include "common/errortext.h"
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

// Sends `parts` on `socket` as the rest of a message whose envelope was
// sent: the last part ends it.
void sendparts(zmq::socket_t& socket, const std::vector<std::string_view>& parts) {
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    socket.send(zmq::const_buffer(parts[i].empty() ? nullptr : parts[i].data(), parts[i].size()),
                last ? zmq::send_flags::none : zmq::send_flags::sndmore);
  }
}

result<socketlook> lookat(const socketwatch& w, milliseconds wait, bool watchstop) {
  // The stop signal's descriptor first, then the sockets', the governor's,
  // then the change sources' (-1, and so passed over, when there are none).
  std::vector<pollfd> items{{w.stopfd, POLLIN, 0}};
  for (const int fd : w.fds) items.push_back({fd, POLLIN, 0});
  for (const int fd : w.governing) items.push_back({fd, POLLIN, 0});
  items.push_back({w.changes.mounts, POLLPRI, 0});
  items.push_back({w.changes.pollset, POLLIN, 0});
  const bool stopwatched = watchstop && w.stopfd >= 0;
  pollfd* const first = stopwatched ? items.data() : items.data() + 1;
  const auto count = static_cast<nfds_t>(items.data() + items.size() - first);
  if (poll(first, count, static_cast<int>(wait.count())) < 0 && errno != EINTR) {
    return failed(errnotext(errno));
  }
  socketlook look;
  for (std::size_t i = 0; i < w.fds.size(); ++i) {
    look.news.push_back((items[i + 1].revents & POLLIN) != 0);
  }
  for (std::size_t i = 0; i < w.governing.size(); ++i) {
    if (items[1 + w.fds.size() + i].revents & POLLIN) look.governing.push_back(w.governing[i]);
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
  return succeeded(std::move(look));
}

}  // namespace

void limitrequests(zmq::socket_t& socket) {
  socket.set(zmq::sockopt::backlog, listenbacklog);
  socket.set(zmq::sockopt::rcvhwm, static_cast<int>(requestsqueuedperpeer));
  socket.set(zmq::sockopt::maxmsgsize, maxrequestbytes);
}

socketenvironment::socketenvironment(const servicesockets& sockets, int stopfd,
                                     const changesources& changes, std::vector<int> governing)
    : served(sockets) {
  looked.stopfd = stopfd;
  looked.changes = changes;
  looked.governing = std::move(governing);
  for (zmq::socket_t* socket : sockets) {
    looked.fds.push_back(socket->get(zmq::sockopt::fd));
    curve.push_back(socket->get(zmq::sockopt::mechanism) == ZMQ_CURVE);
  }
}

std::size_t socketenvironment::sockets() const { return served.size(); }

result<socketlook> socketenvironment::look(milliseconds wait, bool watchstop) const {
  return lookat(looked, wait, watchstop);
}

bool socketenvironment::take(std::size_t from, received& request, int& fd) const {
  return receivemessage(*served[from], curve[from], request, fd);
}

// A reply goes back after its request's envelope, as received.
void socketenvironment::send(received& request, const std::string& reply) const {
  zmq::socket_t& socket = *served[request.from];
  for (std::size_t i = 0; i < request.shape.envelope; ++i) {
    socket.send(request.frames[i], zmq::send_flags::sndmore);
  }
  sendparts(socket, {reply});
}

void socketenvironment::sendwatch(std::size_t from, const std::vector<std::string>& envelope,
                                  const std::string& reply, const std::string& token) const {
  std::vector<std::string_view> parts(envelope.begin(), envelope.end());
  parts.push_back(reply);
  parts.push_back(token);
  sendparts(*served[from], parts);
}

std::string socketenvironment::epoch() const {
  std::string epoch(epochbytes, '\0');
  CryptoPP::AutoSeededRandomPool().GenerateBlock(reinterpret_cast<CryptoPP::byte*>(epoch.data()),
                                                 epoch.size());
  return epoch;
}

clocktime socketenvironment::now() const { return clocknow(); }

walltime socketenvironment::wallnow() const { return std::chrono::system_clock::now(); }

void socketenvironment::sleepuntil(clocktime until) const {
  std::this_thread::sleep_until(until);
}

bool socketenvironment::requesterschanged(clocktime) const { return false; }

lookupoutcome socketenvironment::lookup() const {
  return lookuptagged(realmounttable, realsysroot);
}

void socketenvironment::write(const std::string&, const std::string&) const {}

// Asked to stop, the replies already sent get a moment to leave; on a
// failure, replies still queued for slow peers must not hold up the exit
// that follows.
void socketenvironment::ended(bool asked) const {
  const int linger = asked ? lingerafterstop : 0;
  // Never throws: a socket whose context is ending takes no option, and
  // the loop's end must still be told.
  for (zmq::socket_t* socket : served) {
    zmq_setsockopt(socket->handle(), ZMQ_LINGER, &linger, sizeof linger);
  }
}
