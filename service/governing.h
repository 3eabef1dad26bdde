// Governs the connections peers hold to the service's sockets: watches them
// come and go through each socket's monitor, drops those that hold too much
// or sit silent, and hands freed memory back.  Runs between requests and
// in the pause before a reply, never while a request is handled.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <zmq.hpp>

#include "common/result.h"
#include "service/clock.h"
#include "service/connections.h"
#include "service/status.h"

// What TCP has received from a connection, and what of it still waits in
// the kernel for libzmq to read.
struct tcpcounts {
  std::uint64_t received = 0;
  std::uint64_t waiting = 0;
};

// What a pass reads of the system and does to it: the system's calls in the
// service, a script in the tests.  The passes go by the loop's clock,
// given to each call that needs it.
class connectionsystem {
 public:
  virtual ~connectionsystem() = default;
  // The inode of the socket a descriptor holds; 0 when it holds none.
  virtual ino_t inode(int fd) = 0;
  // The peer's source address of an accepted socket.
  virtual std::string address(int fd) = 0;
  // Its counts; nothing when the descriptor holds no TCP socket any more.
  virtual std::optional<tcpcounts> counts(int fd) = 0;
  // From now on, traffic on the descriptor is noted for `traffic`.
  virtual void watch(int fd) = 0;
  // The descriptors watched that had traffic since it was last asked.
  virtual std::vector<int> traffic() = 0;
  // Drops the connection, if the descriptor still holds socket `judged`.
  virtual void drop(int fd, ino_t judged) = 0;
  // Hands freed memory back to the kernel.
  virtual void releasememory() = 0;
};

// A connection event from the socket's monitor.
struct connectionevent {
  bool accepted;  // accepted; otherwise closed
  int fd;
  std::uint64_t handshake = handshakebytes;  // what its socket's handshake sends at most
  // The service's socket it happened on.  The sockets' events are taken
  // socket by socket: a descriptor closed on one may be taken by a
  // connection accepted on another, whose accept is then taken first.
  std::size_t from = 0;
};

// What the governing knows between passes.
struct governing {
  connections table;
  std::vector<int> heard;  // descriptors complete messages came from since the last pass
  // Descriptors whose bytes waited in the kernel at the last look: libzmq
  // reads them with no traffic to tell of it, so they are looked at again.
  std::set<int> unread;
  // Traffic woke the loop.  The traffic set names a connection only while
  // its bytes still wait, and libzmq's thread may read them first: when it
  // names none, every connection's counts are read once a sweep interval
  // allows (sweepinterval), so that bytes are counted however fast libzmq
  // takes them.
  bool trafficwoke = false;
  clocktime lastsweep{};
  std::optional<clocktime> sweepdue;
  // When the rules may next judge a connection otherwise with nothing new
  // from it (nextjudging).
  std::optional<clocktime> judgeby;
  // Connections a watch waited on that left the table (closed or dropped),
  // by descriptor and socket, until the watchers take them.
  std::vector<std::pair<int, ino_t>> gone;
  // Watching connections that have sent more than answers to heartbeats
  // since their latest message (heartbeatanswerbytes), by descriptor and
  // socket, until the watchers answer their watches.
  std::vector<std::pair<int, ino_t>> pastheartbeats;
  std::size_t watching = 0;  // connections in the table marked watching
  connectionlimits limits;
  memorytrims trims;
  clocktime nextpass{};
  std::array<std::size_t, droprulecount> dropped{};  // since start, by rule
  dropreports drops;  // the journal's summaries of them
};

// One pass at `now`: takes the events, reads the connections that had
// traffic or sent a message, drops those the rules name and hands freed
// memory back when it is due.  The whole table is judged only when
// something may have given the rules a connection to drop: a connection
// came or went, one read has bytes the bounds count (a watcher's answers
// to heartbeats they do not), a connection's first message came, or a
// time a rule waits for came.  A pass over an idle table, one where only
// watchers answered heartbeats or requesters asked, costs what happened,
// not what is held.  Sets the time of the next pass
// (nextpassat).
void governstep(governing& g, const std::vector<connectionevent>& events, clocktime now,
                connectionsystem& system);

