/*
 * Opens a TCP connection to a numeric address, takes it through the ZMTP handshake under NULL or
 * CURVE, then sends a request's frames and gathers those of the reply. The socket never blocks:
 * sends and reads are tried first, and when the kernel has nothing to give they wait in one
 * helper, bounded by the caller's deadline. Received bytes gather in the connection's pending
 * buffer, from which whole greetings and frames are cut, so bytes that came early stay there for
 * the next step. A connection must be opened with success before an exchange, since the handshake
 * leaves the CURVE state that decides how each later frame is wrapped. Each step returns a state
 * with a reason, and the first that is not ready ends the work.
 */
#include "client/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/errortext.h"

namespace {

using namespace std::chrono_literals;

// What one read takes in at most: a frame's rest comes in such pieces, so
// that what is held beyond the bound is never more than this.
constexpr std::size_t readchunk = 16 * 1024;

linkresult result(linkstate state, std::string why = {}) { return {state, std::move(why)}; }

// Shortages on this machine's side, of descriptors or of memory. connectto reports them as
// nomemory, so that they are not taken for a peer that refused.
bool outofmemory(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// What waitfor gives when the kernel could not wait (no memory for it).
constexpr int waitfailed = -1;

// Waits for `events` on `fd` until `until`: what came (POLLERR and POLLHUP
// among them), 0 once the deadline passed, or waitfailed.  A signal ends
// no wait: it goes on with the time left.
int waitfor(int fd, short events, deadline until) {
  // The time left is worked out anew on each turn, so signals cannot stretch the wait, and a ppoll
  // that times out comes back here to be reported as 0.
  for (;;) {
    const auto left = until - boottime::now();
    if (left <= 0ns) return 0;
    // ppoll wants whole seconds and a remainder below one second: 2.5 s left becomes 2 s and
    // 500,000,000 ns. The check above keeps both from being negative.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec wait{static_cast<time_t>(seconds.count()),
                        static_cast<long>((left - seconds).count())};
    pollfd item{fd, events, 0};
    const int n = ppoll(&item, 1, &wait, nullptr);
    // Error and hang-up bits count as an answer too: the caller then repeats its send or recv, or
    // reads SO_ERROR, and learns the real error there.
    if (n > 0) return item.revents;
    if (n < 0 && errno != EINTR) return waitfailed;
  }
}

// The bytes the peer may still send in the phase under way (the handshake,
// or one exchange).
struct budget {
  std::uint64_t most = 0;
  // Counts only what was cut from the pending buffer as a greeting or a whole frame; bytes still
  // pending are not in it yet.
  std::uint64_t taken = 0;
};

// For waitfor's results of 0 or below only. It reads errno, so no other call may come between the
// failed wait and this one.
linkresult waitresult(int waited) {
  if (waited == 0) return result(linkstate::timedout);
  return result(linkstate::nomemory, "the wait for the connection failed: " + errnotext(errno));
}

linkresult sendall(connection& c, std::string_view bytes, deadline until) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it SIGPIPE
    // would by default end the whole process.
    const ssize_t n = send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      // The kernel may take only part of the bytes, so the view moves past what went and the loop
      // sends the rest. A time-out can therefore leave a frame half sent.
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const int waited = waitfor(c.fd, POLLOUT, until);
      if (waited <= 0) return waitresult(waited);
      continue;
    }
    return result(linkstate::closed, "the connection closed: " + errnotext(errno));
  }
  return result(linkstate::ready);
}

// Reads what the peer sent next into `c.pending`.
linkresult readmore(connection& c, deadline until) {
  char buffer[readchunk];
  for (;;) {
    const ssize_t n = recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      c.pending.append(buffer, static_cast<std::size_t>(n));
      return result(linkstate::ready);
    }
    // Zero from recv is the peer's orderly end of the stream, and errno means nothing then, so
    // this is tested before the errno checks.
    if (n == 0) return result(linkstate::closed, "the peer closed the connection");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return result(linkstate::closed, "the connection closed: " + errnotext(errno));
    }
    // The wait ends at the earlier of the deadline and the allowed silence. With 3 s of silence
    // allowed and 10 s left it ends after 3 s as silent; with 2 s left it ends at the deadline as
    // timedout. A silence of zero switches this limit off.
    const deadline quiet = c.silence > 0ns ? std::min(until, boottime::now() + c.silence) : until;
    const int waited = waitfor(c.fd, POLLIN, quiet);
    if (waited == 0 && quiet < until) {
      return result(linkstate::silent, "the service sent nothing, not even a heartbeat, for " +
                                           std::to_string(c.silence / 1ms) + " ms");
    }
    if (waited <= 0) return waitresult(waited);
  }
}

