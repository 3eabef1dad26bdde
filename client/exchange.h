// The requester's side of the exchange: connections, asking again, and
// what a reply means; the one implementation that libsealedserial's C
// interface (sealed_serial.h) wraps.  Keys are client/requesterkey.h's,
// connections client/connection.h's.  Expected outcomes are values; only
// running out of memory throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// What a watcher knows: the answer it last heard, and the service's token
// that came with it (empty when none did).
struct watchknown {
  queryanswer answer;
  std::string token;
};

// What a watch found: the answer (the known one again when nothing changed),
// the service's latest token, and whether the answer differs from the
// known one.
struct watchanswer {
  queryanswer answer;
  std::string token;
  bool changed = true;
};

// Whether a watcher hears the same answer: the same outcome and, for a
// serial, the same bytes as sealed.  The service's token plays no part, so
// that a restart of the service (a new token) is no change.
bool sameanswer(const queryanswer& a, const queryanswer& b);

// The watch request's frames: "watch", the key's DER, the token, and the
// time-out the service may hold it for, in decimal milliseconds.
std::vector<std::string> watchrequest(const std::string& publickey, const std::string& token,
                                      std::chrono::milliseconds wait);

// What a watch reply's frames (the REQ envelope's empty frame first) mean
// for `key`: the answer, as judgereply's for a query's reply frame, and
// the token; badreply for a reply of another shape (a service that does
// not watch answers with one empty frame) or a token of neither 0 nor 16
// bytes.
watchknown judgewatchreply(const CryptoPP::InvertibleRSAFunction& key,
                           const std::vector<std::string>& frames, const std::string& where);

// The longest the service may hold one watch request: the library sends
// the next with the token it got, so that one exchange's bound on the
// bytes the service may send (PINGs included) stays small.
inline constexpr std::chrono::milliseconds longestwatchrequest{60000};

// What a watch exchange may bring: a query's bound, the token's frame, and
// a PING a second for the longest request.
std::uint64_t mostbytesperwatch(std::size_t modulusbytes);

// Watches the service at `endpoint` (as askservice asks it) until its
// answer for `key` differs from `known`'s (nothing known: the first answer)
// or `until` passes.  One connection carries the watch requests, each sent
// with the latest token; a reply equal to the known answer is followed by
// the next request, no sooner than 20 ms after the one before.  A connection lost (closed, refused, or silent for
// `heartbeat`: no PING or reply from the service) is made again every
// 100 ms and the watch sent again with the token; a service unheard for
// `heartbeat` (no connection made again within it) is noanswer at once,
// when that is news.  At `until`, an answer
// that did not change if a connection to the service is alive (the service
// holding the watch); otherwise noanswer, a change unless the known answer
// was noanswer too.  Failures other than noanswer (badreply, unproven,
// nomemory, refused names) end the watch at once when they differ from the
// known answer, and are tried again each second until `until` when they
// do not.
watchanswer watchservice(const std::string& endpoint, const CryptoPP::InvertibleRSAFunction& key,
                         deadline until, std::chrono::milliseconds heartbeat,
                         const std::optional<watchknown>& known,
                         const std::optional<std::string>& servicekey = std::nullopt);
