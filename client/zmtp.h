// ZMTP 3's bytes as a REQ socket's client side writes and reads them: the
// greeting, frames, the commands of the handshake (READY, ERROR) and of
// ZMTP 3.1's heartbeats (PING, PONG).  Pure: every function takes and
// gives byte strings; nothing here opens a socket.  The connection
// (client/connection.h) reads and writes with them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::size_t greetingbytes = 64;

// What the peer's greeting says so far.
struct greetingread {
  enum kind { partial, bad, whole };
  kind state = partial;
  std::string mechanism;  // "NULL", "CURVE", ... for a whole one
  bool server = false;
  std::string why;  // for a bad one
};

// Our greeting: ZMTP 3.1 offering `mechanism` ("NULL" or "CURVE"), as a
// client.
std::string greeting(std::string_view mechanism);

// The peer's greeting from the bytes it sent first (any number of them):
// bad as soon as a byte shows it is none (no 0xff signature, a ZMTP 1.0
// or 2.0 peer), whole once its 64 bytes are there.
greetingread readgreeting(std::string_view bytes);

// The flags of a frame's first byte.
inline constexpr unsigned char framemore = 0x01;
inline constexpr unsigned char framelong = 0x02;
inline constexpr unsigned char framecommand = 0x04;

// A frame's header as read: its flags, the size of its body, and the
// header's own length (2 or 9).
struct frameheader {
  enum kind { partial, bad, whole };
  kind state = partial;
  unsigned char flags = 0;
  std::uint64_t size = 0;
  std::size_t length = 0;
};

// The header at the start of `bytes`: bad for reserved flag bits set or a
// command frame with MORE, partial until its last byte came.
frameheader readframeheader(std::string_view bytes);

// Whether a frame of header `h` may still come when `taken` bytes of the
// `most` a phase allows came before it: judged on its header, before its
// body is waited for or held.
bool framefits(std::uint64_t taken, const frameheader& h, std::uint64_t most);

// A frame of `body` with `flags` (MORE, COMMAND; LONG is added for a body
// above 255 bytes).
std::string frame(unsigned char flags, std::string_view body);

// A command's body: its name's length, its name, its data.
std::string commandbody(std::string_view name, std::string_view data);

// A command's name and data from its body; nothing for a body shorter
// than its name says.
struct command {
  std::string name;
  std::string data;
};
std::optional<command> readcommand(std::string_view body);

// A READY command's metadata: names of 1-255 bytes, values of 4-byte
// length.
using metadata = std::vector<std::pair<std::string, std::string>>;
std::string metadatabytes(const metadata& properties);
// Nothing for metadata that does not end with its last property.
std::optional<metadata> readmetadata(std::string_view bytes);

// The REQ socket's READY metadata: Socket-Type "REQ".
metadata reqmetadata();

// Whether a peer's READY metadata names a socket a REQ socket may talk to
// (REP or ROUTER); `why` says otherwise.
bool peerisreplier(const metadata& properties, std::string& why);

// The PONG that answers a PING's data (TTL, then its context of at most 16
// bytes); nothing for a PING of another shape.
std::optional<std::string> pongfor(std::string_view pingdata);

// The reason of an ERROR command's data.
std::string errorreason(std::string_view data);

// What a request's frames are on the wire under the NULL mechanism: the
// REQ envelope's empty delimiter, then the request.
std::string requestframes(std::string_view request);
