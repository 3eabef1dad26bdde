// libFuzzer target: what a server sends on the library's ZMTP connection,
// as each of its parsers takes it.  The bytes are read as a greeting, then
// as a stream of frames (each judged against a bound from the first byte),
// each frame's body as a command, READY's metadata, a PING, an ERROR; and
// as CURVE's WELCOME, READY and MESSAGE data for a client state made once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/curvezmq.h"
#include "client/zmtp.h"

namespace {

// A client past HELLO, its session key made from a server transient key
// of its own, so that MESSAGE and READY data are opened for real.
curveclient fuzzclient() {
  static const curveclient made = [] {
    const auto server = newcurvekeypair();
    const auto client = newcurvekeypair();
    curveclient c = *newcurveclient(server->first, client->first, client->second);
    (void)hellobody(c);
    return c;
  }();
  return made;
}

void readcommands(std::string_view body) {
  const std::optional<command> cmd = readcommand(body);
  if (!cmd) return;
  if (cmd->name.empty() || cmd->name.size() + 1 > body.size()) abort();
  if (const std::optional<metadata> properties = readmetadata(cmd->data)) {
    // What is read is what is written: nothing lost, nothing added.
    if (metadatabytes(*properties) != cmd->data) abort();
    std::string why;
    if (!peerisreplier(*properties, why) && why.empty()) abort();
  }
  if (const std::optional<std::string> pong = pongfor(cmd->data)) {
    if (pong->size() > 5 + 16) abort();
  }
  if (errorreason(cmd->data).size() > 255) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const greetingread g = readgreeting(bytes.substr(0, greetingbytes));
  if (g.state == greetingread::whole && (size < greetingbytes || g.mechanism.size() > 20)) abort();
  if (g.state == greetingread::bad && g.why.empty()) abort();

  // Frames one after another, under a bound the first byte sets.
  const std::uint64_t most = size == 0 ? 0 : std::uint64_t(data[0]) * 64;
  std::uint64_t taken = 0;
  for (std::string_view rest = bytes.substr(size > 0 ? 1 : 0); !rest.empty();) {
    const frameheader h = readframeheader(rest);
    if (h.state != frameheader::whole) break;
    if (h.length != 2 && h.length != 9) abort();
    const bool fits = framefits(taken, h, most);
    if (fits && taken + h.length + h.size > most) abort();
    if (h.size > rest.size() - std::min(rest.size(), h.length)) break;
    const std::string_view body = rest.substr(h.length, h.size);
    if (frame(h.flags & (framemore | framecommand), body).size() !=
        (body.size() > 255 ? 9 : 2) + body.size()) {
      abort();
    }
    readcommands(body);
    if (fits) taken += h.length + h.size;
    rest.remove_prefix(h.length + h.size);
  }

  curveclient c = fuzzclient();
  curveclient welcomed = c;
  if (readwelcome(welcomed, bytes) && welcomed.cookie.size() != 96) abort();
  (void)readready(c, bytes);
  if (const std::optional<curvemessage> m = openmessage(c, bytes)) {
    if (m->payload.size() + 1 + 8 + 16 != size) abort();
  }
  return 0;
}
