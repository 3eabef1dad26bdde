// Reading the command's key file, bounded: whatever the path names (a
// folder, a device that never ends, a file of gigabytes, a failing disk),
// the command reads at most a little more than `keyfilelimit` bytes and
// says why it stopped.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

// Far above any RSA private key as people keep them: a 16384-bit key in
// PEM is about 13 KB.
constexpr std::size_t keyfilelimit = 64 * 1024;

// Reads like read(2): up to `size` bytes into `buffer`; the count, 0 at the
// end, or -1 with errno set.
using readfunction = std::function<long(char* buffer, std::size_t size)>;

// Everything `read` gives up to its end, when that is at most `limit` bytes.
// False, with `why` set, when a read fails or there is more than `limit`;
// at most limit + 1 bytes are asked for either way.  Reads interrupted by a
// signal (EINTR) are retried.
bool readbounded(const readfunction& read, std::size_t limit,
                 std::string& bytes, std::string& why);

// The key file's bytes: `path` is a regular file (symbolic links followed),
// or "-" for standard input, which may be anything that reads.  False, with
// `why` set (without the path), for anything else, a failing read, or more
// than keyfilelimit bytes.  Other kinds of file are refused before a byte is
// read and without waiting: a FIFO with no writer does not hold the command.
bool readkeyfile(const std::string& path, std::string& bytes, std::string& why);
