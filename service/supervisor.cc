#include "service/supervisor.h"

#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstdint>

#include "service/limits.h"

int passedsockets() {
  // Unsets LISTEN_FDS and LISTEN_PID, so nothing started later takes them.
  const int count = sd_listen_fds(1);
  return count > 0 ? count : 0;
}

void usepassedsockets(zmq::socket_t& socket, int count, std::string& step) {
  for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + count; ++fd) {
    step = "passed socket " + std::to_string(fd);
    // The messaging library takes what it is given as a listening TCP
    // socket: anything else from a mistaken drop-in (a datagram or local
    // socket) must stop the start here, not fail in its I/O thread later.
    if (sd_is_socket_inet(fd, AF_UNSPEC, SOCK_STREAM, 1, 0) <= 0) {
      throw zmq::error_t(ENOTSOCK);
    }
    // libzmq keeps a passed socket as it is: the endpoint's address is
    // not used.
    socket.set(zmq::sockopt::use_fd, fd);
    socket.bind(serviceendpoint);
  }
}

void notifyready() { sd_notify(0, "READY=1"); }

void notifyalive() { sd_notify(0, "WATCHDOG=1"); }

bool notifying() { return getenv("NOTIFY_SOCKET") != nullptr; }

void notifystatus(const std::string& text) { sd_notify(0, ("STATUS=" + text).c_str()); }

std::optional<std::chrono::milliseconds> watchdogwake() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
  return std::chrono::milliseconds(std::max<uint64_t>(usec / 2000, 1));
}

int stopsignaldescriptor() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  if (pthread_sigmask(SIG_BLOCK, &stop, nullptr) != 0) return -1;
  const int fd = signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
  return fd;
}
