#include "service/governing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

#include "common/errortext.h"
#include "zmqformats/monitorevent.h"

namespace {

// Numbered by socket watched.
const std::string monitorendpoint = "inproc://sealed-seriald-connections-";

// ---- The pass over the table ----

// Forgets a connection the table holds; a watch waiting on it is told gone.
void forget(governing& g, connections::iterator it) {
  if (it->second.watching) {
    g.gone.emplace_back(it->first, it->second.socket);
    --g.watching;
  }
  g.unread.erase(it->first);
  g.table.erase(it);
}

void connectionaccepted(governing& g, const connectionevent& e, clocktime now,
                        connectionsystem& system) {
  const int fd = e.fd;
  const ino_t inode = system.inode(fd);
  if (inode == 0) return;  // closed again before it was looked at
  // Watched before its counts are first read, so that no traffic after
  // that read goes unnoticed.
  system.watch(fd);
  connection c;
  c.socket = inode;
  c.handshake = e.handshake;
  c.from = e.from;
  c.address = system.address(fd);
  c.accepted = now;
  // A descriptor closed on one socket may come back accepted on another
  // before its close is taken: the connection it held is gone.
  const auto held = g.table.find(fd);
  if (held != g.table.end()) forget(g, held);
  g.table[fd] = c;
  g.unread.insert(fd);
}

void takeevents(governing& g, const std::vector<connectionevent>& events, clocktime now,
                connectionsystem& system) {
  for (const connectionevent& e : events) {
    if (e.accepted) {
      connectionaccepted(g, e, now, system);
    } else {
      const auto it = g.table.find(e.fd);
      if (it != g.table.end() && it->second.from == e.from) forget(g, it);
      g.trims.lastclose = now;
    }
  }
}

// Reads the counts of a connection; false when its descriptor holds no TCP
// socket any more.
bool readcounts(governing& g, connection& c, int fd, connectionsystem& system) {
  const std::optional<tcpcounts> counts = system.counts(fd);
  if (!counts) return false;
  c.bytesreceived = counts->received;
  c.bytesread = bytestaken(counts->received, counts->waiting);
  // libzmq reads what waits without any new traffic to tell of it.
  if (counts->waiting > 0) {
    g.unread.insert(fd);
  } else {
    g.unread.erase(fd);
  }
  return true;
}

// What a pass read: the descriptors, and whether what it found asks for
// the whole table to be judged whatever the bytes.
struct readings {
  std::vector<int> read;
  bool judge = false;  // a connection gone, or a watcher first seen past its heartbeats
};

// Only connections something happened on are read: new traffic, a message
// heard, bytes left waiting at the last look, or just accepted.  A held
// idle connection costs a pass nothing.
readings readactive(governing& g, clocktime now, connectionsystem& system) {
  std::set<int> active(g.heard.begin(), g.heard.end());
  const std::vector<int> traffic = system.traffic();
  active.insert(traffic.begin(), traffic.end());
  active.insert(g.unread.begin(), g.unread.end());
  if (std::exchange(g.trafficwoke, false) && traffic.empty() && !g.sweepdue) {
    g.sweepdue = std::max(now, g.lastsweep + sweepinterval);
  }
  if (g.sweepdue && now >= *g.sweepdue) {
    for (const auto& [fd, c] : g.table) active.insert(fd);
    g.sweepdue.reset();
    g.lastsweep = now;
  }
  readings found;
  for (const int fd : active) {
    const auto it = g.table.find(fd);
    if (it == g.table.end()) continue;
    connection& c = it->second;
    if (!readcounts(g, c, fd, system)) {
      forget(g, it);
      found.judge = true;
      continue;
    }
    found.read.push_back(fd);
    if (!c.watching || unfinishedbytes(c) <= heartbeatanswerbytes) {
      c.pastheartbeats.reset();
    } else if (!c.pastheartbeats) {
      c.pastheartbeats = now;
      found.judge = true;
    }
  }
  return found;
}

// Whether what a pass read may give the rules a connection to drop: one
// read with bytes the bounds count (a message begun, more than a watcher's
// heartbeats).  A message heard only takes reasons away: its bytes are the
// message's, a connection that asked is never dropped as idle, and past
// the most held nothing waits between judgings (each drops the excess at
// once; only connections coming or settling, which are judged, add to it).
bool readingsmaydrop(const governing& g, const readings& found) {
  return std::any_of(found.read.begin(), found.read.end(), [&g](int fd) {
    const auto it = g.table.find(fd);
    return it != g.table.end() && countedunfinished(it->second) > 0;
  });
}

// Drops a connection the table holds, counted and summed for its line.
void dropheld(governing& g, const dropping& d, clocktime now, connectionsystem& system) {
  const connection& c = g.table.at(d.fd);
  system.drop(d.fd, c.socket);
  ++g.dropped[static_cast<std::size_t>(d.rule)];
  notedrop(g.drops, c.address, d.rule, now);
  forget(g, g.table.find(d.fd));
}

}  // namespace

