// A listening TCP socket on a loopback port of its own, for the library's
// tests that play a server over raw TCP.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

struct loopbacklistener {
  int fd = -1;  // -1 when it could not be made
  sockaddr_in address{};

  std::string endpoint() const {
    return "tcp://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  }
};

// Listens on 127.0.0.1 at a port the kernel picks, with `backlog`.
inline loopbacklistener listenonloopback(int backlog) {
  loopbacklistener l;
  l.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  l.address.sin_family = AF_INET;
  l.address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof l.address;
  if (l.fd < 0 || bind(l.fd, reinterpret_cast<sockaddr*>(&l.address), length) != 0 ||
      listen(l.fd, backlog) != 0 ||
      getsockname(l.fd, reinterpret_cast<sockaddr*>(&l.address), &length) != 0) {
    if (l.fd >= 0) close(l.fd);
    l.fd = -1;
  }
  return l;
}
