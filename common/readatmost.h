// A key file's bytes, read with a bound: the service's CURVE secret, the
// allowed requesters' PEM files, the command's key files.  Only the bytes
// are read here; what they hold is judged by the readers of each kind of
// key.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "common/result.h"

// Reads like read(2): up to `size` bytes into `buffer`; the count, 0 at the
// end, or -1 with errno set.
using readfunction = std::function<long(char* buffer, std::size_t size)>;

// What `read` gives up to its end, but no more than `most` bytes and one: a
// result longer than `most` tells a source over the bound without reading
// all of it, and no more than that is ever asked for.  Reads again after an
// interruption (EINTR); why not: the error's text, when a read fails.
result<std::string> readatmost(const readfunction& read, std::size_t most);

// The same from the open descriptor `fd`, from where it stands to its end.
result<std::string> readatmost(int fd, std::size_t most);

// The same from the file at `path`, opened without blocking (a FIFO does
// not wait for a writer), read only (and never a controlling terminal);
// why not: the error's text, without the path.
result<std::string> readfileatmost(const std::string& path, std::size_t most);
