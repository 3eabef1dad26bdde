#include "common/curvekey.h"

#include <cstdint>

namespace {

constexpr char z85alphabet[] =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";

// A character's value in Z85, or -1 when it is none of Z85's.
int z85value(char c) {
  for (int i = 0; i < 85; ++i) {
    if (z85alphabet[i] == c) return i;
  }
  return -1;
}

}  // namespace

std::optional<std::string> z85decodekey(std::string_view text) {
  if (text.size() != curvekeytextlength) return std::nullopt;
  std::string bytes;
  for (std::size_t group = 0; group < text.size(); group += 5) {
    std::uint64_t value = 0;
    for (std::size_t i = group; i < group + 5; ++i) {
      const int digit = z85value(text[i]);
      if (digit < 0) return std::nullopt;
      value = value * 85 + static_cast<std::uint64_t>(digit);
    }
    // Five characters reach 85^5 - 1, above what four bytes hold.
    if (value > 0xffffffffu) return std::nullopt;
    for (int shift = 24; shift >= 0; shift -= 8) {
      bytes.push_back(static_cast<char>((value >> shift) & 0xff));
    }
  }
  return bytes;
}

result<std::string> curvekeyline(std::string_view contents) {
  std::string_view line = contents;
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return failed("empty, not a key");
  if (line.find('\n') != std::string_view::npos) {
    return failed("more than one line; a key is one line of 40 Z85 characters");
  }
  if (line.size() != curvekeytextlength) {
    return failed(std::to_string(line.size()) +
                  " characters; a key is one line of 40 Z85 characters");
  }
  std::optional<std::string> key = z85decodekey(line);
  if (!key) return failed("not Z85 (the characters zmq_curve_keypair writes)");
  return succeeded(std::move(*key));
}