void governstep(governing& g, const std::vector<connectionevent>& events, clocktime now,
                connectionsystem& system) {
  takeevents(g, events, now, system);
  const readings found = readactive(g, now, system);
  // After the events: a message heard is from the connection the table
  // holds (at worst from one that has since closed, its descriptor taken
  // by a new connection that is then counted as having asked).
  // A connection's first message ends the wait for its grace time, which
  // the judging then forgets.
  bool first = false;
  for (const int fd : g.heard) {
    const auto it = g.table.find(fd);
    if (it == g.table.end()) continue;
    first = first || !it->second.requested;
    notemessage(it->second, now);
  }
  const bool judge = found.judge || first || !events.empty() ||
                     (g.judgeby && now >= *g.judgeby) ||
                     readingsmaydrop(g, found);
  g.heard.clear();
  if (judge) {
    for (const dropping& d : connectionstodrop(g.table, now, g.limits)) {
      dropheld(g, d, now, system);
    }
    // A watcher past its answers to heartbeats for long enough has its
    // watch answered, once: the watch it sends next starts the count
    // again, and one sent before that is heard must not be answered too.
    for (auto& [fd, c] : g.table) {
      if (!pastheartbeatslong(c, now)) continue;
      g.pastheartbeats.emplace_back(fd, c.socket);
      c.pastheartbeats.reset();
    }
    g.judgeby = nextjudging(g.table, now, g.limits);
  }
  if (trimdue(g.trims, now)) {
    system.releasememory();
    g.trims = memorytrims{std::nullopt, now, 0};
  }
  g.nextpass = nextpassat(g, now);
}

clocktime nextpassat(const governing& g, clocktime now) {
  if (!g.unread.empty()) return now + passinterval;
  clocktime next = now + longestidlewait;
  const auto consider = [&next](const std::optional<clocktime>& at) {
    if (at && *at < next) next = *at;
  };
  consider(g.judgeby);
  consider(g.sweepdue);
  consider(nexttrim(g.trims));
  if (!g.drops.pending.empty() || g.drops.unlisted.count > 0) {
    consider(g.drops.lastwritten + droplinepace);
  }
  return next;
}

namespace {

// ---- The system's side ----

// The peer's address of an accepted socket, as text ("127.0.0.1", "::1").
std::string peeraddress(int fd) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return {};
  char text[INET6_ADDRSTRLEN] = "";
  const void* where = peer.ss_family == AF_INET6
                          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr)
                          : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&peer)->sin_addr);
  inet_ntop(peer.ss_family, where, text, sizeof text);
  return text;
}

ino_t socketinode(int fd) {
  struct stat status{};
  if (fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode)) return 0;
  return status.st_ino;
}

std::optional<tcpcounts> tcpcountsof(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
  int waiting = 0;
  if (ioctl(fd, SIOCINQ, &waiting) != 0) waiting = 0;
  return tcpcounts{info.tcpi_bytes_received, static_cast<std::uint64_t>(waiting)};
}

// Traffic is noted edge by edge in an epoll set of the governor's own: each
// arrival of data (or the peer's end) marks the descriptor once.  libzmq
// reads the data; this set only says that some came.  A closed descriptor
// leaves the set by itself.
void watchtraffic(int epollfd, int fd) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  event.data.fd = fd;
  if (epoll_ctl(epollfd, EPOLL_CTL_ADD, fd, &event) != 0 && errno == EEXIST) {
    epoll_ctl(epollfd, EPOLL_CTL_MOD, fd, &event);
  }
}