// When the next pass is due after one at `now`: at the pass interval while
// bytes wait unread; else the first moment a rule, the memory's handing
// back or a line on drops waits for; at the latest after the longest idle
// wait.  Connection events and traffic wake the loop before it.
clocktime nextpassat(const governing& g, clocktime now);


// A ROUTER socket's connection events, and what its handshake sends at
// most.  libzmq's descriptor of the monitor turns readable when events
// arrive after it was read to the end; until it first is, events may wait
// that the descriptor never announces.
struct monitored {
  zmq::socket_t monitor;
  std::uint64_t handshake;
  int fd = -1;
  bool readtoend = false;
};

// The governing of the service's sockets' connections, together: the
// bounds hold for all of them at once, whichever port they came to.
struct governor {
  std::vector<monitored> monitors;
  std::unique_ptr<connectionsystem> system;
  governing state;
  int trafficfd = -1;  // readable when traffic came (the system's epoll set)
};

// The descriptors that turn readable when the governor has news: its
// monitors' and the traffic set's.  The loop waits on them with its
// sockets, so that a pass comes when something happened, never on a timer.
std::vector<int> newsdescriptors(const governor& g);

// A governor watching no socket yet; fails when the system gives it no
// epoll set to note traffic in.
result<governor> governconnections();

// Sets on `socket`, before it is bound, what every accepted connection
// gets (TCP keepalive, so that vanished peers are found), and starts
// watching its connections, whose handshake sends at most `handshake`.
void watchconnections(governor& g, zmq::context_t& context, zmq::socket_t& socket,
                      std::uint64_t handshake);

// The descriptor of the connection a frame from the wire was read from
// (libzmq names it on every such frame); -1 when it names none.
int sourcedescriptor(const zmq::message_t& wireframe);

// The source address of the connection behind `fd`, as derived when its
// accept was taken: a pass takes it first when a request comes before it.
// Empty when no connection held has that descriptor.
std::string requestaddress(governor& g, int fd, const serviceclock& clock);

// Whether a whole message that took `wirebytes` on the wire from the
// connection behind `fd` is over the bound on an unfinished message, as a
// pass could have counted it while it came (its connection's handshake
// before it); such a message is never answered, and its connection is
// dropped as a pass drops it, whenever the passes fell.
bool overunfinishedbound(governor& g, int fd, std::uint64_t wirebytes,
                         const serviceclock& clock);

// Notes that a complete message came from descriptor `fd`: a pass comes
// within the pass interval, so that the bytes its connection sends next
// are counted from the message on.
void noteheard(governor& g, int fd, const serviceclock& clock);

// Marks the connection behind `fd` as watching when a watch request has
// come from it, while fewer than mostwatchers are: its requests wait for
// their turn, and its watches for their change, beside the most other
// connections held, never pushed out by them.  The mark stays until the
// connection closes: a watcher told of a change watches again at once,
// and must not be pushed out in between.
void notewatchrequest(governor& g, int fd);

// The connection at `fd`: the inode of its socket when the table holds the
// socket `fd` holds now (its connection events taken first when it does
// not), and whether `fd` holds a socket at all.
struct heldat {
  ino_t socket = 0;
  bool open = false;
};
heldat heldsocket(governor& g, int fd, clocktime now);

// Notes a reply sent: under steady load freed memory goes back every so
// many replies.
void notereply(governor& g);

// One pass over what the monitor has told since the last one, at the
// clock's now.
void governpass(governor& g, const serviceclock& clock);

// Milliseconds until the next pass is due (0 when it is).
int millisecondstopass(const governor& g, const serviceclock& clock);
