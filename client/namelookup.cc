#include "client/namelookup.h"

#include <arpa/inet.h>
#include <ares.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <optional>

#include "client/endpoint.h"

namespace {

using clock = boottime;

// Addresses taken from one answer before they are ordered and cut to
// mostaddresses: a bound on what a nameserver's long answer costs.
constexpr std::size_t mostaddressestaken = 64;

// One try's wait for a nameserver before c-ares asks again (or the next
// nameserver): a share of the time-out, so that a nameserver that lost one
// packet, or is down while the next one answers, still leaves time.
std::chrono::milliseconds trywait(clock::duration total) {
  const auto third = std::chrono::duration_cast<std::chrono::milliseconds>(total) / 3;
  return std::clamp(third, std::chrono::milliseconds(100), std::chrono::milliseconds(2000));
}

// What the callbacks c-ares calls on this thread hand back.  Nothing may
// throw through c-ares's C frames: running out of memory is a flag.
struct lookupstate {
  std::vector<pollfd> sockets;
  bool done = false;
  bool nomemory = false;
  int status = ARES_ETIMEOUT;
  std::vector<std::string> addresses;
};

// c-ares tells which of its sockets it waits on, and for what.
void socketstate(void* data, ares_socket_t fd, int readable, int writable) {
  auto& state = *static_cast<lookupstate*>(data);
  auto& sockets = state.sockets;
  const auto held = std::find_if(sockets.begin(), sockets.end(),
                                 [fd](const pollfd& p) { return p.fd == fd; });
  const short events = static_cast<short>((readable ? POLLIN : 0) | (writable ? POLLOUT : 0));
  if (held != sockets.end()) {
    if (events == 0) {
      sockets.erase(held);
    } else {
      held->events = events;
    }
    return;
  }
  if (events == 0) return;
  try {
    sockets.push_back(pollfd{fd, events, 0});
  } catch (...) {
    state.nomemory = true;
  }
}

std::string addresstext(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
              sizeof text);
  } else if (address->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
              sizeof text);
  }
  return text;
}

void answered(void* data, int status, int /*timeouts*/, ares_addrinfo* found) {
  auto& state = *static_cast<lookupstate*>(data);
  if (status == ARES_EDESTRUCTION) {  // the deadline's end, not an answer
    if (found != nullptr) ares_freeaddrinfo(found);
    return;
  }
  state.done = true;
  state.status = status;
  try {
    for (const ares_addrinfo_node* n = found != nullptr ? found->nodes : nullptr;
         n != nullptr && state.addresses.size() < mostaddressestaken; n = n->ai_next) {
      const std::string text = addresstext(n->ai_addr);
      if (!text.empty()) state.addresses.push_back(text);
    }
  } catch (...) {
    state.nomemory = true;
  }
  if (found != nullptr) ares_freeaddrinfo(found);
}

// c-ares's channel for one lookup, destroyed (its sockets closed, a
// pending lookup's callback called with ARES_EDESTRUCTION) on every way out.
struct channel {
  ares_channel handle = nullptr;
  channel(const channel&) = delete;
  channel& operator=(const channel&) = delete;
  channel() = default;
  ~channel() {
    if (handle != nullptr) ares_destroy(handle);
  }
};

// The channel's options: the nameservers and search domains of `place`'s
// file, asked alone (the hosts file was read already, with its bound),
// each try's wait a share of the time-out and tries enough to fill it; the
// lookup's own deadline ends it either way.
int openchannel(channel& c, lookupstate& state, const resolverplace& place,
                clock::duration total) {
  ares_options options{};
  int mask = ARES_OPT_SOCK_STATE_CB | ARES_OPT_LOOKUPS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES |
             ARES_OPT_RESOLVCONF;
  options.sock_state_cb = socketstate;
  options.sock_state_cb_data = &state;
  char lookups[] = "b";
  options.lookups = lookups;
  const std::chrono::milliseconds wait = trywait(total);
  options.timeout = static_cast<int>(wait.count());
  options.tries = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(total) /
                                   wait) + 1;
  std::string resolvconf = place.resolvconf;
  options.resolvconf_path = resolvconf.data();
  if (place.port != 53) {
    mask |= ARES_OPT_UDP_PORT | ARES_OPT_TCP_PORT;
    options.udp_port = place.port;
    options.tcp_port = place.port;
  }
  // ares_library_init is not called: on Linux it initialises nothing a
  // lookup needs (it sets up Windows sockets alone), and it may not be
  // called while other threads of the program use c-ares, which a library
  // called from any thread cannot know; nor is ares_library_cleanup.
  return ares_init_options(&c.handle, &options, mask);
}

int millisecondsuntil(clock::time_point when) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - clock::now());
  return static_cast<int>(std::max<long long>(left.count(), 0));
}

