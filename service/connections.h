// The connections peers hold open to the service, and which of them it
// drops, so that no peer can make it hold memory or stop answering.  Pure
// rules over a table; the descriptors, the monitor and the dropping are in
// governing.cc.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "service/limits.h"

// One accepted connection, as the service last saw it.
struct connection {
  ino_t socket = 0;  // the socket's inode: which connection the descriptor holds
  std::string address;  // the peer's source address
  clocktime accepted{};
  bool requested = false;           // a complete message has come from it
  clocktime lastmessage{};          // when its latest complete message was seen
  std::uint64_t bytesreceived = 0;  // what TCP has received from it so far
  std::uint64_t bytesread = 0;      // what libzmq has read of that
  std::uint64_t bytesatmessage = 0;  // bytesread when its latest message was seen
  // The most its handshake sends: a connection that has sent no more has
  // sent nothing of a request.
  std::uint64_t handshake = handshakebytes;
  std::size_t from = 0;  // the service's socket that accepted it
  // A watch waits on it: held under the watchers' own bound (mostwatchers),
  // not counted for the most other connections held.
  bool watching = false;
  // When a watching connection was first seen past its answers to
  // heartbeats since its latest message (heartbeatanswerbytes).
  std::optional<clocktime> pastheartbeats;
};

// By the descriptor libzmq holds it with.
using connections = std::map<int, connection>;

// The bounds the rules apply; the service's own unless a test sets others.
struct connectionlimits {
  // No complete message within this time of being accepted: dropped.
  milliseconds grace = gracetime;
  // Connections held at most; past it the service drops those that have
  // not asked yet, then those that have (see connectionstodrop).
  std::size_t most = mostconnections;
  // Accepted less than this long ago: neither dropped nor counted for the
  // most held, so that a requester under a flood from its own address can
  // send its request.
  milliseconds settle = settletime;
  // Bytes read of a message not yet complete, on one connection, and on
  // all of them together (past it, the largest goes first).
  std::uint64_t unfinished = unfinishedperconnection;
  std::uint64_t inall = unfinishedinall;
};

// Who goes first past the most held.  A requester sends its request as
// soon as its handshake is done, so a connection that has sent no more is
// the likeliest to be an idle flood.
enum class droptier {
  handshakeonly,  // no more than a handshake sent
  unfinished,     // more, but no whole message
  asked,          // a whole message has come
};

droptier droptierof(const connection& c);

// The source address of the connection behind descriptor `fd`, as the
// service derived it when it accepted the connection; the turns and the
// dropping both key on it.  Nothing when the table does not hold it yet.
std::optional<std::string> sourceaddress(const connections& table, int fd);

// What libzmq has read of a connection: what TCP counts as received less
// what still waits in the kernel.  The kernel's count leaves out data that
// came with the connection's first segments, while the bytes waiting
// include them: below zero is none, not a wrapped count that would look
// like an endless request.
std::uint64_t bytestaken(std::uint64_t received, std::uint64_t waiting);

// The bytes a connection has sent since its latest complete message.
std::uint64_t unfinishedbytes(const connection& c);

// Those the bounds on unfinished messages count: on a watching connection,
// what is past heartbeatanswerbytes; on any other, all of them.
std::uint64_t countedunfinished(const connection& c);

// Notes a complete message from the connection, seen now: what it has sent
// so far (its bytesread, just looked at) belongs to finished messages.
void notemessage(connection& c, clocktime now);

// Whether a request may yet come on one of the connections held: one
// accepted within `fresh` of now that has sent no complete message, or one
// that has begun another message.  A service that is stopping waits for
// these: closing one loses a request a REQ requester never sends again.
bool requestmaybecoming(const connections& table, clocktime now, milliseconds fresh);

// The rules by which a connection is dropped.
enum class droprule {
  unfinished,     // an unfinished message over its bound
  idle,           // no complete message within the grace time
  mostheld,       // past the most connections held
  allunfinished,  // all unfinished messages together over their bound
};
inline constexpr std::size_t droprulecount = static_cast<std::size_t>(droprule::allunfinished) + 1;

// A connection to drop, and the rule that drops it.
struct dropping {
  int fd;
  droprule rule;
};

// The connections to drop now, each once, in the order
// of the rules: an unfinished message over the bound; no message within
// the grace time; past the most held (of those accepted at least the
// settle time ago and not watching), by droptier, each tier the oldest (or, for `asked`,
// the one idle longest) first, always one at a time from the address
// holding the most of the tier; then, while the unfinished messages of
// those left add up to more than their bound together, the largest.
std::vector<dropping> connectionstodrop(const connections& table, clocktime now,
                                        const connectionlimits& limits);

// Whether a watching connection has been past its answers to heartbeats
// for a heartbeat interval by `now`: long enough that no message of its
// own still on its way (read by libzmq, not yet taken) explains the bytes.
bool pastheartbeatslong(const connection& c, clocktime now);

// The first moment after `now` at which the rules may judge a connection
// otherwise although nothing new came from it: a grace time running out
// for one that has not asked, one settling, or a watcher past its answers
// to heartbeats for long enough.  Nothing when no such
// moment comes: the table is then judged again only when something
// happens.
std::optional<clocktime> nextjudging(const connections& table, clocktime now,
                                     const connectionlimits& limits);

// When freed memory last went back, and what has happened since.
struct memorytrims {
  std::optional<clocktime> lastclose;  // the latest close since the last trim
  clocktime lasttrim{};
  std::size_t replies = 0;  // replies sent since the last trim
};

// The one rule for handing freed memory back to the kernel: after
// connections have closed, once closes have paused or at an interval while
// they go on; under steady load without closes, every so many replies.
bool trimdue(const memorytrims& trims, clocktime now);

// The first moment trimdue holds, as the trims are now; nothing when it
// waits for a close or for more replies.
std::optional<clocktime> nexttrim(const memorytrims& trims);
