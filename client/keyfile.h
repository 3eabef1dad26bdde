// Reading the command's key file, bounded: whatever the path names (a
// folder, a device that never ends, a file of gigabytes, a failing disk),
// the command reads at most a little more than `keyfilelimit` bytes and
// says why it stopped.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "common/readatmost.h"

// Far above any RSA private key as people keep them: a 16384-bit key in
// PEM is about 13 KB.
constexpr std::size_t keyfilelimit = 64 * 1024;

// Everything `read` gives up to its end, when that is at most `limit` bytes;
// why not when a read fails or there is more than `limit`:
// at most limit + 1 bytes are asked for either way.  Reads interrupted by a
// signal (EINTR) are retried.
result<std::string> readbounded(const readfunction& read, std::size_t limit);

// The key file's bytes: `path` is a regular file (symbolic links followed),
// a pipe (a FIFO, or /dev/fd/N as a shell's process substitution names
// one), or "-" for standard input, which may be anything that reads.  A
// pipe must give its key and end within `wait`: a FIFO that no writer
// opens, or whose writer sends nothing or never ends, is given up then,
// never waited on for longer.  Why not (without the path) for anything
// else, a failing read, or more than keyfilelimit bytes.
// Folders, devices and sockets are refused by their kind before a byte is
// read.
result<std::string> readkeyfile(const std::string& path, std::chrono::milliseconds wait);

// The service key --service-key pins: `value` itself when it is a key's 40
// Z85 characters, else the key in the file it names ("-": standard input),
// read as readkeyfile reads, whose contents must be one line of 40 Z85
// characters.  The key's 32 bytes; why not, naming the file ("FILE: why"),
// for a file that cannot be read or holds no such key.
result<std::string> pinnedservicekey(const std::string& value, std::chrono::milliseconds wait);
