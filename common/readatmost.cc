#include "common/readatmost.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/errortext.h"

result<std::string> readatmost(const readfunction& read, std::size_t most) {
  std::string bytes(most + 1, '\0');
  std::size_t have = 0;
  while (have < bytes.size()) {
    const long got = read(bytes.data() + have, bytes.size() - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return failed(errnotext(errno));
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  bytes.resize(have);
  return succeeded(std::move(bytes));
}

result<std::string> readatmost(int fd, std::size_t most) {
  const auto fromfd = [fd](char* buffer, std::size_t size) {
    return static_cast<long>(::read(fd, buffer, size));
  };
  return readatmost(fromfd, most);
}

result<std::string> readfileatmost(const std::string& path, std::size_t most) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return failed(errnotext(errno));
  result<std::string> bytes = readatmost(fd, most);
  close(fd);
  return bytes;
}
