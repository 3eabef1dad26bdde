// The command's look-up of the --host it is given.  The library takes
// addresses and the names of /etc/hosts only, as a program it runs in may
// not leave a thread behind; the command is a process of its own, ending
// soon after its query, so it asks the system's resolver (DNS, whatever
// /etc/nsswitch.conf names) on a thread it leaves behind when the
// time-out passes first.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

// What looking a host up gave: its address, or why there is none.
struct hostfound {
  std::optional<std::string> address;
  bool timedout = false;  // the resolver gave nothing within the wait
  std::string why;
};

// The first address `addresses` gives, IPv4 before IPv6 as libzmq
// connects; nothing for none.
std::optional<std::string> preferredaddress(const std::vector<std::string>& addresses);

// `host` itself when it is an address (an IPv6 one with or without its
// brackets, given back without them); else its address as the system's
// resolver gives it within `wait`.
hostfound lookuphost(const std::string& host, std::chrono::milliseconds wait);
