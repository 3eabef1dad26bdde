// The requester's side of the exchange: sockets, their connections'
// monitors, asking again, and what a reply means; the one implementation
// that libsealedserial's C interface (sealed_serial.h) wraps.  Keys are
// client/requesterkey.h's.  Expected outcomes are values; only running out
// of memory throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <cryptopp/rsa.h>

#include "client/include/sealed-serial/sealed_serial.h"

// What one exchange found: its outcome and the serial as sealed, or a text
// saying why there is none.
struct queryanswer {
  sealed_serial_outcome outcome;
  std::string text;
};

// What came back for a request: nothing within the time-out, the first
// frame and whether more followed it, a connection that received more than
// any reply holds, or a pinned service that did not prove it holds its key.
struct answer {
  bool came = false;
  bool moreframes = false;
  bool toolong = false;
  bool unproven = false;
  std::string frame;
};

// The longest reply frame taken in for a key of `modulusbytes`: its
// ciphertext, with room, so that a reply of a wrong length is still read
// and judged.
std::size_t largestreplyframe(std::size_t modulusbytes);

// What one connection may receive in all, handshake included, before the
// query ends as badreply: the handshake (at most some 560 bytes under
// CURVE), the reply's envelope, its longest frame, and each frame's header
// and CURVE box.  A server that keeps sending frames of a message that
// never ends is cut off there; libzmq would hold every frame.
std::uint64_t mostbytesperconnection(std::size_t modulusbytes);

// What the reply means for `key`: the serial as sealed, or the outcome that
// says why not.  `where` names the service in the texts.
queryanswer judgereply(const CryptoPP::InvertibleRSAFunction& key, const answer& reply,
                       const std::string& where);

// One exchange with the service at `endpoint` ("tcp://HOST:PORT"), asking
// with `key`, ending by `deadline` whatever the server does.  HOST is an
// IPv4 address, an IPv6 address in brackets, or a name, looked up within
// the deadline (client/namelookup.h); each of its addresses is asked in
// turn, in its share of the time left, until one gives more than no
// answer.  The request carries the key's modulus and
// public exponent only.  When the connection that carried the request
// closes before the reply (a service stopping for a restart), the request
// is asked again at once on a fresh socket, three asks at most.  A reply
// frame far longer than the key's modulus is not taken in (its connection
// is dropped and counts as such a loss); a connection that receives more
// than mostbytesperconnection ends the query as badreply at once.
//
// `servicekey` pins the service: its CURVE public key, as its 32 bytes or
// its 40 Z85 characters.  The query then goes over CURVE with that server
// key and a client key pair made for it alone, and ends as unproven, before
// the deadline, once the handshake shows the service does not hold the
// matching secret key: at once when the peer answers outside CURVE's
// protocol or refuses, or at the second failed handshake in a row (libzmq
// reconnects by itself), so that one lost connection is not taken for an
// impostor.
queryanswer askservice(const std::string& endpoint,
                       const CryptoPP::InvertibleRSAFunction& key,
                       std::chrono::steady_clock::time_point deadline,
                       const std::optional<std::string>& servicekey = std::nullopt);

// The descriptors a query needs free: libzmq's context (its reaper and I/O
// thread, each a poller and a mailbox, and its own mailbox), the REQ
// socket, its monitor's two sockets, the connection, and the watch of its
// bytes, with room for a connection being replaced.
inline constexpr int querydescriptors = 16;
