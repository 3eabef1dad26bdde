#include "client/keyfile.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "client/include/sealed-serial/sealed_serial.h"
#include "common/curvekey.h"
#include "common/errortext.h"
#include "common/readatmost.h"

namespace {

// Why a file of this kind is not read as a key file.
std::string kindrefused(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder, not a key file";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device, not a key file";
  if (S_ISSOCK(mode)) return "a socket, not a key file";
  return "not a regular file or a pipe";
}

std::string seconds(std::chrono::milliseconds wait) {
  char text[32];
  snprintf(text, sizeof text, "%g s", static_cast<double>(wait.count()) / 1000);
  return text;
}

// What a bounded read gave, judged against the limit it was read with: one
// byte past the limit tells "exactly the limit" from "more".
result<std::string> withinlimit(result<std::string> read, std::size_t limit) {
  if (read && read->size() > limit) {
    return failed("more than " + std::to_string(limit) + " bytes, too large for a key file");
  }
  return read;
}

// All the open descriptor `fd` holds, bounded as a key file is.
result<std::string> readkeybytes(int fd) {
  return withinlimit(readatmost(fd, keyfilelimit), keyfilelimit);
}

}  // namespace

result<std::string> readbounded(const readfunction& read, std::size_t limit) {
  return withinlimit(readatmost(read, limit), limit);
}

namespace {

// A pipe opened without blocking, read until its end or `wait` has passed.
// Each read waits in poll for data or the writer's end first: on Linux a
// FIFO whose writer has not come yet shows neither, so poll waits for it
// rather than reading an end that is none.
result<std::string> readpipe(int fd, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  bool late = false;
  std::size_t came = 0;
  const auto read = [&](char* buffer, std::size_t size) -> long {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        late = true;
        errno = ETIMEDOUT;
        return -1;
      }
      pollfd item{fd, POLLIN, 0};
      const int ready = ::poll(&item, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno != EINTR) return -1;
      if (ready <= 0) continue;
      const long got = ::read(fd, buffer, size);
      if (got < 0 && errno == EAGAIN) continue;
      if (got > 0) came += static_cast<std::size_t>(got);
      return got;
    }
  };
  result<std::string> bytes = readbounded(read, keyfilelimit);
  if (bytes || !late) return bytes;
  return failed(came == 0 ? "nothing came through the pipe within " + seconds(wait) +
                                " (is anything writing to it?)"
                          : "the pipe did not end within " + seconds(wait));
}

}  // namespace

result<std::string> readkeyfile(const std::string& path, std::chrono::milliseconds wait) {
  if (path == "-") return readkeybytes(0);
  // Non-blocking, so that opening a FIFO does not wait for a writer; the
  // kind of file is then checked before anything is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    struct stat status {};
    // A socket cannot be opened at all; say what it is.
    if (error == ENXIO && ::stat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode)) {
      return failed(kindrefused(status.st_mode));
    }
    return failed(errnotext(error));
  }
  struct stat status {};
  result<std::string> bytes = failed("");
  if (::fstat(fd, &status) != 0) {
    bytes = failed(errnotext(errno));
  } else if (S_ISREG(status.st_mode)) {
    bytes = readkeybytes(fd);
  } else if (S_ISFIFO(status.st_mode)) {
    bytes = readpipe(fd, wait);
  } else {
    bytes = failed(kindrefused(status.st_mode));
  }
  ::close(fd);
  return bytes;
}

result<std::string> pinnedservicekey(const std::string& value, std::chrono::milliseconds wait) {
  if (std::optional<std::string> key = z85decodekey(value)) return succeeded(std::move(*key));
  const std::string name = value == "-" ? "standard input" : value;
  const result<std::string> bytes = readkeyfile(value, wait);
  if (!bytes) return failed(name + ": " + bytes.why);
  // The library's own rule, the one every program that pins reads by.
  unsigned char pinned[curvekeybytes];
  char says[160];
  if (sealed_serial_service_key_from_bytes(bytes->data(), bytes->size(), pinned, says,
                                           sizeof says) != 1) {
    return failed(name + ": " + says);
  }
  return succeeded(std::string(reinterpret_cast<const char*>(pinned), sizeof pinned));
}
