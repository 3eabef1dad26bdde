// The command's hosts: what each is asked with (the known services' pin,
// --service-key's, or none), and many of them asked at once, a bounded
// number at a time.  The rules are pure; runatmost holds the threads.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "client/knownservices.h"

// The most queries asked at once: enough that 200 hosts, some of them
// down, take little more than one time-out, few enough that threads and
// descriptors stay bounded whatever the number of hosts.
inline constexpr int mostatonce = 32;

// The descriptors one query may hold at its peak (the library's query
// needs some 16: libzmq's context and sockets, or c-ares's sockets before
// them), with room.
inline constexpr long descriptorsperquery = 20;

// Descriptors kept free for the command itself (its output, a key file).
inline constexpr long descriptorsspared = 16;

// How many of `hosts` queries run at once with `openlimit` descriptors
// allowed (RLIMIT_NOFILE) and `held` already open: at most mostatonce, as
// many as the free descriptors allow, and at least one (whose query then
// ends as nomemory if even its own are not there).
int queriesatonce(std::size_t hosts, long openlimit, long held);

// What one host is asked with.
struct hosttarget {
  std::string host;
  std::string endpoint;             // "tcp://HOST:PORT"
  std::optional<std::string> pin;   // the service key's 32 bytes, when pinned
  std::string refused;              // why it is not asked at all, or ""
};

// The target for `host`: pinned with `servicekey` (port 7903) when one is
// given; else as the known services' first line for it says, refused
// when that line is malformed or a file could not be read; else unpinned
// (port 7902).  `port`, when given, is the port whatever else says.
hosttarget targetof(const std::string& host, const knownservices& known,
                    const std::optional<std::string>& port,
                    const std::optional<std::string>& servicekey);

// Calls `job` for each index below `count`, at most `atonce` at a time on
// threads of its own, and returns once every call has returned.
void runatmost(std::size_t count, int atonce, const std::function<void(std::size_t)>& job);