// A frame read whole: its flags and body.
struct readframe {
  unsigned char flags = 0;
  std::string body;
};

// The next frame, its every byte counted against `b` before it is held: a
// frame that would pass the bound is never waited for.
linkresult takeframe(connection& c, deadline until, budget& b, readframe& f) {
  for (;;) {
    const frameheader h = readframeheader(c.pending);
    if (h.state == frameheader::bad) {
      return result(linkstate::protocol, "the peer sent bytes that are no ZMTP frame");
    }
    if (h.state == frameheader::whole) {
      if (!framefits(b.taken, h, b.most)) {
        return result(linkstate::toolong, "the peer sent more than any reply holds");
      }
      // Header and body must both be there before anything is cut. With a 2-byte header, a 5-byte
      // body and 10 bytes pending, 7 are removed and 3 stay as the start of the next frame.
      if (c.pending.size() >= h.length + h.size) {
        f.flags = h.flags;
        f.body = c.pending.substr(h.length, h.size);
        c.pending.erase(0, h.length + h.size);
        b.taken += h.length + h.size;
        return result(linkstate::ready);
      }
    }
    if (b.taken + c.pending.size() > b.most + readchunk) {
      return result(linkstate::toolong, "the peer sent more than any reply holds");
    }
    const linkresult more = readmore(c, until);
    if (more.state != linkstate::ready) return more;
  }
}

// The peer's greeting, judged as its bytes come; its mechanism must be
// `mechanism`.
linkresult takegreeting(connection& c, deadline until, budget& b, const std::string& mechanism) {
  for (;;) {
    // Only the greeting's own length is shown to the parser, because the peer's first handshake
    // command may already stand behind it in the buffer. Those bytes stay pending for takecommand.
    const greetingread g = readgreeting(std::string_view(c.pending).substr(0, greetingbytes));
    if (g.state == greetingread::bad) return result(linkstate::protocol, g.why);
    if (g.state == greetingread::whole) {
      c.pending.erase(0, greetingbytes);
      b.taken += greetingbytes;
      // The mechanism must match exactly, with no fallback: a caller with CURVE keys never goes on
      // with a peer that offers NULL.
      if (g.mechanism != mechanism) {
        return result(linkstate::protocol, "the peer offers the " + g.mechanism.substr(0, 20) +
                                               " mechanism, not " + mechanism);
      }
      return result(linkstate::ready);
    }
    const linkresult more = readmore(c, until);
    if (more.state != linkstate::ready) return more;
  }
}

// The next command of the handshake: `expected`'s data, or why there is none.
linkresult takecommand(connection& c, deadline until, budget& b, const std::string& expected,
                       std::string& data) {
  readframe f;
  const linkresult got = takeframe(c, until, b, f);
  if (got.state != linkstate::ready) return got;
  const std::optional<command> cmd = readcommand(f.body);
  if (!(f.flags & framecommand) || !cmd) {
    return result(linkstate::protocol, "the peer sent a message before its handshake ended");
  }
  // Looked at before the name check so that the peer's own reason is reported rather than an
  // unexpected command. Text from the peer is cut short before it goes into a message.
  if (cmd->name == "ERROR") {
    return result(linkstate::protocol, "the peer refused the handshake: \"" +
                                           errorreason(cmd->data).substr(0, 64) + "\"");
  }
  if (cmd->name != expected) {
    return result(linkstate::protocol,
                  "the peer sent " + cmd->name.substr(0, 16) + " where " + expected + " belongs");
  }
  data = cmd->data;
  return result(linkstate::ready);
}

// Both handshakes end here. Absent properties are refused before they are dereferenced; otherwise
// peerisreplier judges them and supplies the reason for a refusal.
linkresult peerready(const std::optional<metadata>& properties) {
  if (!properties) return result(linkstate::protocol, "the peer's READY holds no metadata");
  std::string why;
  if (!peerisreplier(*properties, why)) return result(linkstate::protocol, why);
  return result(linkstate::ready);
}

// Each step runs only while the one before it is ready, so the first failure falls through to a
// return with its own state and reason. READY goes out only after the peer's greeting has been
// accepted.
linkresult nullhandshake(connection& c, deadline until, budget& b) {
  linkresult step = sendall(c, greeting("NULL"), until);
  if (step.state == linkstate::ready) step = takegreeting(c, until, b, "NULL");
  if (step.state != linkstate::ready) return step;
  step = sendall(c, frame(framecommand, commandbody("READY", metadatabytes(reqmetadata()))),
                 until);
  std::string data;
  if (step.state == linkstate::ready) step = takecommand(c, until, b, "READY", data);
  if (step.state != linkstate::ready) return step;
  return peerready(readmetadata(data));
}

