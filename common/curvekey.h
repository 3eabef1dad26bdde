// CURVE keys as libzmq writes them (zmq_curve_keypair) and as they are kept
// in files and passed on command lines: 32 bytes as 40 Z85 characters.
// Text rules only: nothing here opens a file or a socket.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

inline constexpr std::size_t curvekeybytes = 32;
inline constexpr std::size_t curvekeytextlength = 40;

// The 32 bytes of a key's 40 Z85 characters; nothing for any other length,
// a character outside Z85's alphabet, or a group of five that stands for
// more than 32 bits.
std::optional<std::string> z85decodekey(std::string_view text);

// The key a key file holds: its one line of 40 Z85 characters, the end of
// line ("\n" or "\r\n") after it optional.  Why not, for
// anything else: an empty file, more than one line, white space around the
// key, another length, characters outside Z85.
result<std::string> curvekeyline(std::string_view contents);
