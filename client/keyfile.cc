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

bool failed(std::string& why, const std::string& text) {
  why = text;
  return false;
}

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
bool withinlimit(std::optional<std::string> read, std::size_t limit, std::string& bytes,
                 std::string& why) {
  bytes.clear();
  if (!read) return false;
  if (read->size() > limit) {
    return failed(why, "more than " + std::to_string(limit) +
                           " bytes, too large for a key file");
  }
  bytes = std::move(*read);
  return true;
}

// All the open descriptor `fd` holds, bounded as a key file is.
bool readkeybytes(int fd, std::string& bytes, std::string& why) {
  return withinlimit(readatmost(fd, keyfilelimit, why), keyfilelimit, bytes, why);
}

}  // namespace

bool readbounded(const readfunction& read, std::size_t limit,
                 std::string& bytes, std::string& why) {
  return withinlimit(readatmost(read, limit, why), limit, bytes, why);
}

namespace {

// A pipe opened without blocking, read until its end or `wait` has passed.
// Each read waits in poll for data or the writer's end first: on Linux a
// FIFO whose writer has not come yet shows neither, so poll waits for it
// rather than reading an end that is none.
bool readpipe(int fd, std::chrono::milliseconds wait, std::string& bytes,
              std::string& why) {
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
  if (readbounded(read, keyfilelimit, bytes, why)) return true;
  if (late) {
    why = came == 0 ? "nothing came through the pipe within " + seconds(wait) +
                          " (is anything writing to it?)"
                    : "the pipe did not end within " + seconds(wait);
  }
  return false;
}

}  // namespace

bool readkeyfile(const std::string& path, std::chrono::milliseconds wait,
                 std::string& bytes, std::string& why) {
  if (path == "-") {
    return readkeybytes(0, bytes, why);
  }
  // Non-blocking, so that opening a FIFO does not wait for a writer; the
  // kind of file is then checked before anything is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    struct stat status {};
    // A socket cannot be opened at all; say what it is.
    if (error == ENXIO && ::stat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode)) {
      return failed(why, kindrefused(status.st_mode));
    }
    return failed(why, errnotext(error));
  }
  struct stat status {};
  bool ok = false;
  if (::fstat(fd, &status) != 0) {
    why = errnotext(errno);
  } else if (S_ISREG(status.st_mode)) {
    ok = readkeybytes(fd, bytes, why);
  } else if (S_ISFIFO(status.st_mode)) {
    ok = readpipe(fd, wait, bytes, why);
  } else {
    why = kindrefused(status.st_mode);
  }
  ::close(fd);
  return ok;
}

std::optional<std::string> pinnedservicekey(const std::string& value,
                                            std::chrono::milliseconds wait,
                                            std::string& why) {
  if (std::optional<std::string> key = z85decodekey(value)) return key;
  const std::string name = value == "-" ? "standard input" : value;
  std::string bytes, reason;
  std::optional<std::string> key;
  if (readkeyfile(value, wait, bytes, reason)) {
    // The library's own rule, the one every program that pins reads by.
    unsigned char pinned[curvekeybytes];
    char says[160];
    if (sealed_serial_service_key_from_bytes(bytes.data(), bytes.size(), pinned, says,
                                             sizeof says) == 1) {
      key.emplace(reinterpret_cast<const char*>(pinned), sizeof pinned);
    } else {
      reason = says;
    }
  }
  if (!key) why = name + ": " + reason;
  return key;
}
