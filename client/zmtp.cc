/*
 * Writes and reads ZMTP greetings, frames, commands and metadata as plain byte strings, with no
 * state kept between calls. The greeting and header readers take whatever prefix has come, so a
 * caller can ask again with more bytes while the state is partial. A whole frame's body goes to
 * readcommand, and the data it yields to readmetadata, pongfor or errorreason.
 */
#include "client/zmtp.h"

#include <cctype>

namespace {

std::uint32_t bigendian32(std::string_view b) {
  std::uint32_t v = 0;
  // The cast keeps a byte such as 0xff from being sign-extended where char is signed, which would
  // set the higher bits of v. Bytes 00 00 01 02 give 258.
  for (const char c : b.substr(0, 4)) v = v << 8 | static_cast<unsigned char>(c);
  return v;
}

}  // namespace

std::string greeting(std::string_view mechanism) {
  // ZMTP 3.1: its PINGs are answered.
  std::string g = "\xff" + std::string(8, '\0') + std::string("\x7f\x03\x01", 3);
  // Ten signature bytes and two version bytes come before, so the mechanism fills bytes 12 to 31,
  // padded with zeros by the resize.
  g.append(mechanism.substr(0, 20));
  g.resize(32, '\0');
  g += '\0';  // as-server: no
  g.resize(greetingbytes, '\0');
  return g;
}

greetingread readgreeting(std::string_view bytes) {
  greetingread g;
  const auto bad = [&g](std::string why) {
    g.state = greetingread::bad;
    g.why = std::move(why);
    return g;
  };
  if (!bytes.empty() && static_cast<unsigned char>(bytes[0]) != 0xff) {
    return bad("the peer's first byte is no ZMTP signature");
  }
  if (bytes.size() > 9 && (static_cast<unsigned char>(bytes[9]) & 1) == 0) {
    return bad("the peer speaks ZMTP 1.0");
  }
  // Only majors 0 to 2 are refused; a higher one is read with the same layout.
  if (bytes.size() > 10 && static_cast<unsigned char>(bytes[10]) < 3) {
    return bad("the peer speaks ZMTP " +
               std::to_string(static_cast<unsigned char>(bytes[10])) + ", not 3");
  }
  if (bytes.size() < greetingbytes) return g;
  std::string_view mechanism = bytes.substr(12, 20);
  // A name that fills all 20 bytes has no zero; find then gives npos and the whole field is kept.
  mechanism = mechanism.substr(0, mechanism.find('\0'));
  g.state = greetingread::whole;
  g.mechanism = std::string(mechanism);
  g.server = bytes[32] != 0;
  return g;
}

frameheader readframeheader(std::string_view bytes) {
  frameheader h;
  if (bytes.empty()) return h;
  h.flags = static_cast<unsigned char>(bytes[0]);
  if ((h.flags & ~(framemore | framelong | framecommand)) != 0 ||
      ((h.flags & framecommand) && (h.flags & framemore))) {
    h.state = frameheader::bad;
    return h;
  }
  // Set before the size check, so a partial header already tells how many bytes it needs.
  h.length = (h.flags & framelong) ? 9 : 2;
  if (bytes.size() < h.length) return h;
  for (std::size_t i = 1; i < h.length; ++i) h.size = h.size << 8 | static_cast<unsigned char>(bytes[i]);
  // A long frame's size has no top bit (ZMTP 3: it is a signed 63-bit size).
  if ((h.flags & framelong) && (static_cast<unsigned char>(bytes[1]) & 0x80)) {
    h.state = frameheader::bad;
    return h;
  }
  h.state = frameheader::whole;
  return h;
}

bool framefits(std::uint64_t taken, const frameheader& h, std::uint64_t most) {
  // The first test refuses a huge size before it is added to the header's length, and the second
  // keeps most - taken from wrapping below zero. With 90 of 100 taken, a 2-byte header and 8-byte
  // body just fit; with 91 they do not.
  return h.size <= most && taken <= most && h.length + h.size <= most - taken;
}

std::string frame(unsigned char flags, std::string_view body) {
  std::string f;
  // Drops a LONG the caller passed, so that the flag agrees with the size field written below.
  flags &= framemore | framecommand;
  if (body.size() <= 255) {
    f += static_cast<char>(flags);
    f += static_cast<char>(body.size());
  } else {
    f += static_cast<char>(flags | framelong);
    const std::uint64_t size = body.size();
    for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((size >> shift) & 0xff);
  }
  f.append(body);
  return f;
}

std::string commandbody(std::string_view name, std::string_view data) {
  // The length is one byte, so a name must be 1 to 255 bytes for readcommand to give it back.
  std::string body(1, static_cast<char>(name.size()));
  body.append(name);
  body.append(data);
  return body;
}

std::optional<command> readcommand(std::string_view body) {
  if (body.empty()) return std::nullopt;
  const std::size_t length = static_cast<unsigned char>(body[0]);
  if (length == 0 || body.size() < 1 + length) return std::nullopt;
  return command{std::string(body.substr(1, length)), std::string(body.substr(1 + length))};
}

std::string metadatabytes(const metadata& properties) {
  std::string bytes;
  for (const auto& [name, value] : properties) {
    bytes += static_cast<char>(name.size());
    bytes += name;
    const std::uint32_t size = static_cast<std::uint32_t>(value.size());
    for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((size >> shift) & 0xff);
    bytes += value;
  }
  return bytes;
}

std::optional<metadata> readmetadata(std::string_view bytes) {
  metadata properties;
  while (!bytes.empty()) {
    const std::size_t namelength = static_cast<unsigned char>(bytes[0]);
    if (namelength == 0 || bytes.size() < 1 + namelength + 4) return std::nullopt;
    std::string name(bytes.substr(1, namelength));
    const std::uint64_t valuelength = bigendian32(bytes.substr(1 + namelength, 4));
    bytes.remove_prefix(1 + namelength + 4);
    // Compared with what is left before copying, so a claimed length near 4 GiB allocates nothing.
    if (bytes.size() < valuelength) return std::nullopt;
    properties.emplace_back(std::move(name), std::string(bytes.substr(0, valuelength)));
    bytes.remove_prefix(valuelength);
  }
  return properties;
}

metadata reqmetadata() { return {{"Socket-Type", "REQ"}}; }

// The first Socket-Type decides, even if another follows. Its value is matched with regard to
// case, and why is left untouched on true.
bool peerisreplier(const metadata& properties, std::string& why) {
  for (const auto& [name, value] : properties) {
    // Property names are matched without regard to case, as ZMTP says.
    if (name.size() != 11) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size(); ++i) {
      same = same && std::tolower(static_cast<unsigned char>(name[i])) ==
                         std::tolower(static_cast<unsigned char>("socket-type"[i]));
    }
    if (!same) continue;
    if (value == "REP" || value == "ROUTER") return true;
    why = "the peer is a " + value.substr(0, 32) + " socket, not one that replies to REQ";
    return false;
  }
  why = "the peer's READY names no socket type";
  return false;
}

std::optional<std::string> pongfor(std::string_view pingdata) {
  if (pingdata.size() < 2 || pingdata.size() > 2 + 16) return std::nullopt;
  // The two TTL bytes are dropped; only the context is echoed.
  return commandbody("PONG", pingdata.substr(2));
}

std::string errorreason(std::string_view data) {
  if (data.empty()) return "";
  const std::size_t length = static_cast<unsigned char>(data[0]);
  // substr stops at the end of data, so a length byte that claims too much yields the bytes there
  // are.
  return std::string(data.substr(1, length));
}

std::string requestframes(std::string_view request) {
  return frame(framemore, "") + frame(0, request);
}
