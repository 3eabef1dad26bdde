// The endpoint a query is given, taken apart and its host made into the
// addresses the query connects to, in a step of its own before anything
// is asked.  A name is looked up here in the hosts file alone, whose
// reading is bounded; names only a nameserver knows are refused.  Pure but for
// reading the hosts file through the function given.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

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

// Every address the hosts file's text gives `name`, IPv4 ones before IPv6
// ones, each in the file's order and once.
std::vector<std::string> hostsaddresses(const std::string& hosts, const std::string& name);

// What an endpoint resolves to: the addresses to try, in turn, and the
// port.
struct resolvedendpoint {
  std::vector<std::string> addresses;
  int port = 0;
};

// The endpoint's addresses: its host itself when it is an address, else
// what the hosts file `readhosts` gives it; nothing, with `why` set,
// for an endpoint that is malformed or a name the file does not hold.
// The one step that turns names into addresses.
std::optional<resolvedendpoint> resolveendpoint(const std::string& endpoint,
                                                const std::function<std::string()>& readhosts,
                                                std::string& why);

// The system's hosts file, at most its first 1 MiB.
std::string systemhosts();
