// Host names looked up within a query's deadline, as the system looks
// them up: the hosts file first (client/endpoint.h's bounded reading and
// rule), then the nameservers and search domains of /etc/resolv.conf, A
// and AAAA, through c-ares.  c-ares is driven here, on the caller's
// thread: its sockets are polled until the answer or the deadline, so no
// thread is started, no signal is used or raised (an interrupted poll is
// polled again with the time left), and every descriptor is closed before
// the lookup returns.  The verdicts on what c-ares ends with, the order
// the addresses are tried in and the time each is given are pure rules,
// apart from that I/O.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "client/boottime.h"
#include "client/include/sealed-serial/sealed_serial.h"

// The most addresses of one name that are kept and tried: a nameserver may
// answer with hundreds, and each is given its share of the time-out.
inline constexpr std::size_t mostaddresses = 8;

// What looking a name up gave: its addresses (numeric, IPv6 without
// brackets), or none, with the outcome a query ends as and why.
struct namefound {
  std::vector<std::string> addresses;
  sealed_serial_outcome outcome = SEALED_SERIAL_SERIAL;  // when addresses is empty
  std::string why;
};

// Where the nameservers are read from: the system's file and port but in
// the tests, which serve names of their own.
struct resolverplace {
  std::string resolvconf = "/etc/resolv.conf";
  unsigned short port = 53;
};

// The verdict on how c-ares ended a lookup of `name`: `status` (an
// ARES_* status) with the addresses it gave, or `timedout` when the
// deadline passed first.  A name no nameserver knows (NXDOMAIN, or no A or
// AAAA record) is badargument; one not answered in time noanswer.
namefound judgelookup(const std::string& name, int status, bool timedout,
                      std::vector<std::string> addresses);

// The addresses in the order they are tried: IPv4 before IPv6 (as the
// hosts file's rule and libzmq's own preference), each once, that
// family's order kept, at most mostaddresses; anything that is no
// numeric address dropped.
std::vector<std::string> orderedaddresses(const std::vector<std::string>& addresses);

// The deadline of the next attempt when `left` addresses remain to be
// tried by `deadline`: an even share of the time left, the last address
// all of it.
boottime::time_point attemptdeadline(
    boottime::time_point now, boottime::time_point deadline,
    std::size_t left);

// `name`'s addresses from the nameservers of `place`, by `deadline`.
namefound resolvename(const std::string& name, boottime::time_point deadline,
                      const resolverplace& place = resolverplace());

using nameresolver =
    std::function<namefound(const std::string& name, boottime::time_point)>;

// The numeric endpoints to try, in turn, for `endpoint` ("tcp://HOST:PORT"):
// the endpoint itself for an address, the hosts file's addresses for one of
// its names, else each address `resolve` gives.  None, with the outcome
// and why, for a malformed endpoint (badargument) or a name not found.
namefound endpointaddresses(const std::string& endpoint,
                            boottime::time_point deadline,
                            const std::function<std::string()>& readhosts,
                            const nameresolver& resolve);

// The same with the system's hosts file and nameservers.
namefound endpointaddresses(const std::string& endpoint,
                            boottime::time_point deadline);
