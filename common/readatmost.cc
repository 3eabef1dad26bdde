#include "common/readatmost.h"

#include "common/errortext.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

std::optional<std::string> readatmost(const readfunction& read, std::size_t most,
                                      std::string& why) {
  std::string bytes(most + 1, '\0');
  std::size_t have = 0;
  while (have < bytes.size()) {
    const long got = read(bytes.data() + have, bytes.size() - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      why = errnotext(errno);
      return std::nullopt;
    }
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  bytes.resize(have);
  return bytes;
}

std::optional<std::string> readatmost(int fd, std::size_t most, std::string& why) {
  const auto fromfd = [fd](char* buffer, std::size_t size) {
    return static_cast<long>(::read(fd, buffer, size));
  };
  return readatmost(fromfd, most, why);
}
