#include "client/keyfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

bool failed(std::string& why, const std::string& text) {
  why = text;
  return false;
}

long readfd(int fd, char* buffer, std::size_t size) {
  return static_cast<long>(::read(fd, buffer, size));
}

}  // namespace

bool readbounded(const readfunction& read, std::size_t limit,
                 std::string& bytes, std::string& why) {
  bytes.clear();
  // One byte past the limit tells "exactly the limit" from "more".
  bytes.resize(limit + 1);
  std::size_t have = 0;
  while (have < bytes.size()) {
    const long got = read(&bytes[have], bytes.size() - have);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      bytes.clear();
      return failed(why, std::strerror(error));
    }
    have += static_cast<std::size_t>(got);
  }
  if (have > limit) {
    bytes.clear();
    return failed(why, "more than " + std::to_string(limit) +
                           " bytes, too large for a key file");
  }
  bytes.resize(have);
  return true;
}

bool readkeyfile(const std::string& path, std::string& bytes, std::string& why) {
  if (path == "-") {
    return readbounded([](char* b, std::size_t n) { return readfd(0, b, n); },
                       keyfilelimit, bytes, why);
  }
  // Non-blocking, so that opening a FIFO does not wait for a writer; the
  // kind of file is then checked before anything is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return failed(why, std::strerror(errno));
  struct stat status {};
  bool ok = false;
  if (::fstat(fd, &status) != 0) {
    why = std::strerror(errno);
  } else if (!S_ISREG(status.st_mode)) {
    why = S_ISDIR(status.st_mode) ? "a folder, not a key file"
                                  : "not a regular file (use --key - to read a pipe)";
  } else {
    ok = readbounded([fd](char* b, std::size_t n) { return readfd(fd, b, n); },
                     keyfilelimit, bytes, why);
  }
  ::close(fd);
  return ok;
}
