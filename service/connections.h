// The connections peers hold open to the service, and which of them it
// drops, so that no peer can make it hold memory or stop answering.  Pure
// rules over a table; the descriptors, the monitor and the dropping are in
// governing.cc.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Times are milliseconds on the monotonic clock.
using milliseconds = std::int64_t;

// One accepted connection, as the service last saw it.
struct connection {
  ino_t socket = 0;  // the socket's inode: which connection the descriptor holds
  std::string address;  // the peer's source address
  milliseconds accepted = 0;
  bool requested = false;           // a complete message has come from it
  milliseconds lastmessage = 0;     // when its latest complete message was seen
  std::uint64_t bytesreceived = 0;  // what TCP has received from it so far
  std::uint64_t bytesread = 0;      // what libzmq has read of that
  std::uint64_t bytesatmessage = 0;  // bytesread when its latest message was seen
};

// By the descriptor libzmq holds it with.
using connections = std::map<int, connection>;

struct connectionlimits {
  // A connection that sends no complete message within this time of being
  // accepted is dropped.
  milliseconds grace;
  // Connections held at most; past it the service drops those that have
  // not asked yet, then those that have (see connectionstodrop).
  std::size_t most;
  // A connection accepted less than this long ago has had no time to send
  // its request: it is neither dropped nor counted for the most held.
  // Otherwise, under a flood of connections from its own address, a
  // requester's connection could go before its request had come.
  milliseconds settle;
  // Bytes read of a message not yet complete, on one connection, and on
  // all of them together (past it, the largest goes first).
  std::uint64_t unfinished;
  std::uint64_t unfinishedinall;
};

// A connection that has sent no more than this has sent at most its
// handshake: the 64-byte greeting and a READY command, some 30 to 40
// bytes as libzmq sends it.  A request takes more.
constexpr std::uint64_t handshakebytes = 256;

// What libzmq has read of a connection: what TCP counts as received less
// what still waits in the kernel.  The kernel's count leaves out data that
// came with the connection's first segments (before it was accepted), while
// the bytes waiting include them, so the difference can go below zero: it
// is then none, not a wrapped count that would look like an endless
// request.
std::uint64_t bytestaken(std::uint64_t received, std::uint64_t waiting);

// The bytes a connection has sent since its latest complete message.
std::uint64_t unfinishedbytes(const connection& c);

// Notes a complete message from the connection, seen now: what it has sent
// so far (its bytesread, just looked at) belongs to finished messages.
void notemessage(connection& c, milliseconds now);

// Whether a request may yet come on one of the connections held: one
// accepted within `fresh` of now that has sent no complete message (a
// requester sends its request as soon as its handshake is done), or one
// that has begun another message.  A service that is stopping waits for
// these: closing such a connection loses a request its peer has sent or
// is about to send, and a REQ requester never sends it again.
bool requestmaybecoming(const connections& table, milliseconds now, milliseconds fresh);

// The rules by which a connection is dropped.
enum class droprule {
  unfinished,     // an unfinished message over its bound
  idle,           // no complete message within the grace time
  mostheld,       // past the most connections held
  allunfinished,  // all unfinished messages together over their bound
};

// A connection to drop, and the rule that drops it.
struct dropping {
  int fd;
  droprule rule;
};

// The connections to drop now, each once, in the order
// of the rules: an unfinished message over the bound; no message within
// the grace time; past the most held (of those accepted at least the
// settle time ago), first those that have sent no more
// than a handshake, then those that have not yet sent a whole message,
// each the oldest first, then those that have, the one idle longest
// first, always one at a time from the address holding the most of them;
// then, while the unfinished messages of those left add up to more than
// their bound together, the largest.
std::vector<dropping> connectionstodrop(const connections& table, milliseconds now,
                                        const connectionlimits& limits);
