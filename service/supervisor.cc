#include "service/supervisor.h"

#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdint>

#include "common/errortext.h"

#include "service/limits.h"

passedsockets takepassedsockets() {
  passedsockets passed;
  char** names = nullptr;
  // Unsets LISTEN_FDS, LISTEN_PID and LISTEN_FDNAMES, so nothing started
  // later takes them.
  const int count = sd_listen_fds_with_names(1, &names);
  for (int i = 0; i < count; ++i) {
    const bool curve = names && names[i] && std::string(names[i]) == curvesocketname;
    (curve ? passed.curve : passed.plain).push_back(SD_LISTEN_FDS_START + i);
  }
  if (names) {
    for (int i = 0; names[i]; ++i) free(names[i]);
    free(names);
  }
  return passed;
}

bool socketactivated(const passedsockets& passed) {
  return !passed.plain.empty() || !passed.curve.empty();
}

result<done> usepassedsockets(zmq::socket_t& socket, const std::vector<int>& fds,
                              const char* endpoint, std::string& step) {
  for (const int fd : fds) {
    step = "passed socket " + std::to_string(fd);
    // The messaging library takes what it is given as a listening TCP
    // socket: anything else from a mistaken drop-in (a datagram or local
    // socket) must stop the start here, not fail in its I/O thread later.
    if (sd_is_socket_inet(fd, AF_UNSPEC, SOCK_STREAM, 1, 0) <= 0) {
      return failed(errnotext(ENOTSOCK));
    }
    // libzmq keeps a passed socket as it is: the endpoint's address is
    // not used.
    socket.set(zmq::sockopt::use_fd, fd);
    socket.bind(endpoint);
  }
  return succeeded();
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
