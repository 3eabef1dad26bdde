#include "client/exchange.h"

#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <zmq.hpp>

#include "client/endpoint.h"
#include "client/handshake.h"
#include "client/namelookup.h"
#include "client/outcomes.h"
#include "client/requesterkey.h"
#include "device/failuretext.h"
#include "zmqformats/curvekey.h"

namespace {

// Asks in all for one query: a request lost with its connection (the
// service restarting) is asked again on a fresh socket, but a peer that
// keeps closing connections past their handshake is not asked without end.
constexpr int asksatmost = 3;

queryanswer failure(sealed_serial_outcome outcome, std::string text) {
  return queryanswer{outcome, std::move(text)};
}

// The time left until `deadline`, at least 0.
std::chrono::milliseconds timeleft(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

// The connections of one query, each watched for what it has received:
// libzmq holds every frame of a message until its last, so a message that
// never ends is seen only in TCP's own count of the bytes received.  Each
// arrival of data marks the connection in an epoll set of the query's own
// (libzmq reads the data; this set only says that some came).
struct bytewatch {
  int epollfd = -1;
  std::uint64_t most = 0;
  std::vector<std::pair<int, ino_t>> held;  // descriptor, and its socket's inode
  bytewatch(const bytewatch&) = delete;
  bytewatch& operator=(const bytewatch&) = delete;
  explicit bytewatch(std::uint64_t mostbytes) : most(mostbytes) {
    epollfd = epoll_create1(EPOLL_CLOEXEC);
    if (epollfd < 0) throw zmq::error_t();
  }
  ~bytewatch() { close(epollfd); }
};

ino_t socketinode(int fd) {
  struct stat status{};
  if (fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode)) return 0;
  return status.st_ino;
}

void watchbytes(bytewatch& w, int fd) {
  const ino_t inode = socketinode(fd);
  if (inode == 0) return;  // closed again before it was looked at
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  event.data.fd = fd;
  if (epoll_ctl(w.epollfd, EPOLL_CTL_ADD, fd, &event) != 0 && errno == EEXIST) {
    epoll_ctl(w.epollfd, EPOLL_CTL_MOD, fd, &event);
  }
  w.held.emplace_back(fd, inode);
}

// Whether a connection held has received more than a reply can hold; such
// a one is shut down (a duplicate of the descriptor is the same socket for
// as long as it is held, so the inode checked is the socket shut, and the
// descriptor libzmq owns is never closed here).
bool overbytebound(bytewatch& w) {
  epoll_event events[16];
  while (epoll_wait(w.epollfd, events, 16, 0) == 16) {
  }
  bool over = false;
  for (const auto& [fd, inode] : w.held) {
    const int same = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (same < 0) continue;
    tcp_info info{};
    socklen_t length = sizeof info;
    if (socketinode(same) == inode &&
        getsockopt(same, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
        info.tcpi_bytes_received > w.most) {
      shutdown(same, SHUT_RDWR);
      over = true;
    }
    close(same);
  }
  return over;
}

// A REQ socket's CURVE client side: the pinned server key (32 bytes) and a
// key pair made for this query alone.
void pinserver(zmq::socket_t& socket, const std::string& serverkey) {
  char publickey[41], secretkey[41];
  if (zmq_curve_keypair(publickey, secretkey) != 0) throw zmq::error_t();
  socket.set(zmq::sockopt::curve_serverkey, zmq::buffer(serverkey));
  socket.set(zmq::sockopt::curve_publickey, zmq::buffer(publickey, 40));
  socket.set(zmq::sockopt::curve_secretkey, zmq::buffer(secretkey, 40));
}

// A receive that a signal does not end: false when nothing waits.
bool receive(zmq::socket_t& socket, zmq::message_t& frame, zmq::recv_flags flags) {
  for (;;) {
    try {
      return socket.recv(frame, flags).has_value();
    } catch (const zmq::error_t& e) {
      if (e.num() != EINTR) throw;
    }
  }
}

// Reads the monitor's waiting events into `seen`, and watches the bytes of
// each connection made.
void readconnectionevents(zmq::socket_t& monitor, handshakes& seen, bytewatch& w) {
  zmq::message_t frame;
  while (receive(monitor, frame, zmq::recv_flags::dontwait)) {
    const std::optional<monitorevent> e = readmonitorevent(frame.to_string_view());
    // The event's second frame names the endpoint; one is connected.
    while (frame.more()) (void)receive(monitor, frame, zmq::recv_flags::none);
    if (!e) continue;
    if (e->event == ZMQ_EVENT_CONNECTED) watchbytes(w, static_cast<int>(e->value));
    seen = afterevent(seen, *e);
  }
}

// A REQ socket for one ask, connected to `endpoint` (a numeric address),
// and the monitor socket that watches its connections (the `ask`th of this
// context's).
struct asker {
  zmq::socket_t socket;
  zmq::socket_t monitor;
};

asker connectasker(zmq::context_t& context, const std::string& endpoint, std::size_t largestreply,
                   const std::optional<std::string>& serverkey, int ask) {
  asker a{zmq::socket_t(context, zmq::socket_type::req),
          zmq::socket_t(context, zmq::socket_type::pair)};
  // A request that timed out must not hold the process at exit.
  a.socket.set(zmq::sockopt::linger, 0);
  a.socket.set(zmq::sockopt::maxmsgsize, static_cast<int64_t>(largestreply));
  if (endpoint.find("://[") != std::string::npos) a.socket.set(zmq::sockopt::ipv6, true);
  if (serverkey) pinserver(a.socket, *serverkey);
  const std::string monitorendpoint = "inproc://connections" + std::to_string(ask);
  if (zmq_socket_monitor(a.socket.handle(), monitorendpoint.c_str(), watchedevents()) != 0) {
    throw zmq::error_t();
  }
  a.monitor.set(zmq::sockopt::linger, 0);
  a.monitor.connect(monitorendpoint);
  a.socket.connect(endpoint);
  return a;
}

// Takes the reply into `got` if one is waiting on `socket`.
bool takereply(zmq::socket_t& socket, answer& got) {
  zmq::message_t reply;
  if (!receive(socket, reply, zmq::recv_flags::dontwait)) return false;
  got.came = true;
  got.moreframes = reply.more();
  got.frame = reply.to_string();
  return true;
}

// Sends the request on one asker and waits until `deadline` for the reply,
// or until `seen` shows the request lost with its connection or the pinned
// service unproven, or a connection receives more than any reply holds.
// A signal that interrupts the wait is the host's: the wait goes on.
answer askonce(asker& a, bytewatch& w, const std::string& request,
               std::chrono::steady_clock::time_point deadline, handshakes& seen) {
  answer got;
  // The REQ socket queues the request on its connection's pipe at once.
  for (;;) {
    try {
      if (!a.socket.send(zmq::buffer(request), zmq::send_flags::dontwait)) return got;
      break;
    } catch (const zmq::error_t& e) {
      if (e.num() != EINTR) throw;
    }
  }
  zmq::pollitem_t items[] = {{a.socket.handle(), 0, ZMQ_POLLIN, 0},
                             {a.monitor.handle(), 0, ZMQ_POLLIN, 0},
                             {nullptr, w.epollfd, ZMQ_POLLIN, 0}};
  for (;;) {
    const std::chrono::milliseconds left = timeleft(deadline);
    if (left.count() <= 0) return got;
    if (zmq_poll(items, 3, static_cast<long>(left.count())) < 0) {
      if (zmq_errno() == EINTR) continue;
      throw zmq::error_t();
    }
    if (items[0].revents & ZMQ_POLLIN) break;
    if (items[1].revents & ZMQ_POLLIN) readconnectionevents(a.monitor, seen, w);
    if ((items[1].revents | items[2].revents) & ZMQ_POLLIN && overbytebound(w)) {
      got.toolong = true;
      return got;
    }
    if (items[1].revents & ZMQ_POLLIN) {
      got.unproven = seen.unproven;
      // A peer that replies and closes at once: the monitor may tell of the
      // close before the poll shows the reply, which is already on the
      // socket then, as libzmq hands the reply over before it reads the
      // close.
      if (seen.requestlost && takereply(a.socket, got)) {
        seen.requestlost = false;
        return got;
      }
      if (seen.unproven || seen.requestlost) return got;
    }
  }
  (void)takereply(a.socket, got);
  return got;
}

// Sends the request and waits for the reply until `deadline`, asking again
// on a fresh socket when the request was lost with its connection.  With a
// `serverkey` (32 bytes) the exchange goes over CURVE.  The context's
// sockets linger for nothing and its one I/O thread resolves nothing (the
// endpoint is numeric), so closing it waits for no peer.
answer exchange(const std::string& endpoint, const std::string& request,
                std::size_t modulusbytes, std::chrono::steady_clock::time_point deadline,
                const std::optional<std::string>& serverkey) {
  zmq::context_t context(1);
  context.set(zmq::ctxopt::blocky, false);
  bytewatch w(mostbytesperconnection(modulusbytes));
  handshakes seen;
  seen.pinned = serverkey.has_value();
  answer got;
  for (int ask = 0; ask < asksatmost; ++ask) {
    seen = askingagain(seen);
    asker a = connectasker(context, endpoint, largestreplyframe(modulusbytes), serverkey, ask);
    got = askonce(a, w, request, deadline, seen);
    if (!seen.requestlost || got.toolong) break;
  }
  return got;
}

// The pinned key's 32 bytes from its bytes or its 40 Z85 characters;
// nothing for anything else.
std::optional<std::string> serverkeybytes(const std::string& key) {
  if (key.size() == curvekeybytes) return key;
  return z85decodekey(key);
}

// The endpoint as people write it: host and port, without "tcp://".
std::string hostandport(const std::string& endpoint) {
  const std::size_t scheme = endpoint.find("://");
  return scheme == std::string::npos ? endpoint : endpoint.substr(scheme + 3);
}

}  // namespace

std::size_t largestreplyframe(std::size_t modulusbytes) {
  constexpr std::size_t room = 4096;
  return modulusbytes + room;
}

std::uint64_t mostbytesperconnection(std::size_t modulusbytes) {
  // The CURVE handshake's greeting, WELCOME and READY with its metadata.
  constexpr std::uint64_t handshake = 1024;
  // The envelope's empty frame and the reply frame: a header of at most 9
  // bytes each, and under CURVE a MESSAGE command's 33 bytes of box.
  constexpr std::uint64_t framing = 2 * (9 + 33);
  return handshake + framing + largestreplyframe(modulusbytes);
}

queryanswer judgereply(const CryptoPP::InvertibleRSAFunction& key, const answer& reply,
                       const std::string& where) {
  if (reply.toolong) {
    return failure(SEALED_SERIAL_BADREPLY,
                   "the service at " + hostandport(where) +
                       " sent more than any reply holds; the connection was closed");
  }
  if (reply.unproven) {
    return failure(SEALED_SERIAL_UNPROVEN,
                   "the service at " + hostandport(where) +
                       " did not prove it holds the pinned service key (its CURVE "
                       "handshake failed)");
  }
  if (!reply.came) return failure(SEALED_SERIAL_NOANSWER, "no reply from " + where);
  // The service answers with exactly one frame; more is someone else's reply.
  if (reply.moreframes) {
    return failure(SEALED_SERIAL_BADREPLY, "a reply of more than one frame");
  }
  if (reply.frame.empty()) {
    return failure(SEALED_SERIAL_REFUSED, outcomesentence(SEALED_SERIAL_REFUSED));
  }
  std::optional<std::string> plaintext = openreply(key, reply.frame);
  if (!plaintext) {
    return failure(SEALED_SERIAL_BADREPLY, "the reply does not decrypt with this key");
  }
  if (*plaintext == failuretext) {
    return failure(SEALED_SERIAL_NOSTICK, outcomesentence(SEALED_SERIAL_NOSTICK));
  }
  return queryanswer{SEALED_SERIAL_SERIAL, *plaintext};
}

queryanswer askservice(const std::string& endpoint,
                       const CryptoPP::InvertibleRSAFunction& key,
                       std::chrono::steady_clock::time_point deadline,
                       const std::optional<std::string>& servicekey) {
  std::optional<std::string> serverkey;
  if (servicekey) {
    serverkey = serverkeybytes(*servicekey);
    if (!serverkey) {
      return failure(SEALED_SERIAL_BADKEY, outcomesentence(SEALED_SERIAL_BADKEY));
    }
  }
  const namefound found = endpointaddresses(endpoint, deadline);
  if (found.addresses.empty()) return failure(found.outcome, found.why);
  // Each address in turn, in its share of the time left, until one gives
  // more than no answer.
  queryanswer last{SEALED_SERIAL_NOANSWER, ""};
  for (std::size_t at = 0; at < found.addresses.size(); ++at) {
    const std::string& numeric = found.addresses[at];
    const auto until = attemptdeadline(std::chrono::steady_clock::now(), deadline,
                                       found.addresses.size() - at);
    answer reply;
    try {
      reply = exchange(numeric, publickeyrequest(key), key.GetModulus().ByteCount(), until,
                       serverkey);
    } catch (const zmq::error_t& e) {
      if (e.num() == EMFILE || e.num() == ENFILE || e.num() == ENOMEM) {
        return failure(SEALED_SERIAL_NOMEMORY, endpoint + ": " + e.what());
      }
      last = failure(SEALED_SERIAL_NOANSWER, endpoint + ": " + e.what());
      continue;
    }
    last = judgereply(key, reply, endpoint);
    if (last.outcome != SEALED_SERIAL_NOANSWER) return last;
  }
  return last;
}
