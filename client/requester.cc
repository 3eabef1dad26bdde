#include "client/exchange.h"

#include <time.h>

#include <cerrno>
#include <vector>

#include "client/connection.h"
#include "client/endpoint.h"
#include "client/namelookup.h"
#include "client/outcomes.h"
#include "client/requesterkey.h"
#include "common/curvekey.h"
#include "device/failuretext.h"

namespace {

using namespace std::chrono_literals;

// Asks in all for one query: a request lost with its connection (the
// service restarting) is asked again on a fresh connection, but a peer
// that keeps closing connections past their handshake is not asked
// without end.
constexpr int asksatmost = 3;

// Between connections refused or given up before their handshake ended:
// libzmq's own interval, which a service restarting is used to.
constexpr auto reconnectinterval = 100ms;

// Handshakes closed in a row that prove a pinned service does not hold its
// key: one may be a connection the network lost.
constexpr int failedhandshakesatmost = 2;

queryanswer failure(sealed_serial_outcome outcome, std::string text) {
  return queryanswer{outcome, std::move(text)};
}

// Between watch requests that each end in a failure the watcher already
// knows (a service that does not watch, that has no room for a watcher):
// the failure is asked again, but not without end.
constexpr auto failureinterval = 1s;

// The shortest time between two watch requests when the first brought the
// answer already known: the service's own pause between replies (10 ms)
// and room, so that a server answering every request at once costs a
// watcher some 50 decryptions a second at most.
constexpr auto sameanswerinterval = 20ms;

// The token of a watch reply: 16 bytes, or none when the service held no
// watch for want of room.
constexpr std::size_t tokenbytes = 16;

// Waits `interval`, or until `until`; false once it passed.  A signal ends
// no wait.
bool pausefor(boottime::duration interval, deadline until) {
  const deadline wake = std::min(until, boottime::now() + interval);
  const auto since = wake.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  const timespec at{static_cast<time_t>(seconds.count()),
                    static_cast<long>((since - seconds).count())};
  while (clock_nanosleep(CLOCK_BOOTTIME, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
  return boottime::now() < until;
}

// The reply as the REQ socket takes it: the envelope's empty frame, then
// the reply's first frame and whether more followed.
answer replyof(const std::vector<std::string>& frames) {
  answer got;
  if (frames.size() < 2 || !frames[0].empty()) {
    got.malformed = true;
    got.why = "a reply without the REQ envelope's empty frame";
    return got;
  }
  got.came = true;
  got.frame = frames[1];
  got.moreframes = frames.size() > 2;
  return got;
}

// A connection to the first of `where`'s addresses that takes one, its
// handshake made.
linkresult connectany(connection& c, const resolvedendpoint& where, deadline until,
                      const std::optional<curvekeys>& keys) {
  linkresult opened{linkstate::refused, "no address"};
  for (const std::string& address : where.addresses) {
    opened = openconnection(c, address, where.port, until, keys);
    if (opened.state != linkstate::refused) break;
  }
  return opened;
}

// What a connection's end says of the exchange, when it is not to be
// asked again.
answer endedwith(const linkresult& r) {
  answer got;
  got.why = r.why;
  got.toolong = r.state == linkstate::toolong;
  got.unproven = r.state == linkstate::unproven;
  got.nomemory = r.state == linkstate::nomemory;
  got.malformed = r.state == linkstate::protocol;
  return got;
}

// Sends the request and waits for the reply until `until`, asking again
// on a fresh connection when the request was lost with its connection.
// With `keys` the exchange goes over CURVE.
answer exchange(const resolvedendpoint& where, const std::string& request,
                std::size_t modulusbytes, deadline until, const std::optional<curvekeys>& keys) {
  int asks = 0, failedhandshakes = 0;
  std::string why;
  for (;;) {
    connection c;
    const linkresult opened = connectany(c, where, until, keys);
    why = opened.why;
    switch (opened.state) {
      case linkstate::ready: {
        failedhandshakes = 0;
        std::vector<std::string> frames;
        const linkresult r =
            exchangeon(c, request, until, mostbytesperexchange(modulusbytes), frames);
        if (r.state == linkstate::ready) return replyof(frames);
        if (r.state == linkstate::closed && ++asks < asksatmost) continue;
        if (r.state == linkstate::closed || r.state == linkstate::timedout) {
          answer got;
          got.why = r.why;
          return got;
        }
        return endedwith(r);
      }
      case linkstate::protocol:
        if (keys) return endedwith({linkstate::unproven, opened.why});
        break;
      case linkstate::closed:
        if (keys && ++failedhandshakes >= failedhandshakesatmost) {
          return endedwith({linkstate::unproven, opened.why});
        }
        break;
      case linkstate::refused:
      case linkstate::silent:
        break;
      case linkstate::timedout: {
        answer got;
        got.why = "the time-out passed while the connection was made";
        return got;
      }
      case linkstate::unproven:
      case linkstate::toolong:
      case linkstate::nomemory:
        return endedwith(opened);
    }
    if (!pausefor(reconnectinterval, until)) {
      answer got;
      got.why = why;
      return got;
    }
  }
}

// The pinned key's 32 bytes from its bytes or its 40 Z85 characters;
// nothing for anything else.
std::optional<std::string> serverkeybytes(const std::string& key) {
  if (key.size() == curvekeybytes) return key;
  return z85decodekey(key);
}

// The endpoint as people write it: host and port, without "tcp://".
std::string hostandport(const std::string& endpoint) {
  const std::size_t scheme = endpoint.find("://");
  return scheme == std::string::npos ? endpoint : endpoint.substr(scheme + 3);
}

}  // namespace

std::size_t largestreplyframe(std::size_t modulusbytes) {
  constexpr std::size_t room = 4096;
  return modulusbytes + room;
}

std::uint64_t mostbytesperexchange(std::size_t modulusbytes) {
  // The envelope's empty frame and the reply frame: a header of at most 9
  // bytes each, and under CURVE a MESSAGE command's 33 bytes of box.
  constexpr std::uint64_t framing = 2 * (9 + 33);
  // PINGs while the reply is awaited, each under 80 bytes with its box.
  constexpr std::uint64_t heartbeats = 1024;
  return framing + heartbeats + largestreplyframe(modulusbytes);
}

queryanswer judgereply(const CryptoPP::InvertibleRSAFunction& key, const answer& reply,
                       const std::string& where) {
  if (reply.nomemory) return failure(SEALED_SERIAL_NOMEMORY, where + ": " + reply.why);
  if (reply.toolong) {
    return failure(SEALED_SERIAL_BADREPLY,
                   "the service at " + hostandport(where) +
                       " sent more than any reply holds; the connection was closed");
  }
  if (reply.unproven) {
    return failure(SEALED_SERIAL_UNPROVEN,
                   "the service at " + hostandport(where) +
                       " did not prove it holds the pinned service key (its CURVE "
                       "handshake failed)");
  }
  if (reply.malformed) {
    return failure(SEALED_SERIAL_BADREPLY, "the service at " + hostandport(where) +
                                               " sent no reply of ZMTP's REQ shape: " +
                                               reply.why);
  }
  if (!reply.came) return failure(SEALED_SERIAL_NOANSWER, "no reply from " + where);
  // The service answers with exactly one frame; more is someone else's reply.
  if (reply.moreframes) {
    return failure(SEALED_SERIAL_BADREPLY, "a reply of more than one frame");
  }
  if (reply.frame.empty()) {
    return failure(SEALED_SERIAL_REFUSED, outcomesentence(SEALED_SERIAL_REFUSED));
  }
  std::optional<std::string> plaintext = openreply(key, reply.frame);
  if (!plaintext) {
    return failure(SEALED_SERIAL_BADREPLY, "the reply does not decrypt with this key");
  }
  if (*plaintext == failuretext) {
    return failure(SEALED_SERIAL_NOSTICK, outcomesentence(SEALED_SERIAL_NOSTICK));
  }
  return queryanswer{SEALED_SERIAL_SERIAL, *plaintext};
}

std::optional<queryanswer> callerfault(const std::string& endpoint,
                                       const std::optional<std::string>& servicekey) {
  if (servicekey && !serverkeybytes(*servicekey)) {
    return failure(SEALED_SERIAL_BADKEY, outcomesentence(SEALED_SERIAL_BADKEY));
  }
  std::string why;
  if (!splitendpoint(endpoint)) {
    (void)resolveendpoint(endpoint, [] { return std::string(); }, why);
    return failure(SEALED_SERIAL_BADARGUMENT, why);
  }
  return std::nullopt;
}

queryanswer askservice(const std::string& endpoint,
                       const CryptoPP::InvertibleRSAFunction& key, deadline until,
                       const std::optional<std::string>& servicekey) {
  if (const std::optional<queryanswer> fault = callerfault(endpoint, servicekey)) return *fault;
  const namefound found = endpointaddresses(endpoint, until);
  if (found.addresses.empty()) return failure(found.outcome, found.why);
  std::optional<curvekeys> keys;
  if (servicekey) {
    const auto pair = newcurvekeypair();
    if (!pair) return failure(SEALED_SERIAL_NOMEMORY, "libsodium could not start");
    keys = curvekeys{*serverkeybytes(*servicekey), pair->first, pair->second};
  }
  // Each address in turn, in its share of the time left, until one gives
  // more than no answer.
  const std::string request = publickeyrequest(key);
  queryanswer last{SEALED_SERIAL_NOANSWER, "no reply from " + endpoint};
  for (std::size_t at = 0; at < found.addresses.size(); ++at) {
    std::string why;
    const std::optional<resolvedendpoint> where =
        resolveendpoint(found.addresses[at], [] { return std::string(); }, why);
    if (!where) continue;
    const deadline attempt =
        attemptdeadline(boottime::now(), until, found.addresses.size() - at);
    last = judgereply(key,
                      exchange(*where, request, key.GetModulus().ByteCount(), attempt, keys),
                      endpoint);
    if (last.outcome != SEALED_SERIAL_NOANSWER) return last;
  }
  return last;
}

bool sameanswer(const queryanswer& a, const queryanswer& b) {
  return a.outcome == b.outcome && (a.outcome != SEALED_SERIAL_SERIAL || a.text == b.text);
}

std::vector<std::string> watchrequest(const std::string& publickey, const std::string& token,
                                      std::chrono::milliseconds wait) {
  return {"watch", publickey, token, std::to_string(std::max<std::int64_t>(1, wait.count()))};
}

watchknown judgewatchreply(const CryptoPP::InvertibleRSAFunction& key,
                           const std::vector<std::string>& frames, const std::string& where) {
  if (frames.size() == 2 && frames[0].empty() && frames[1].empty()) {
    return {failure(SEALED_SERIAL_BADREPLY,
                    "the service at " + hostandport(where) +
                        " does not watch: it answered the watch request with one empty frame"),
            ""};
  }
  if (frames.size() != 3 || !frames[0].empty()) {
    return {failure(SEALED_SERIAL_BADREPLY,
                    "the service at " + hostandport(where) + " sent a watch reply of " +
                        std::to_string(frames.size()) + " frames, not the envelope's, the " +
                        "answer and the token"),
            ""};
  }
  if (!frames[2].empty() && frames[2].size() != tokenbytes) {
    return {failure(SEALED_SERIAL_BADREPLY, "the service at " + hostandport(where) +
                                                " sent a watch token of " +
                                                std::to_string(frames[2].size()) + " bytes"),
            ""};
  }
  answer got;
  got.came = true;
  got.frame = frames[1];
  return {judgereply(key, got, where), frames[2]};
}

std::uint64_t mostbytesperwatch(std::size_t modulusbytes) {
  // The token's frame, and a PING a second (each under 80 bytes with its
  // box) for as long as one request may be held: five times the PINGs the
  // service sends.
  constexpr std::uint64_t tokenframe = 9 + 33 + tokenbytes;
  constexpr std::uint64_t pings = 80 * (longestwatchrequest / 1s);
  return mostbytesperexchange(modulusbytes) + tokenframe + pings;
}

namespace {

// A resolvedendpoint holding every address the lookup found.
resolvedendpoint alladdresses(const namefound& found) {
  resolvedendpoint all;
  for (const std::string& address : found.addresses) {
    std::string why;
    const std::optional<resolvedendpoint> one =
        resolveendpoint(address, [] { return std::string(); }, why);
    if (!one) continue;
    all.port = one->port;
    all.addresses.insert(all.addresses.end(), one->addresses.begin(), one->addresses.end());
  }
  return all;
}

// One watch call under way: what is known, the connection and what was
// last heard on it.  Each step returns the answer to tell, if any, and sets
// `stop` once the deadline passed.
struct watching {
  watching(const CryptoPP::InvertibleRSAFunction& k, const std::string& e,
           const std::optional<watchknown>& was, deadline u, std::chrono::milliseconds h,
           resolvedendpoint addresses, std::string t)
      : key(k), endpoint(e), known(was), until(u), heartbeat(h), where(std::move(addresses)),
        token(std::move(t)) {}

  const CryptoPP::InvertibleRSAFunction& key;
  const std::string& endpoint;
  const std::optional<watchknown>& known;
  deadline until;
  std::chrono::milliseconds heartbeat;
  resolvedendpoint where;
  std::optional<curvekeys> keys;
  std::string token;
  std::string publickey = publickeyrequest(key);
  connection c;
  bool alive = false;
  // When the service was last heard from (a handshake, a reply, a
  // connection it closed): unheard for `heartbeat`, it is gone.
  deadline heard = boottime::now();
  // The last thing heard is a failure the watcher knows (a service that
  // does not watch): at the deadline, nothing changed.
  bool heardknownfailure = false;
  int failedhandshakes = 0;
  std::string why;

  // The answer heard, when it is one the caller is to be told of.
  std::optional<watchanswer> news(const queryanswer& answer, const std::string& with) const {
    if (known && sameanswer(answer, known->answer)) return std::nullopt;
    return watchanswer{answer, with, true};
  }

  queryanswer gone() const {
    return failure(SEALED_SERIAL_NOANSWER,
                   "no reply from " + endpoint + (why.empty() ? "" : ": " + why));
  }

  // A failure: told when it is news, else asked again after a pause.
  std::optional<watchanswer> failed(const queryanswer& failure) {
    alive = false;
    c = connection();
    if (std::optional<watchanswer> told = news(failure, token)) return told;
    heardknownfailure = true;
    (void)pausefor(failureinterval, until);
    return std::nullopt;
  }

  // A connection made again (the service restarting, or silent), after the
  // reconnect interval.
  void lost(bool& stop) {
    alive = false;
    c = connection();
    stop = !pausefor(reconnectinterval, until);
  }

  // The connection made, its handshake done; a service unheard for the
  // heartbeat bound told as gone first.
  std::optional<watchanswer> connect(bool& stop) {
    if (boottime::now() - heard >= heartbeat) {
      if (std::optional<watchanswer> told = news(gone(), token)) return told;
    }
    const linkresult opened = connectany(c, where, until, keys);
    why = opened.why;
    if (opened.state != linkstate::ready) heardknownfailure = false;
    switch (opened.state) {
      case linkstate::ready:
        alive = true;
        heard = boottime::now();
        failedhandshakes = 0;
        c.silence = heartbeat;
        return std::nullopt;
      case linkstate::timedout:
        stop = true;
        return std::nullopt;
      case linkstate::protocol:
      case linkstate::closed:
        if (keys && (opened.state == linkstate::protocol ||
                     ++failedhandshakes >= failedhandshakesatmost)) {
          return failed(judgereply(key, endedwith({linkstate::unproven, why}), endpoint));
        }
        break;
      case linkstate::unproven:
      case linkstate::toolong:
      case linkstate::nomemory:
        return failed(judgereply(key, endedwith(opened), endpoint));
      case linkstate::refused:
      case linkstate::silent:
        break;
    }
    lost(stop);
    return std::nullopt;
  }

  // One watch request on the connection, and what its reply tells.
  std::optional<watchanswer> ask(bool& stop) {
    const deadline sent = boottime::now();
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - sent);
    std::vector<std::string> frames;
    const linkresult r =
        exchangeon(c, watchrequest(publickey, token, std::min(left, longestwatchrequest)),
                   until, mostbytesperwatch(key.GetModulus().ByteCount()), frames);
    if (r.state == linkstate::timedout) {
      stop = true;
      return std::nullopt;
    }
    if (r.state == linkstate::closed || r.state == linkstate::silent) {
      why = r.why;
      heard = r.state == linkstate::silent ? boottime::now() - heartbeat : boottime::now();
      lost(stop);
      return std::nullopt;
    }
    if (r.state != linkstate::ready) return failed(judgereply(key, endedwith(r), endpoint));
    heard = boottime::now();
    const watchknown reply = judgewatchreply(key, frames, endpoint);
    if (reply.answer.outcome == SEALED_SERIAL_BADREPLY) return failed(reply.answer);
    if (std::optional<watchanswer> told = news(reply.answer, reply.token)) return told;
    // The same answer again: watched on with its token; a service without
    // room for the watch (no token) is asked again after a pause, one that
    // keeps answering at once under new tokens every sameanswerinterval.
    if (reply.token.empty()) {
      (void)pausefor(failureinterval, until);
    } else {
      token = reply.token;
      (void)pausefor(sent + sameanswerinterval - boottime::now(), until);
    }
    return std::nullopt;
  }

  // At the deadline: a service holding the watch on a live connection has
  // nothing new to tell.
  watchanswer atdeadline() const {
    if ((alive || heardknownfailure) && known) return watchanswer{known->answer, token, false};
    if (std::optional<watchanswer> told = news(gone(), token)) return *told;
    return watchanswer{known->answer, token, false};
  }
};

}  // namespace

watchanswer watchservice(const std::string& endpoint, const CryptoPP::InvertibleRSAFunction& key,
                         deadline until, std::chrono::milliseconds heartbeat,
                         const std::optional<watchknown>& known,
                         const std::optional<std::string>& servicekey) {
  const std::string token = known ? known->token : std::string();
  auto told = [&](const queryanswer& answer) {
    return watchanswer{answer, token, !known || !sameanswer(answer, known->answer)};
  };
  if (const std::optional<queryanswer> fault = callerfault(endpoint, servicekey)) {
    return told(*fault);
  }
  const namefound found = endpointaddresses(endpoint, until);
  if (found.addresses.empty() && found.outcome != SEALED_SERIAL_NOANSWER) {
    return told(failure(found.outcome, found.why));
  }
  watching w(key, endpoint, known, until, heartbeat, alladdresses(found), token);
  w.why = found.why;
  if (servicekey) {
    const auto pair = newcurvekeypair();
    if (!pair) return told(failure(SEALED_SERIAL_NOMEMORY, "libsodium could not start"));
    w.keys = curvekeys{*serverkeybytes(*servicekey), pair->first, pair->second};
  }
  bool stop = w.where.addresses.empty();
  while (!stop && boottime::now() < until) {
    if (std::optional<watchanswer> news = w.alive ? w.ask(stop) : w.connect(stop)) return *news;
  }
  return w.atdeadline();
}
