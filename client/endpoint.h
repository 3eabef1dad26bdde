// The endpoint a query is given, made into one libzmq needs no resolver
// for: libzmq looks host names up on its own I/O thread, with no bound the
// query can set, and waits for that lookup when the context closes.  A
// name is looked up here in the hosts file alone, whose reading is
// bounded; names only a nameserver knows are refused.  Pure but for
// reading the hosts file through the function given.
#pragma once

#include <functional>
#include <optional>
#include <string>

// "tcp://HOST:PORT" taken apart: the host without brackets, and the port.
struct endpointparts {
  std::string host;
  std::string port;
};

// Nothing for anything but "tcp://HOST:PORT" with a decimal port 1-65535
// and a host of no spaces (an IPv6 address in brackets).
std::optional<endpointparts> splitendpoint(const std::string& endpoint);

// 4 or 6 for a numeric IPv4 or IPv6 address, 0 otherwise.
int addressfamily(const std::string& host);

// The first address the hosts file's text gives `name` (IPv4 before IPv6,
// as libzmq connects over IPv4 first); nothing when it gives none.
std::optional<std::string> hostsaddress(const std::string& hosts, const std::string& name);

// The endpoint with a numeric address for its host, for libzmq; nothing,
// with `why` set, for an endpoint that is malformed or names a host that
// is not in the hosts file `readhosts` gives.
std::optional<std::string> numericendpoint(const std::string& endpoint,
                                           const std::function<std::string()>& readhosts,
                                           std::string& why);

// The system's hosts file, at most its first 1 MiB.
std::string systemhosts();
