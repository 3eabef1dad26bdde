// The command's pure text handling: argument checks and how a serial is
// shown on a terminal.
#pragma once

#include <chrono>
#include <string>

#include "common/result.h"

// True for a decimal TCP port, 1 to 65535.
bool validport(const std::string& text);

// How long --timeout's `text` says to wait: a number of seconds above 0, up
// to a day, fractions too ("0.5": 500 ms), to the millisecond below it.
result<std::chrono::milliseconds> timeoutwait(const std::string& text);

// An IPv6 address in the brackets an endpoint needs; other hosts unchanged.
std::string bracketed(const std::string& host);

// The serial (without the kernel's newline) as one line: backslash and
// bytes outside printable ASCII are escaped (\\, \n, \t, \xNN).
std::string escapedline(const std::string& serial);

// Every byte of the serial as two hex digits, then a newline.
std::string hexline(const std::string& serial);

// True for a serial that is empty once its spaces and line ends are gone:
// such a one cannot tell the stick from another.
bool unusableserial(const std::string& serial);

// The bytes as a JSON string, quotes included.  Valid UTF-8 stays as it
// is, but for the characters escaped as \uXXXX: every C0 and C1 control
// (U+0000 to U+001F, U+007F to U+009F), U+2028 and U+2029, which line
// readers take for line ends, and U+202A to U+202E and U+2066 to U+2069,
// which reorder the text shown after them; each byte that is not part of
// valid UTF-8 becomes the lone surrogate
// \udcXX (U+DC80 to U+DCFF, XX the byte), as Python's "surrogateescape"
// decodes it, so that every byte can be recovered.
std::string jsonstring(const std::string& bytes);
