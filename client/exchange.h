// The requester's side of the exchange: connections, asking again, and
// what a reply means; the one implementation that libsealedserial's C
// interface (sealed_serial.h) wraps.  Keys are client/requesterkey.h's,
// connections client/connection.h's.  Expected outcomes are values; only
// running out of memory throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <cryptopp/rsa.h>

#include "client/boottime.h"
#include "client/include/sealed-serial/sealed_serial.h"

// What one exchange found: its outcome and the serial as sealed, or a text
// saying why there is none.
struct queryanswer {
  sealed_serial_outcome outcome;
  std::string text;
};

// What came back for a request: nothing within the time-out, the first
// frame and whether more followed it, a reply without the REQ envelope's
// empty frame or of no ZMTP shape, a connection that received more than
// any reply holds, a pinned service that did not prove it holds its key,
// or no descriptor or memory for a connection.
struct answer {
  bool came = false;
  bool moreframes = false;
  bool malformed = false;
  bool toolong = false;
  bool unproven = false;
  bool nomemory = false;
  std::string frame;
  std::string why;  // what the connection said, for a reply that did not come
};

// The longest reply frame taken in for a key of `modulusbytes`: its
// ciphertext, with room, so that a reply of a wrong length is still read
// and judged.
std::size_t largestreplyframe(std::size_t modulusbytes);

// What the server may send in one exchange before the query ends as
// badreply: the reply's envelope, its longest frame, each frame's header
// and CURVE box, and the heartbeats (PINGs) it may send meanwhile.  The
// handshake has its own bound (client/connection.h).
std::uint64_t mostbytesperexchange(std::size_t modulusbytes);

// What the reply means for `key`: the serial as sealed, or the outcome that
// says why not.  `where` names the service in the texts.
queryanswer judgereply(const CryptoPP::InvertibleRSAFunction& key, const answer& reply,
                       const std::string& where);

// Whether `endpoint` and the pinned `servicekey` are usable: nothing when
// they are, else the outcome (badargument, badkey) that says why not.
// Judged before any key is made or any time counted.
std::optional<queryanswer> callerfault(const std::string& endpoint,
                                       const std::optional<std::string>& servicekey);

// One exchange with the service at `endpoint` ("tcp://HOST:PORT"), asking
// with `key`, ending by `until` whatever the server does.  HOST is an
// IPv4 address, an IPv6 address in brackets, or a name, looked up within
// the deadline (client/namelookup.h); each of its addresses is asked in
// turn, in its share of the time left, until one gives more than no
// answer.  The request carries the key's modulus and public exponent only.
// When the connection that carried the request closes before the reply (a
// service stopping for a restart), the request is asked again at once on
// a fresh connection, three asks at most; a connection refused is made
// again every 100 ms.  A server that sends more than mostbytesperexchange
// ends the query as badreply at once.
//
// `servicekey` pins the service: its CURVE public key, as its 32 bytes or
// its 40 Z85 characters.  The query then goes over CURVE with that server
// key and a client key pair made for it alone, and ends as unproven,
// before the deadline, once the handshake shows the service does not hold
// the matching secret key: at once when the peer answers outside CURVE's
// protocol, refuses, or sends a WELCOME that does not open, or at the
// second connection in a row closed during its handshake (a CURVE server
// holding another key closes it so), so that one lost connection is not
// taken for an impostor.
queryanswer askservice(const std::string& endpoint,
                       const CryptoPP::InvertibleRSAFunction& key, deadline until,
                       const std::optional<std::string>& servicekey = std::nullopt);
