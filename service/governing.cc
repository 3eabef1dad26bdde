#include "service/governing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// A requester's request is at most 4 KiB and it sends it as soon as it has
// connected; a slow link takes well under a second for that.  A connection
// that has sent nothing whole after 10 s is an idle or a broken one.
constexpr milliseconds gracetime = 10'000;
// What 256 connections hold is well under the unit's memory bounds (some
// 24 KiB each in libzmq, idle), and at 100 replies a second more
// requesters at once would wait seconds for their turn anyway.
constexpr std::size_t mostconnections = 256;
// Sixteen times the longest request: no requester comes near it, and it
// leaves room for the few requests a pipelining DEALER has on the way.
constexpr std::uint64_t unfinishedperconnection = 64 << 10;
// libzmq keeps every frame of a message it is still receiving, some 64
// bytes each even when empty: 2 bytes of empty frame on the wire cost 32
// times as much in memory.  What all connections together may have sent
// of unfinished messages is therefore kept small: 256 KiB of empty frames
// hold some 8 MiB.  Requests complete in libzmq but not yet taken count
// too; 256 KiB is still some 500 requests under 4096-bit keys.
constexpr std::uint64_t unfinishedinall = 256 << 10;
// How often connections are looked at while the service waits for
// requests (and once in every pause before a reply).
constexpr milliseconds passinterval = 10;
// A requester's request comes one round trip after its connection is
// accepted (the service's greeting out, the request back): a connection is
// given a pass interval before it may be dropped for the most held.
constexpr milliseconds settletime = passinterval;

// TCP keepalive on every accepted connection: a peer whose host lost power
// or whose NAT forgot the connection never closes it; the first probe goes
// after 2 idle minutes, and 4 unanswered probes 30 s apart end it.
// (ZMTP heartbeats are no substitute: libzmq sends its PING to peers that
// speak ZMTP 3.0 too, which never answer it, and so would drop every quiet
// 3.0 requester at the heartbeat time-out.)
constexpr int keepaliveidle = 120;
constexpr int keepaliveinterval = 30;
constexpr int keepaliveprobes = 4;

const char* const monitorendpoint = "inproc://sealed-seriald-connections";

// The peer's address of an accepted socket, as libzmq names it on the
// messages from it ("Peer-Address").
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

// The inode of the socket a descriptor holds now; 0 when it holds none.
ino_t socketinode(int fd) {
  struct stat status{};
  if (fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode)) return 0;
  return status.st_ino;
}

void connectionaccepted(governor& g, int fd, milliseconds now) {
  const ino_t inode = socketinode(fd);
  if (inode == 0) return;  // closed again before it was looked at
  connection c;
  c.socket = inode;
  c.address = peeraddress(fd);
  c.accepted = now;
  g.table[fd] = c;
}

// Takes the monitor's events: each is a frame of its kind (16 bits) and
// value (32 bits: the descriptor), then a frame naming the endpoint.
void takeevents(governor& g, milliseconds now) {
  for (;;) {
    zmq::message_t event, endpoint;
    if (!g.monitor.recv(event, zmq::recv_flags::dontwait)) return;
    (void)g.monitor.recv(endpoint, zmq::recv_flags::none);
    if (event.size() < 6) continue;
    std::uint16_t kind;
    std::uint32_t fd;
    std::memcpy(&kind, event.data(), sizeof kind);
    std::memcpy(&fd, static_cast<const char*>(event.data()) + 2, sizeof fd);
    if (kind == ZMQ_EVENT_ACCEPTED) {
      connectionaccepted(g, static_cast<int>(fd), now);
    } else if (kind == ZMQ_EVENT_DISCONNECTED) {
      g.table.erase(static_cast<int>(fd));
      g.lastclose = now;
    }
  }
}

// What TCP has received from a connection, and what libzmq has read of
// it (less what still waits in the kernel).  False when the descriptor
// holds no TCP socket any more.
bool readbytes(int fd, connection& c) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
  int waiting = 0;
  if (ioctl(fd, SIOCINQ, &waiting) != 0) waiting = 0;
  c.bytesreceived = info.tcpi_bytes_received;
  c.bytesread = bytestaken(info.tcpi_bytes_received, static_cast<std::uint64_t>(waiting));
  return true;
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

// Freed memory goes back to the kernel once connections have closed:
// libzmq frees a connection's buffers a moment after it closes, so once
// no connection has closed for a moment, or four times a second while
// they keep closing: a flood of connections opened and dropped again
// leaves the I/O thread's heap fragmented, its free pages resident.
void releaseafterclosing(governor& g, milliseconds now) {
  if (g.lastclose < 0) return;
  if (now - g.lastclose < 200 && now - g.lasttrim < 250) return;
  malloc_trim(0);
  g.lasttrim = now;
  g.lastclose = -1;
}

}  // namespace

milliseconds monotonicnow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<milliseconds>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

governor governconnections(zmq::context_t& context, zmq::socket_t& socket) {
  socket.set(zmq::sockopt::tcp_keepalive, 1);
  socket.set(zmq::sockopt::tcp_keepalive_idle, keepaliveidle);
  socket.set(zmq::sockopt::tcp_keepalive_intvl, keepaliveinterval);
  socket.set(zmq::sockopt::tcp_keepalive_cnt, keepaliveprobes);
  if (zmq_socket_monitor(socket.handle(), monitorendpoint,
                         ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED) != 0) {
    throw zmq::error_t();
  }
  governor g{zmq::socket_t(context, zmq::socket_type::pair), {}, {},
             {gracetime, mostconnections, settletime, unfinishedperconnection, unfinishedinall},
             0, -1, 0, {}, {}};
  // No event may be lost (a lost one would leave a connection ungoverned);
  // the queue is emptied at every pass.
  g.monitor.set(zmq::sockopt::rcvhwm, 0);
  g.monitor.connect(monitorendpoint);
  return g;
}

void noteheard(governor& g, const zmq::message_t& wireframe) {
  const int fd = zmq_msg_get(const_cast<zmq_msg_t*>(wireframe.handle()), ZMQ_SRCFD);
  if (fd >= 0) g.heard.push_back(fd);
}

void governpass(governor& g) {
  const milliseconds now = monotonicnow();
  takeevents(g, now);
  for (auto it = g.table.begin(); it != g.table.end();) {
    if (readbytes(it->first, it->second)) {
      ++it;
    } else {
      it = g.table.erase(it);
    }
  }
  // After the events: a message heard is from the connection the table
  // holds (at worst from one that has since closed, its descriptor taken
  // by a new connection that is then counted as having asked).
  for (const int fd : g.heard) {
    const auto it = g.table.find(fd);
    if (it != g.table.end()) notemessage(it->second, now);
  }
  g.heard.clear();
  const walltime wallnow = std::chrono::system_clock::now();
  for (const dropping& d : connectionstodrop(g.table, now, g.limits)) {
    const connection& c = g.table[d.fd];
    dropconnection(d.fd, c.socket);
    ++g.dropped[static_cast<std::size_t>(d.rule)];
    notedrop(g.drops, c.address, d.rule, wallnow);
    g.table.erase(d.fd);
  }
  for (const std::string& line : droplinesdue(g.drops, std::chrono::steady_clock::now())) {
    report(priority::warning, line);
  }
  releaseafterclosing(g, now);
  g.nextpass = now + passinterval;
}

int millisecondstopass(const governor& g) {
  const milliseconds left = g.nextpass - monotonicnow();
  return left > 0 ? static_cast<int>(left) : 0;
}