// The order is fixed: greetings, HELLO, WELCOME, INITIATE, READY, each answer feeding the state
// kept in the connection. That state stays after success, and its presence is what makes later
// frames go out in boxes.
linkresult curvehandshake(connection& c, deadline until, budget& b, const curvekeys& keys) {
  c.curve = newcurveclient(keys.serverkey, keys.publickey, keys.secretkey);
  if (!c.curve) return result(linkstate::nomemory, "libsodium could not start");
  curveclient& curve = *c.curve;
  linkresult step = sendall(c, greeting("CURVE"), until);
  if (step.state == linkstate::ready) step = takegreeting(c, until, b, "CURVE");
  if (step.state == linkstate::ready) step = sendall(c, frame(framecommand, hellobody(curve)), until);
  std::string data;
  if (step.state == linkstate::ready) step = takecommand(c, until, b, "WELCOME", data);
  if (step.state != linkstate::ready) return step;
  // Reported as unproven, apart from protocol errors, so a caller can tell a peer that did not
  // show it holds the pinned key from one that speaks badly. INITIATE is not sent to such a peer.
  if (!readwelcome(curve, data)) {
    return result(linkstate::unproven, "its WELCOME does not open with the pinned key");
  }
  step = sendall(c, frame(framecommand, initiatebody(curve, reqmetadata())), until);
  if (step.state == linkstate::ready) step = takecommand(c, until, b, "READY", data);
  if (step.state != linkstate::ready) return step;
  return peerready(readready(curve, data));
}

// Takes numeric addresses only, IPv4 tried before IPv6; a host name gives false, as inet_pton
// looks nothing up. The port is narrowed to 16 bits unchecked, so the caller must pass one in
// range.
bool socketaddress(const std::string& address, int port, sockaddr_storage& to, socklen_t& length) {
  to = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&to);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&to);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *v4;
    return true;
  }
  if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *v6;
    return true;
  }
  return false;
}

