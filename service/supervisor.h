// What the service takes from and tells systemd, when systemd runs it: the
// listening sockets of sealed-seriald.socket, readiness, the watchdog's
// keep-alive and the stop request.  Run any other way, none of it applies
// and the service binds its own socket and serves until it is killed.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "common/result.h"

// The name of the passed sockets served under CURVE (FileDescriptorName=
// of sealed-seriald-curve.socket); sockets of any other name, or none, are
// the null-security exchange's.
inline constexpr char curvesocketname[] = "curve";

// The listening sockets systemd passed in (from descriptor 3 on), by
// whether they are named for CURVE; both empty when the service was not
// started by socket activation.
struct passedsockets {
  std::vector<int> plain;
  std::vector<int> curve;
};
passedsockets takepassedsockets();

// Whether systemd passed any: then the service serves those alone, and
// listens on no port of its own.
bool socketactivated(const passedsockets& passed);

// Makes `socket` listen on each of the passed sockets `fds` instead of
// binding `endpoint` itself.  Fails, `step` naming the socket, when one
// is no listening TCP socket; libzmq's own failures are thrown, `step`
// naming what failed.
result<done> usepassedsockets(zmq::socket_t& socket, const std::vector<int>& fds,
                              const char* endpoint, std::string& step);

// Tells systemd the service is listening (nothing when it is not run by
// systemd with Type=notify).
void notifyready();

// Tells systemd's watchdog the request loop is making progress.
void notifyalive();

// Whether systemd listens for what the service tells it (NOTIFY_SOCKET).
bool notifying();

// Tells systemd the service's status line (`systemctl status`).
void notifystatus(const std::string& text);

// How often the request loop must tell the watchdog it is alive: half of
// systemd's WatchdogSec=, or nothing when no watchdog watches it.
std::optional<std::chrono::milliseconds> watchdogwake();

// A descriptor that becomes readable when SIGTERM arrives, SIGTERM being
// blocked in every thread from here on; -1 when that cannot be set up.
// Called before the messaging context starts its threads, which inherit
// the blocked signal.
int stopsignaldescriptor();
