#include "client/printing.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

bool validport(const std::string& text) {
  if (text.empty() || text.size() > 5) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  const long port = std::strtol(text.c_str(), nullptr, 10);
  return port >= 1 && port <= 65535;
}

result<std::chrono::milliseconds> timeoutwait(const std::string& text) {
  char* end = nullptr;
  const double seconds = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !(seconds > 0 && seconds <= 86400)) {
    return failed("\"" + text + "\" is not a number of seconds above 0, up to 86400");
  }
  return succeeded(std::chrono::milliseconds(static_cast<long long>(seconds * 1000)));
}

std::string bracketed(const std::string& host) {
  if (host.find(':') == std::string::npos || host.front() == '[') return host;
  return "[" + host + "]";
}

std::string escapedline(const std::string& serial) {
  std::string out;
  for (const char c : serial) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte > 0x7e) {
      char escaped[5];
      snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\n";
}

std::string hexline(const std::string& serial) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const char c : serial) {
    const auto byte = static_cast<unsigned char>(c);
    out += digits[byte >> 4];
    out += digits[byte & 0xf];
  }
  return out + "\n";
}

bool unusableserial(const std::string& serial) {
  return serial.find_first_not_of(" \t\r\n") == std::string::npos;
}

namespace {

// The code point of the valid UTF-8 sequence of `length` bytes at `at`.
unsigned codepoint(const std::string& bytes, std::size_t at, std::size_t length) {
  static const unsigned leadmask[] = {0, 0x7f, 0x1f, 0x0f, 0x07};
  unsigned point = static_cast<unsigned char>(bytes[at]) & leadmask[length];
  for (std::size_t i = 1; i < length; ++i) {
    point = point << 6 | (static_cast<unsigned char>(bytes[at + i]) & 0x3f);
  }
  return point;
}

// The characters that are valid JSON as they are but are escaped: C1
// controls (U+0080 to U+009F, U+009B a terminal's CSI among them), what
// line readers (Python's splitlines, older JavaScript) take for line ends
// (U+0085, U+2028, U+2029), and the bidirectional embeddings, overrides
// and isolates (U+202A to U+202E, U+2066 to U+2069), which reorder the
// text shown after them.
bool escapedcharacter(unsigned point) {
  return (point >= 0x80 && point <= 0x9f) || point == 0x2028 || point == 0x2029 ||
         (point >= 0x202a && point <= 0x202e) || (point >= 0x2066 && point <= 0x2069);
}

// The length of the valid UTF-8 sequence at `at` (1 to 4), or 0 when the
// byte there starts none: no overlong forms, no surrogates, nothing above
// U+10FFFF.
std::size_t utf8length(const std::string& bytes, std::size_t at) {
  const auto byte = [&](std::size_t i) {
    return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0u;
  };
  const unsigned lead = byte(at);
  if (lead < 0x80) return 1;
  std::size_t length;
  unsigned low = 0x80, high = 0xbf;  // the range of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xbf) return 0;
  }
  return length;
}

}  // namespace

std::string jsonstring(const std::string& bytes) {
  std::string out = "\"";
  char escaped[8];
  for (std::size_t at = 0; at < bytes.size();) {
    const auto byte = static_cast<unsigned char>(bytes[at]);
    const std::size_t length = utf8length(bytes, at);
    if (length == 0) {
      snprintf(escaped, sizeof escaped, "\\udc%02x", byte);
      out += escaped;
      at += 1;
    } else if (length > 1 && escapedcharacter(codepoint(bytes, at, length))) {
      snprintf(escaped, sizeof escaped, "\\u%04x", codepoint(bytes, at, length));
      out += escaped;
      at += length;
    } else if (length > 1) {
      out.append(bytes, at, length);
      at += length;
    } else {
      if (byte == '"' || byte == '\\') {
        out += '\\';
        out += static_cast<char>(byte);
      } else if (byte == '\n') {
        out += "\\n";
      } else if (byte == '\t') {
        out += "\\t";
      } else if (byte < 0x20 || byte == 0x7f) {
        snprintf(escaped, sizeof escaped, "\\u%04x", byte);
        out += escaped;
      } else {
        out += static_cast<char>(byte);
      }
      at += 1;
    }
  }
  return out + "\"";
}
