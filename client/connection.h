// One ZMTP connection of a REQ socket's client side, held by the library
// alone: a non-blocking TCP socket it opened and polls itself, its
// handshake (NULL, or CURVE with a pinned server key), and request and
// reply exchanges on it, each with its deadline and its bound on the bytes
// the server may send.  A caller may keep a connection open for several
// exchanges; ZMTP 3.1's PINGs from the server are answered on it and
// counted in the exchange's bound.  No thread, no signal: a signal the
// host handles ends no wait, which goes on with the time left.  The bytes
// are made and read by client/zmtp.h and client/curvezmq.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/boottime.h"
#include "client/curvezmq.h"

// How opening a connection or one exchange on it ended.
enum class linkstate {
  ready,      // the handshake done, or the reply read whole
  refused,    // no connection made (refused, unreachable)
  closed,     // the peer closed the connection (or reset it)
  protocol,   // the peer broke ZMTP, or sent ERROR
  unproven,   // the server's CURVE WELCOME does not open with the pinned key
  toolong,    // the peer sent more than the bound allows
  timedout,   // the deadline passed
  silent,     // the peer sent nothing (no PING either) for the connection's silence bound
  nomemory,   // no descriptor or memory for the socket
};

struct linkresult {
  linkstate state = linkstate::ready;
  std::string why;  // for people, when not ready
};

// What a CURVE connection needs: the pinned server key and the client's
// long-term key pair (32 bytes each).
struct curvekeys {
  std::string serverkey;
  std::string publickey, secretkey;
};

// The most bytes a handshake may bring: the greeting, WELCOME and READY
// with its metadata (some 560 bytes under CURVE).
inline constexpr std::uint64_t mosthandshakebytes = 1024;

class connection {
 public:
  connection() = default;
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;
  connection(connection&& other) noexcept;
  connection& operator=(connection&& other) noexcept;
  ~connection();

  int fd = -1;
  std::optional<curveclient> curve;
  std::string pending;  // bytes read and not yet taken as frames
  // The longest an exchange waits for the peer's next byte before it ends
  // as silent (a service gone without closing); zero: only the deadline.
  std::chrono::nanoseconds silence{0};
};

// Opens a connection to `address` (a numeric IPv4 or IPv6 address) and
// `port` and makes its handshake by `until`: CURVE with `keys`, NULL
// without.
linkresult openconnection(connection& c, const std::string& address, int port,
                          deadline until, const std::optional<curvekeys>& keys);

// One exchange: `request` sent as a REQ socket sends it (the empty
// delimiter, then the request), and the reply's frames read into `frames`
// (the delimiter first) until its last, by `until`.  The server may send
// at most `mostbytes` in all on it, its PINGs included.
linkresult exchangeon(connection& c, const std::string& request, deadline until,
                      std::uint64_t mostbytes, std::vector<std::string>& frames);

// The same for a request of several frames.
linkresult exchangeon(connection& c, const std::vector<std::string>& request, deadline until,
                      std::uint64_t mostbytes, std::vector<std::string>& frames);
