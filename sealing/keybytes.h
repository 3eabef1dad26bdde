// A key file's bytes, read with a bound: the service's CURVE secret, the
// allowed requesters' PEM files.  Only the bytes are read here; what they
// hold is judged by the readers of each kind of key.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

// What the open descriptor `fd` holds from where it stands to its end, but
// no more than `most` bytes and one: a result longer than `most` tells a
// file over the bound without reading all of it.  Reads again after an
// interruption; nothing, with `why` set to the error's text, when a read
// fails.
std::optional<std::string> readatmost(int fd, std::size_t most, std::string& why);