std::vector<int> trafficsince(int epollfd) {
  std::vector<int> fds;
  epoll_event events[64];
  for (;;) {
    const int count = epoll_wait(epollfd, events, 64, 0);
    for (int i = 0; i < count; ++i) fds.push_back(events[i].data.fd);
    if (count < 64) return fds;
  }
}

// Drops a connection libzmq holds, never closing its descriptor: shutdown
// makes libzmq's next read fail, and libzmq closes the connection itself.
// The descriptor number may have been closed and taken by a new
// connection since it was judged; a duplicate of it is the same socket
// for as long as it is held, so the inode checked is the socket shut.
void dropconnection(int fd, ino_t judged) {
  const int same = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (same < 0) return;
  if (socketinode(same) == judged) shutdown(same, SHUT_RDWR);
  close(same);
}

// The system's calls, traffic noted in the epoll set `epollfd`.
class systemcalls final : public connectionsystem {
 public:
  explicit systemcalls(int epollfd) : epollfd(epollfd) {}
  ~systemcalls() override { close(epollfd); }
  systemcalls(const systemcalls&) = delete;
  systemcalls& operator=(const systemcalls&) = delete;

  ino_t inode(int fd) override { return socketinode(fd); }
  std::string address(int fd) override { return peeraddress(fd); }
  std::optional<tcpcounts> counts(int fd) override { return tcpcountsof(fd); }
  void watch(int fd) override { watchtraffic(epollfd, fd); }
  std::vector<int> traffic() override { return trafficsince(epollfd); }
  void drop(int fd, ino_t judged) override { dropconnection(fd, judged); }
  void releasememory() override { malloc_trim(0); }

 private:
  int epollfd;
};

// Takes a monitor's events: each is a frame of the event and its value
// (the descriptor), then a frame naming the endpoint.
void monitorevents(monitored& watched, std::size_t from,
                   std::vector<connectionevent>& events) {
  for (;;) {
    zmq::message_t frame, endpoint;
    if (!watched.monitor.recv(frame, zmq::recv_flags::dontwait)) return;
    (void)watched.monitor.recv(endpoint, zmq::recv_flags::none);
    const std::optional<monitorevent> e = readmonitorevent(frame.to_string_view());
    if (e && (e->event == ZMQ_EVENT_ACCEPTED || e->event == ZMQ_EVENT_DISCONNECTED)) {
      events.push_back({e->event == ZMQ_EVENT_ACCEPTED, static_cast<int>(e->value),
                        watched.handshake, from});
    }
  }
}

// Takes the events of the monitors that have any.  One look at all their
// descriptors costs less than asking each monitor, which a quiet
// connection's request would otherwise pay at every pass.
void takemonitorevents(std::vector<monitored>& monitors, std::vector<connectionevent>& events) {
  if (monitors.empty()) return;
  std::vector<pollfd> news;
  for (const monitored& watched : monitors) news.push_back({watched.fd, POLLIN, 0});
  const bool looked = poll(news.data(), news.size(), 0) >= 0;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    monitored& watched = monitors[i];
    if (looked && watched.readtoend && !(news[i].revents & POLLIN)) continue;
    monitorevents(watched, i, events);
    watched.readtoend = true;
  }
}

}  // namespace

result<governor> governconnections() {
  const int epollfd = epoll_create1(EPOLL_CLOEXEC);
  if (epollfd < 0) return failed(errnotext(errno));
  return succeeded(governor{{}, std::make_unique<systemcalls>(epollfd), {}, epollfd});
}

std::vector<int> newsdescriptors(const governor& g) {
  std::vector<int> fds;
  for (const monitored& watched : g.monitors) fds.push_back(watched.fd);
  if (g.trafficfd >= 0) fds.push_back(g.trafficfd);
  return fds;
}

