#include "client/knownservices.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>

#include "client/endpoint.h"
#include "common/curvekey.h"
#include "common/errortext.h"
#include "common/readatmost.h"

namespace {

// Far above any host name (DNS allows 253 characters).
constexpr std::size_t longesthost = 253;

// "HOST" or "HOST:PORT" (an IPv6 host in brackets) taken apart; nothing,
// with `why` set, for a word that names no host.
std::optional<endpointparts> hostword(const std::string& word, std::string& why) {
  const bool bracketed = !word.empty() && word.front() == '[';
  const std::size_t close = word.find(']');
  const bool hasport = bracketed ? close != std::string::npos && close + 1 < word.size()
                                 : word.find(':') != std::string::npos;
  const std::string withport = hasport ? word : word + ":" + knownserviceport;
  std::optional<endpointparts> parts = splitendpoint("tcp://" + withport);
  if (!parts && !bracketed && std::count(word.begin(), word.end(), ':') > 1) {
    why = "\"" + word + "\" is not a host: an IPv6 address goes in brackets, [ADDRESS]";
  } else if (!parts) {
    why = "\"" + word + "\" is not a host, HOST or HOST:PORT (a port 1 to 65535)";
  } else if (parts->host.size() > longesthost) {
    why = "a host name longer than " + std::to_string(longesthost) + " characters";
    parts.reset();
  }
  return parts;
}

// Whether two hosts are the same: IPv6 addresses by their bytes, the rest
// as text without regard to case.
bool samehost(const std::string& a, const std::string& b) {
  unsigned char x[16], y[16];
  if (inet_pton(AF_INET6, a.c_str(), x) == 1 && inet_pton(AF_INET6, b.c_str(), y) == 1) {
    return std::memcmp(x, y, sizeof x) == 0;
  }
  return strcasecmp(a.c_str(), b.c_str()) == 0;
}

std::string unbracketed(const std::string& host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// One file's bytes, bounded; why not for a file that is there but cannot
// be read whole, and `missing` set (with a why) for one that is not there.
result<std::string> readknownfile(const std::string& path, bool& missing) {
  missing = false;
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    missing = errno == ENOENT || errno == ENOTDIR;
    return failed(errnotext(errno));
  }
  struct stat status{};
  result<std::string> text = failed("not a regular file");
  if (fstat(fd, &status) != 0) {
    text = failed(errnotext(errno));
  } else if (S_ISREG(status.st_mode)) {
    text = readatmost(fd, knownserviceslimit);
    if (text && text->size() > knownserviceslimit) {
      text = failed("more than " + std::to_string(knownserviceslimit) + " bytes");
    }
  }
  close(fd);
  return text;
}

}  // namespace

knownservices parseknownservices(std::string_view text, const std::string& file) {
  knownservices known;
  std::istringstream lines{std::string(text)};
  std::string line;
  for (std::size_t number = 1; std::getline(lines, line); ++number) {
    const std::string where = file + ":" + std::to_string(number);
    std::istringstream words(line);
    std::string hostpart, pin, more;
    if (!(words >> hostpart) || hostpart.front() == '#') continue;
    std::string why;
    const std::optional<endpointparts> host = hostword(hostpart, why);
    if (!host) {
      known.problems.push_back(where + ": " + why + "; the line is skipped");
      continue;
    }
    knownservice service{where, host->host, host->port, "", ""};
    const bool haspin = static_cast<bool>(words >> pin);
    const bool extra = static_cast<bool>(words >> more);
    if (!haspin) {
      service.why = "no pin after the host (the 40 Z85 characters of its service.key.pub)";
    } else if (extra) {
      service.why = "more than a host and a pin on the line";
    } else if (const result<std::string> key = curvekeyline(pin)) {
      service.key = *key;
    } else {
      service.why = "the pin is no service key: " + key.why;
    }
    if (!service.why.empty()) {
      known.problems.push_back(where + ": " + service.why + "; " + service.host +
                               " is not asked unpinned");
    }
    known.lines.push_back(std::move(service));
  }
  return known;
}

const knownservice* findknownservice(const knownservices& known, const std::string& host) {
  const std::string wanted = unbracketed(host);
  for (const knownservice& service : known.lines) {
    if (samehost(service.host, wanted)) return &service;
  }
  return nullptr;
}

std::vector<std::string> knownhosts(const knownservices& known) {
  std::vector<std::string> hosts;
  for (const knownservice& service : known.lines) {
    if (findknownservice(known, service.host) == &service) hosts.push_back(service.host);
  }
  return hosts;
}

std::vector<std::string> knownservicefiles() {
  std::vector<std::string> files;
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') {
    files.push_back(std::string(home) + "/.config/sealed-serial/known_services");
  }
  files.emplace_back("/etc/sealed-serial/known_services");
  return files;
}

knownservices readknownservices(const std::vector<std::string>& files) {
  knownservices known;
  for (const std::string& file : files) {
    bool missing = false;
    const result<std::string> text = readknownfile(file, missing);
    if (!text) {
      if (!missing) {
        known.problems.push_back(file + ": " + text.why + "; no host is asked unpinned");
        known.unreadable = true;
      }
      continue;
    }
    knownservices read = parseknownservices(*text, file);
    for (knownservice& line : read.lines) known.lines.push_back(std::move(line));
    for (std::string& problem : read.problems) known.problems.push_back(std::move(problem));
  }
  return known;
}

std::string knownendpoint(const knownservice& service) {
  const std::string host =
      addressfamily(service.host) == 6 ? "[" + service.host + "]" : service.host;
  return "tcp://" + host + ":" + service.port;
}
