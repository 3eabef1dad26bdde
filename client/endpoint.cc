/*
 * Turns endpoint text into numeric addresses and a port, with no nameserver asked. resolveendpoint
 * takes the text apart with splitendpoint, keeps a numeric host as it stands, and looks a name up
 * with hostsaddresses in whatever text the given reader returns. A refusal is an empty optional
 * with its reason in `why`. systemhosts has the shape of such a reader, and nothing is kept
 * between calls.
 */
#include "client/endpoint.h"

#include <arpa/inet.h>
#include <strings.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

namespace {

// Far above any hosts file people keep.
constexpr std::size_t mosthostsbytes = 1 << 20;

bool decimalport(const std::string& port) {
  if (port.empty() || port.size() > 5) return false;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
  }
  // The length and digit checks above keep stol from throwing: five digits give at most 99999.
  // Leading zeros pass, so "00080" is port 80.
  const long value = std::stol(port);
  return value >= 1 && value <= 65535;
}

}  // namespace

std::optional<endpointparts> splitendpoint(const std::string& endpoint) {
  const std::string scheme = "tcp://";
  if (endpoint.compare(0, scheme.size(), scheme) != 0) return std::nullopt;
  const std::string rest = endpoint.substr(scheme.size());
  // The last colon is the one before the port: "[::1]:7903" splits into "[::1]" and "7903".
  const std::size_t colon = rest.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = rest.substr(0, colon);
  const std::string port = rest.substr(colon + 1);
  if (!decimalport(port) || host.empty()) return std::nullopt;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
    if (addressfamily(host) != 6) return std::nullopt;
  } else if (host.find(':') != std::string::npos) {
    return std::nullopt;  // an IPv6 address needs its brackets
  }
  for (const char c : host) {
    // Also refuses control characters, an embedded NUL among them, which would cut the host short
    // at c_str().
    if (c <= ' ' || c == 0x7f || c == '[' || c == ']' || c == '/') return std::nullopt;
  }
  return endpointparts{host, port};
}

int addressfamily(const std::string& host) {
  unsigned char address[16];
  if (inet_pton(AF_INET, host.c_str(), address) == 1) return 4;
  if (inet_pton(AF_INET6, host.c_str(), address) == 1) return 6;
  return 0;
}

std::vector<std::string> hostsaddresses(const std::string& hosts, const std::string& name) {
  std::vector<std::string> v4, v6;
  std::istringstream lines(hosts);
  std::string line;
  while (std::getline(lines, line)) {
    // Without a '#', find gives npos and substr keeps the whole line.
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string address, alias;
    if (!(words >> address)) continue;
    const int family = addressfamily(address);
    if (family == 0) continue;
    while (words >> alias) {
      // Host names are matched without regard to case, as the resolver does.
      if (strcasecmp(alias.c_str(), name.c_str()) != 0) continue;
      std::vector<std::string>& same = family == 4 ? v4 : v6;
      // Duplicates are compared as text, so two spellings of one IPv6 address both stay.
      if (std::find(same.begin(), same.end(), address) == same.end()) same.push_back(address);
      break;
    }
  }
  v4.insert(v4.end(), v6.begin(), v6.end());
  return v4;
}

std::optional<resolvedendpoint> resolveendpoint(const std::string& endpoint,
                                                const std::function<std::string()>& readhosts,
                                                std::string& why) {
  const std::optional<endpointparts> parts = splitendpoint(endpoint);
  if (!parts) {
    why = "\"" + endpoint + "\" is not an endpoint of the form tcp://HOST:PORT";
    return std::nullopt;
  }
  resolvedendpoint resolved;
  // Cannot throw: splitendpoint lets through only 1 to 65535.
  resolved.port = std::stoi(parts->port);
  if (addressfamily(parts->host) != 0) {
    resolved.addresses.push_back(parts->host);
    return resolved;
  }
  // The reader is called only for a name, so a numeric host never depends on the hosts file.
  resolved.addresses = hostsaddresses(readhosts(), parts->host);
  if (resolved.addresses.empty()) {
    why = parts->host +
          ": not an address, nor a name in /etc/hosts; names only a nameserver "
          "knows cannot be looked up within a time-out: give the host's address";
    return std::nullopt;
  }
  return resolved;
}

std::string systemhosts() {
  const int fd = open("/etc/hosts", O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  std::string text;
  char buffer[8192];
  // Full reads reach the bound after 128 rounds of 8192 bytes.
  while (text.size() < mosthostsbytes) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // A read error ends the loop as the end of file does, keeping what was read so far.
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  close(fd);
  return text;
}