void watchconnections(governor& g, zmq::context_t& context, zmq::socket_t& socket,
                      std::uint64_t handshake) {
  socket.set(zmq::sockopt::tcp_keepalive, 1);
  socket.set(zmq::sockopt::tcp_keepalive_idle, keepaliveidle);
  socket.set(zmq::sockopt::tcp_keepalive_intvl, keepaliveinterval);
  socket.set(zmq::sockopt::tcp_keepalive_cnt, keepaliveprobes);
  socket.set(zmq::sockopt::heartbeat_ivl, static_cast<int>(heartbeatinterval.count()));
  socket.set(zmq::sockopt::heartbeat_timeout, static_cast<int>(heartbeattimeout.count()));
  socket.set(zmq::sockopt::heartbeat_ttl, static_cast<int>(heartbeattimeout.count()));
  const std::string endpoint = monitorendpoint + std::to_string(g.monitors.size());
  if (zmq_socket_monitor(socket.handle(), endpoint.c_str(),
                         ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED) != 0) {
    throw zmq::error_t();
  }
  monitored watched{zmq::socket_t(context, zmq::socket_type::pair), handshake};
  // No event may be lost (a lost one would leave a connection ungoverned);
  // the queue is emptied at every pass.
  watched.monitor.set(zmq::sockopt::rcvhwm, 0);
  watched.monitor.connect(endpoint);
  watched.fd = watched.monitor.get(zmq::sockopt::fd);
  g.monitors.push_back(std::move(watched));
}

int sourcedescriptor(const zmq::message_t& wireframe) {
  return zmq_msg_get(const_cast<zmq_msg_t*>(wireframe.handle()), ZMQ_SRCFD);
}

void noteheard(governor& g, int fd, const serviceclock& clock) {
  if (fd < 0) return;
  g.state.heard.push_back(fd);
  g.state.nextpass = std::min(g.state.nextpass, clock.now() + passinterval);
}

std::string requestaddress(governor& g, int fd, const serviceclock& clock) {
  if (fd < 0) return {};
  if (const std::optional<std::string> known = sourceaddress(g.state.table, fd)) return *known;
  governpass(g, clock);
  return sourceaddress(g.state.table, fd).value_or(std::string());
}

bool overunfinishedbound(governor& g, int fd, std::uint64_t wirebytes,
                         const serviceclock& clock) {
  const auto it = g.state.table.find(fd);
  // A connection no longer held may have been either port's.
  const std::uint64_t handshake =
      it != g.state.table.end() ? it->second.handshake : curvehandshakebytes;
  if (wirebytes + handshake <= g.state.limits.unfinished) return false;
  if (it != g.state.table.end()) {
    dropheld(g.state, {fd, droprule::unfinished}, clock.now(), *g.system);
  }
  return true;
}

void notereply(governor& g) {
  // Under steady load the pass that hands memory back is due at once.
  if (++g.state.trims.replies >= repliespertrim) g.state.nextpass = g.state.trims.lasttrim;
}

void notewatchrequest(governor& g, int fd) {
  const auto it = g.state.table.find(fd);
  if (it != g.state.table.end() && !it->second.watching && g.state.watching < mostwatchers) {
    it->second.watching = true;
    ++g.state.watching;
  }
}

heldat heldsocket(governor& g, int fd, clocktime now) {
  const ino_t open = g.system->inode(fd);
  const auto matches = [&] {
    const auto it = g.state.table.find(fd);
    return it != g.state.table.end() && it->second.socket == open;
  };
  if (open != 0 && !matches()) {
    // A descriptor closed and taken again by a connection accepted since,
    // whose request came before libzmq's events of both were read: the
    // table learns of them now, so that the request is never counted as
    // the closed connection's.
    std::vector<connectionevent> events;
    takemonitorevents(g.monitors, events);
    takeevents(g.state, events, now, *g.system);
  }
  return {open != 0 && matches() ? open : 0, open != 0};
}

void governpass(governor& g, const serviceclock& clock) {
  const clocktime now = clock.now();
  std::vector<connectionevent> events;
  takemonitorevents(g.monitors, events);
  governstep(g.state, events, now, *g.system);
  for (const std::string& line : droplinesdue(g.state.drops, now, clock.wallnow())) {
    report(priority::warning, line);
  }
  // The lines written, the next is due a pace later at the soonest.
  g.state.nextpass = nextpassat(g.state, now);
}

int millisecondstopass(const governor& g, const serviceclock& clock) {
  return millisecondsuntil(g.state.nextpass, clock.now());
}