// Hands c-ares what the poll saw on its sockets, or nothing when the poll
// timed out (so that it counts its tries' waits).  ares_process_fd is in
// c-ares 1.18 (Debian 12) and 1.34 (Debian 13) alike; ares_process_fds,
// which 1.34 prefers, is not in 1.18.
void process(ares_channel handle, const std::vector<pollfd>& ready) {
  if (ready.empty()) ares_process_fd(handle, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  for (const pollfd& p : ready) {
    const bool readable = (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
    const bool writable = (p.revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
    ares_process_fd(handle, readable ? p.fd : ARES_SOCKET_BAD,
                    writable ? p.fd : ARES_SOCKET_BAD);
  }
}

// Polls c-ares's sockets until the lookup's answer or `deadline`; false
// when the deadline came first.
bool runlookup(ares_channel handle, lookupstate& state, clock::time_point deadline) {
  while (!state.done) {
    const int left = millisecondsuntil(deadline);
    if (left <= 0) return false;
    timeval most{left / 1000, (left % 1000) * 1000};
    timeval next{};
    const timeval* wait = ares_timeout(handle, &most, &next);
    const int waitms = static_cast<int>(wait->tv_sec * 1000 + (wait->tv_usec + 999) / 1000);
    std::vector<pollfd> sockets = state.sockets;
    const int got = poll(sockets.data(), sockets.size(), std::min(waitms, left));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      state.done = true;
      state.status = errno == ENOMEM ? ARES_ENOMEM : ARES_ECONNREFUSED;
      return true;
    }
    std::vector<pollfd> ready;
    for (const pollfd& p : sockets) {
      if (p.revents != 0) ready.push_back(p);
    }
    process(handle, ready);
  }
  return true;
}

}  // namespace

namefound judgelookup(const std::string& name, int status, bool timedout,
                      std::vector<std::string> addresses) {
  if (timedout) {
    return {{}, SEALED_SERIAL_NOANSWER, name + ": the name lookup took the whole time-out"};
  }
  std::vector<std::string> ordered = orderedaddresses(addresses);
  if (status == ARES_SUCCESS && !ordered.empty()) return {std::move(ordered), {}, ""};
  switch (status) {
    case ARES_SUCCESS:
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_ENONAME:
      return {{}, SEALED_SERIAL_BADARGUMENT,
              name + ": not in /etc/hosts, and no nameserver knows the name (no IPv4 or "
                     "IPv6 address)"};
    case ARES_EBADNAME:
      return {{}, SEALED_SERIAL_BADARGUMENT, name + ": not a host name"};
    case ARES_ENOMEM:
      return {{}, SEALED_SERIAL_NOMEMORY, name + ": memory ran out looking the name up"};
    case ARES_ETIMEOUT:
      return {{}, SEALED_SERIAL_NOANSWER, name + ": the name lookup took the whole time-out"};
    default:
      return {{}, SEALED_SERIAL_NOANSWER,
              name + ": the name could not be looked up (" + ares_strerror(status) + ")"};
  }
}

std::vector<std::string> orderedaddresses(const std::vector<std::string>& addresses) {
  std::vector<std::string> ordered;
  for (const int family : {4, 6}) {
    for (const std::string& a : addresses) {
      if (ordered.size() == mostaddresses) return ordered;
      if (addressfamily(a) == family &&
          std::find(ordered.begin(), ordered.end(), a) == ordered.end()) {
        ordered.push_back(a);
      }
    }
  }
  return ordered;
}

clock::time_point attemptdeadline(clock::time_point now, clock::time_point deadline,
                                  std::size_t left) {
  if (left <= 1 || now >= deadline) return deadline;
  return now + (deadline - now) / static_cast<long>(left);
}

namefound resolvename(const std::string& name, clock::time_point deadline,
                      const resolverplace& place) {
  lookupstate state;
  channel c;
  const int opened = openchannel(c, state, place, deadline - clock::now());
  if (opened != ARES_SUCCESS) {
    c.handle = nullptr;
    return judgelookup(name, opened, false, {});
  }
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // c-ares may give up on silent nameservers (ETIMEOUT) before the
  // deadline, by its own count of tries: it is asked again until then, so
  // that a name not answered takes the whole time-out, as the query says.
  bool intime = true;
  do {
    state.done = false;
    ares_getaddrinfo(c.handle, name.c_str(), nullptr, &hints, answered, &state);
    intime = runlookup(c.handle, state, deadline);
  } while (intime && state.status == ARES_ETIMEOUT && !state.nomemory &&
           clock::now() < deadline);
  if (state.nomemory) throw std::bad_alloc();
  return judgelookup(name, state.status, !intime, std::move(state.addresses));
}

namefound endpointaddresses(const std::string& endpoint, clock::time_point deadline,
                            const std::function<std::string()>& readhosts,
                            const nameresolver& resolve) {
  std::string why;
  const std::optional<endpointparts> parts = splitendpoint(endpoint);
  if (!parts) {
    (void)resolveendpoint(endpoint, [] { return std::string(); }, why);
    return {{}, SEALED_SERIAL_BADARGUMENT, why};
  }
  namefound found;
  if (const std::optional<resolvedendpoint> listed = resolveendpoint(endpoint, readhosts, why)) {
    found.addresses = listed->addresses;
  } else {
    found = resolve(parts->host, deadline);
  }
  for (std::string& address : found.addresses) {
    address = "tcp://" + (addressfamily(address) == 6 ? "[" + address + "]" : address) + ":" +
              parts->port;
  }
  return found;
}

namefound endpointaddresses(const std::string& endpoint, clock::time_point deadline) {
  return endpointaddresses(endpoint, deadline, systemhosts,
                           [](const std::string& name, clock::time_point until) {
                             return resolvename(name, until);
                           });
}
