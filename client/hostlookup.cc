/*
 * Turns a host given as text into one address, waiting only about as long as the caller allows. A
 * literal address is answered at once; for a name, a detached thread runs the blocking resolver
 * while the caller sleeps on a condition variable. Both own the shared state, whose mutex guards
 * the result, and whichever lets go last frees it.
 */
#include "client/hostlookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "client/endpoint.h"

namespace {

// What the resolver's thread hands back; shared, as the thread may
// outlive the wait.
struct pendinglookup {
  std::mutex lock;
  std::condition_variable done;
  bool finished = false;
  int error = 0;
  std::vector<std::string> addresses;
};

// The resolver's answer for `host`: its addresses as text, or its error.
void resolve(const std::string& host, pendinglookup& into) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo would list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int error = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  std::vector<std::string> addresses;
  for (const addrinfo* a = found; error == 0 && a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = "";
    const void* raw = a->ai_family == AF_INET
                          ? static_cast<const void*>(
                                &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr)
                          : &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
    if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) &&
        inet_ntop(a->ai_family, raw, text, sizeof text) != nullptr) {
      addresses.emplace_back(text);
    }
  }
  if (found != nullptr) freeaddrinfo(found);
  // Taken only after the blocking call: held during it, the lock would keep the waiter from
  // returning when its time runs out.
  const std::lock_guard<std::mutex> guard(into.lock);
  into.error = error;
  into.addresses = std::move(addresses);
  into.finished = true;
  into.done.notify_one();
}

}  // namespace

std::optional<std::string> preferredaddress(const std::vector<std::string>& addresses) {
  for (const std::string& a : addresses) {
    if (addressfamily(a) == 4) return a;
  }
  for (const std::string& a : addresses) {
    if (addressfamily(a) == 6) return a;
  }
  return std::nullopt;
}

hostfound lookuphost(const std::string& given, std::chrono::milliseconds wait) {
  // "[::1]" has 5 characters, so substr(1, 3) leaves "::1"; "[]" is too short and stays as given.
  const bool bracketed = given.size() > 2 && given.front() == '[' && given.back() == ']';
  const std::string host = bracketed ? given.substr(1, given.size() - 2) : given;
  if (addressfamily(host) != 0) return hostfound{host, false, ""};
  auto pending = std::make_shared<pendinglookup>();
  // Captured by value, as this call may return, and its locals go, while the thread still runs.
  std::thread([pending, host] { resolve(host, *pending); }).detach();
  std::unique_lock<std::mutex> guard(pending->lock);
  // The predicate is tested before sleeping, so a result stored before the wait began is not
  // missed.
  if (!pending->done.wait_for(guard, wait, [&] { return pending->finished; })) {
    return hostfound{std::nullopt, true, host + ": not looked up within the time-out"};
  }
  if (pending->error != 0) {
    return hostfound{std::nullopt, false, host + ": " + gai_strerror(pending->error)};
  }
  const std::optional<std::string> address = preferredaddress(pending->addresses);
  if (!address) return hostfound{std::nullopt, false, host + ": no IPv4 or IPv6 address"};
  return hostfound{address, false, ""};
}