// On failure the descriptor may stay in the connection; its destructor or the next openconnection
// closes it.
linkresult connectto(connection& c, const std::string& address, int port, deadline until) {
  sockaddr_storage to{};
  socklen_t length = 0;
  if (!socketaddress(address, port, to, length)) {
    return result(linkstate::refused, address + " is not an address");
  }
  c.fd = socket(to.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (c.fd < 0) {
    const int error = errno;
    if (outofmemory(error)) {
      return result(linkstate::nomemory,
                    "no more file descriptors can be opened for a connection: " +
                        errnotext(error));
    }
    return result(linkstate::refused, errnotext(error));
  }
  const int on = 1;
  // Without this, small handshake commands and PONGs could be held back until earlier bytes are
  // acknowledged. Its result is ignored because the connection works either way.
  setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (connect(c.fd, reinterpret_cast<const sockaddr*>(&to), length) == 0) {
    return result(linkstate::ready);
  }
  // On a non-blocking socket EINPROGRESS means the connect goes on in the background, and so does
  // an interrupted one; calling connect again would not be right for either.
  if (errno != EINPROGRESS && errno != EINTR) return result(linkstate::refused, errnotext(errno));
  const int waited = waitfor(c.fd, POLLOUT, until);
  if (waited <= 0) return waitresult(waited);
  int error = 0;
  socklen_t size = sizeof error;
  // Writable only says that the attempt is over, not that it succeeded; SO_ERROR holds its
  // outcome, with 0 for connected.
  if (getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
  if (error != 0) return result(linkstate::refused, errnotext(error));
  return result(linkstate::ready);
}

// A PING answered, under CURVE in a MESSAGE box of its own.
linkresult answerping(connection& c, std::string_view data, deadline until) {
  const std::optional<std::string> pong = pongfor(data);
  if (!pong) return result(linkstate::protocol, "the peer sent a PING of no ZMTP shape");
  if (c.curve) return sendall(c, frame(0, messagebody(*c.curve, curvecommand, *pong)), until);
  return sendall(c, frame(framecommand, *pong), until);
}

// What one frame of the reply brings: a part of the message (`part` set,
// `more` after it), a command answered or passed over, or why the
// exchange ends.
linkresult takepart(connection& c, const readframe& f, deadline until, bool& part, bool& more,
                    std::string& payload) {
  part = false;
  // Under NULL a frame without the command flag is message data and must not be parsed. Under
  // CURVE message data also travels inside a command, MESSAGE, so every frame is parsed whatever
  // its flag.
  const std::optional<command> cmd =
      (f.flags & framecommand) || c.curve ? readcommand(f.body) : std::nullopt;
  if (!c.curve && !(f.flags & framecommand)) {
    part = true;
    more = (f.flags & framemore) != 0;
    payload = f.body;
    return result(linkstate::ready);
  }
  if (!cmd) return result(linkstate::protocol, "the peer sent a command of no ZMTP shape");
  if (cmd->name == "ERROR") {
    return result(linkstate::protocol,
                  "the peer sent ERROR \"" + errorreason(cmd->data).substr(0, 64) + "\"");
  }
  if (!c.curve) {
    if (cmd->name == "PING") return answerping(c, cmd->data, until);
    return result(linkstate::ready);  // PONG and commands of later versions
  }
  if (cmd->name != "MESSAGE") {
    return result(linkstate::protocol, "the peer sent " + cmd->name.substr(0, 16) +
                                           " outside CURVE's boxes");
  }
  const std::optional<curvemessage> opened = openmessage(*c.curve, cmd->data);
  if (!opened) return result(linkstate::protocol, "the peer sent a MESSAGE that does not open");
  // The flags inside the box, not the outer frame's, tell a command from data and say whether more
  // parts follow. A boxed command other than PING is passed over.
  if (opened->flags & curvecommand) {
    const std::optional<command> inner = readcommand(opened->payload);
    if (inner && inner->name == "PING") return answerping(c, inner->data, until);
    return result(linkstate::ready);
  }
  part = true;
  more = (opened->flags & curvemore) != 0;
  payload = opened->payload;
  return result(linkstate::ready);
}

}  // namespace

connection::connection(connection&& other) noexcept
    : fd(other.fd), curve(std::move(other.curve)), pending(std::move(other.pending)) {
  // Leaves the moved-from object without a descriptor, or both destructors would close the same
  // one.
  other.fd = -1;
}

connection& connection::operator=(connection&& other) noexcept {
  // Moving onto itself would otherwise close the descriptor it is about to keep.
  if (this != &other) {
    if (fd >= 0) close(fd);
    fd = other.fd;
    curve = std::move(other.curve);
    pending = std::move(other.pending);
    other.fd = -1;
  }
  return *this;
}

connection::~connection() {
  if (fd >= 0) close(fd);
}

linkresult openconnection(connection& c, const std::string& address, int port, deadline until,
                          const std::optional<curvekeys>& keys) {
  // Closes any earlier socket and drops its CURVE state and pending bytes, which would otherwise
  // be read as the new peer's greeting. The assignment does not touch the silence limit, so one
  // set beforehand still holds.
  c = connection();
  const linkresult connected = connectto(c, address, port, until);
  if (connected.state != linkstate::ready) return connected;
  budget b{mosthandshakebytes, 0};
  return keys ? curvehandshake(c, until, b, *keys) : nullhandshake(c, until, b);
}

linkresult exchangeon(connection& c, const std::string& request, deadline until,
                      std::uint64_t mostbytes, std::vector<std::string>& frames) {
  return exchangeon(c, std::vector<std::string>{request}, until, mostbytes, frames);
}

// The whole request is sent before anything is read, so a PONG cannot fall between its frames.
// After any result but ready, `frames` may hold part of a reply and the stream may stand in the
// middle of a frame.
linkresult exchangeon(connection& c, const std::vector<std::string>& request, deadline until,
                      std::uint64_t mostbytes, std::vector<std::string>& frames) {
  frames.clear();
  // The envelope's empty frame, then the request's frames, each but the
  // last marked as followed by more; under CURVE one box after the other,
  // each taking the next nonce.
  std::string sent;
  // One turn more than there are request frames: for two, turn 0 makes the empty frame and turn 1
  // the first, both marked as followed by more, and turn 2 the last, unmarked.
  for (std::size_t at = 0; at <= request.size(); ++at) {
    const std::string_view part = at == 0 ? std::string_view() : std::string_view(request[at - 1]);
    const bool more = at < request.size();
    sent += c.curve ? frame(0, messagebody(*c.curve, more ? curvemore : 0, part))
                    : frame(more ? framemore : 0, part);
  }
  const linkresult step = sendall(c, sent, until);
  if (step.state != linkstate::ready) return step;
  // A fresh allowance for each exchange. Commands count against it as well as reply parts, so a
  // peer sending PINGs without end runs into the bound or the deadline.
  budget b{mostbytes, 0};
  for (;;) {
    readframe f;
    linkresult got = takeframe(c, until, b, f);
    bool part = false, more = false;
    std::string payload;
    if (got.state == linkstate::ready) got = takepart(c, f, until, part, more, payload);
    if (got.state != linkstate::ready) return got;
    if (!part) continue;
    // Every part is kept as it came, the envelope's empty frame included if the peer sends one, so
    // the caller has to expect it in front of the reply.
    frames.push_back(std::move(payload));
    if (!more) return result(linkstate::ready);
  }
}
