/*
 * Checks the lookup's pure rules against tables of cases, then the whole lookup against a
 * nameserver thread in the same process on 127.0.0.1. In the second group a test gives
 * fakenameserver a function from query bytes to reply bytes, mostly built with reply(), and calls
 * lookup(), which writes a resolv.conf, runs resolvename on the test's thread and times it. The
 * answer function runs on the server's thread, so whatever it captures must outlive the server.
 * Because both ends share one process, descriptor counts and signals involve the server as well as
 * the lookup.
 */
#include "client/namelookup.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using clock = boottime;
using std::chrono::milliseconds;

// Two rows settle precedence: a success whose only address is not numeric is judged like one with
// no address, and a passed deadline wins over a success that did bring 192.0.2.7.
TEST(NameLookup, HowCAresEndsIsJudged) {
  const struct {
    int status;
    bool timedout;
    std::vector<std::string> addresses;
    sealed_serial_outcome outcome;  // SERIAL: addresses found
    // Only a part of the expected message: for a server failure it stops at the parenthesis, since
    // the text after it is not fixed here.
    const char* why;
  } cases[] = {
      {ARES_SUCCESS, false, {"192.0.2.7"}, SEALED_SERIAL_SERIAL, ""},
      {ARES_SUCCESS, false, {}, SEALED_SERIAL_BADARGUMENT, "no nameserver knows the name"},
      {ARES_SUCCESS, false, {"not an address"}, SEALED_SERIAL_BADARGUMENT,
       "no nameserver knows the name"},
      {ARES_ENOTFOUND, false, {}, SEALED_SERIAL_BADARGUMENT, "no nameserver knows the name"},
      {ARES_ENODATA, false, {}, SEALED_SERIAL_BADARGUMENT, "no nameserver knows the name"},
      {ARES_EBADNAME, false, {}, SEALED_SERIAL_BADARGUMENT, "not a host name"},
      {ARES_ETIMEOUT, false, {}, SEALED_SERIAL_NOANSWER,
       "the name lookup took the whole time-out"},
      {ARES_SUCCESS, true, {"192.0.2.7"}, SEALED_SERIAL_NOANSWER,
       "the name lookup took the whole time-out"},
      {ARES_ESERVFAIL, false, {}, SEALED_SERIAL_NOANSWER, "the name could not be looked up ("},
      {ARES_ECONNREFUSED, false, {}, SEALED_SERIAL_NOANSWER, "the name could not be looked up ("},
      {ARES_ENOMEM, false, {}, SEALED_SERIAL_NOMEMORY, "memory ran out"},
  };
  for (const auto& c : cases) {
    const namefound found = judgelookup("kiosk.example", c.status, c.timedout, c.addresses);
    SCOPED_TRACE(c.status);
    // SEALED_SERIAL_SERIAL marks the rows that give addresses; outcome and why are not compared
    // for them.
    if (c.outcome == SEALED_SERIAL_SERIAL) {
      EXPECT_EQ(found.addresses, c.addresses);
      continue;
    }
    EXPECT_TRUE(found.addresses.empty());
    EXPECT_EQ(found.outcome, c.outcome);
    // rfind from position 0 can match only at the start, so this requires the name to open the
    // message.
    EXPECT_EQ(found.why.rfind("kiosk.example: ", 0), 0u) << found.why;
    EXPECT_NE(found.why.find(c.why), std::string::npos) << found.why;
  }
}

TEST(NameLookup, AddressesAreTriedIPv4FirstEachOnceAndAtMostEight) {
  const struct {
    std::vector<std::string> given;
    std::vector<std::string> tried;
  } cases[] = {
      {{"2001:db8::1", "192.0.2.1", "2001:db8::2", "192.0.2.2"},
       {"192.0.2.1", "192.0.2.2", "2001:db8::1", "2001:db8::2"}},
      {{"192.0.2.1", "192.0.2.1", "::1", "::1"}, {"192.0.2.1", "::1"}},
      {{"kiosk", "", "192.0.2.9"}, {"192.0.2.9"}},
      {{}, {}},
      {{"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.0.7",
        "10.0.0.8", "10.0.0.9", "::1"},
       {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.0.7",
        "10.0.0.8"}},
  };
  for (const auto& c : cases) EXPECT_EQ(orderedaddresses(c.given), c.tried);
  EXPECT_EQ(mostaddresses, 8u);
}

// With 3000 ms left, three addresses give the next one 1000 ms, two give 1500 and one gives 3000.
// Zero left counts as the last address, so nothing is divided by zero. A deadline 5 ms in the past
// stays at -5 even with two left, not halved.
TEST(NameLookup, EachAddressHasAnEvenShareOfTheTimeLeftAndTheLastAllOfIt) {
  // The clock's epoch serves as now: the rule takes the time as an argument, so no real clock is
  // read and the results are exact.
  const clock::time_point now{};
  const struct {
    long deadlinems;
    std::size_t left;
    long attemptms;
  } cases[] = {
      {3000, 3, 1000}, {3000, 2, 1500}, {3000, 1, 3000}, {3000, 0, 3000},
      {0, 4, 0},       {-5, 2, -5},
  };
  for (const auto& c : cases) {
    const auto attempt = attemptdeadline(now, now + milliseconds(c.deadlinems), c.left);
    EXPECT_EQ(attempt - now, milliseconds(c.attemptms)) << c.deadlinems << " " << c.left;
  }
}

TEST(NameLookup, OnlyNamesThatNoHostsLineGivesAreAskedOfTheNameservers) {
  const std::string hosts = "192.0.2.7 stick-host\n2001:db8::7 sixonly\n";
  const auto deadline = clock::now() + milliseconds(1000);
  // Records each name handed to the resolver, so that a case can also show that none was.
  std::vector<std::string> asked;
  const nameresolver resolver = [&](const std::string& name, clock::time_point until) {
    asked.push_back(name);
    // The caller's deadline must arrive unchanged; the resolver is not given a time-out of its
    // own.
    EXPECT_EQ(until, deadline);
    if (name == "kiosk.example") return namefound{{"192.0.2.9", "2001:db8::9"}, {}, ""};
    return namefound{{}, SEALED_SERIAL_BADARGUMENT, name + ": unknown"};
  };
  const struct {
    const char* endpoint;
    std::vector<std::string> endpoints;
    sealed_serial_outcome outcome;
    const char* asked;  // nullptr: no nameserver asked
  } cases[] = {
      {"tcp://192.0.2.1:7903", {"tcp://192.0.2.1:7903"}, {}, nullptr},
      {"tcp://[::1]:7903", {"tcp://[::1]:7903"}, {}, nullptr},
      {"tcp://stick-host:7902", {"tcp://192.0.2.7:7902"}, {}, nullptr},
      {"tcp://sixonly:7902", {"tcp://[2001:db8::7]:7902"}, {}, nullptr},
      {"tcp://kiosk.example:7913", {"tcp://192.0.2.9:7913", "tcp://[2001:db8::9]:7913"}, {},
       "kiosk.example"},
      {"tcp://nowhere.example:7903", {}, SEALED_SERIAL_BADARGUMENT, "nowhere.example"},
      {"tcp://kiosk.example", {}, SEALED_SERIAL_BADARGUMENT, nullptr},
      {"kiosk.example:7903", {}, SEALED_SERIAL_BADARGUMENT, nullptr},
  };
  for (const auto& c : cases) {
    // The resolver appends to one list shared by all rows, so the previous row's name has to go
    // first.
    asked.clear();
    const namefound found = endpointaddresses(c.endpoint, deadline, [&] { return hosts; },
                                              resolver);
    SCOPED_TRACE(c.endpoint);
    EXPECT_EQ(found.addresses, c.endpoints);
    // The outcome has a meaning only when there are no addresses; the {} in the other rows is a
    // filler that is not compared.
    if (c.endpoints.empty()) {
      EXPECT_EQ(found.outcome, c.outcome);
    }
    // Comparing the whole list also catches a name asked for twice.
    EXPECT_EQ(asked, c.asked ? std::vector<std::string>{c.asked} : std::vector<std::string>{});
  }
}

// A nameserver of the test's own on 127.0.0.1, UDP and TCP on one port:
// `answer` gives, for a query's bytes and whether it came over TCP, the
// bytes sent back (each a datagram over UDP; over TCP sent as they stand,
// so that a hostile one can promise more than it sends).  Nothing is sent
// for an empty list.
class fakenameserver {
 public:
  using answerer = std::function<std::vector<std::string>(const std::string&, bool tcp)>;

  // Binds UDP to port 0 so that the kernel picks a free port, reads that port back into address,
  // then binds TCP to the same one. The TCP port may already be taken, in which case both sockets
  // are closed and a new pair is tried, up to 20 times.
  explicit fakenameserver(answerer answer) : answer_(std::move(answer)) {
    for (int attempt = 0; attempt < 20 && tcp_ < 0; ++attempt) {
      udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t length = sizeof address;
      bind(udp_, reinterpret_cast<sockaddr*>(&address), sizeof address);
      getsockname(udp_, reinterpret_cast<sockaddr*>(&address), &length);
      port_ = ntohs(address.sin_port);
      tcp_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (bind(tcp_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
          listen(tcp_, 8) != 0) {
        close(tcp_);
        close(udp_);
        // Back to -1, which is what the loop's condition reads as not yet bound.
        tcp_ = -1;
      }
    }
    // Started last, since serve() uses both sockets from its first round.
    serving_ = std::thread([this] { serve(); });
  }
  // The thread is joined before any descriptor is closed, so it cannot poll or read a closed one,
  // and connections_ can then be read without a lock.
  ~fakenameserver() {
    stopping_ = true;
    serving_.join();
    for (const int fd : connections_) close(fd);
    close(udp_);
    close(tcp_);
  }
  // In host byte order, as ntohs left it.
  unsigned short port() const { return port_; }
  int queries() const { return queries_; }
  // The connections it holds open, each a descriptor of this process.
  std::size_t accepted() const { return accepted_; }

 private:
  // One thread serves both transports. The poll list is rebuilt each round, with UDP at 0, TCP at
  // 1 and the connections from 2 on, so a connection accepted in this round is first read in the
  // next.
  void serve() {
    char buffer[4096];
    while (!stopping_) {
      std::vector<pollfd> fds{{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
      for (const int fd : connections_) fds.push_back({fd, POLLIN, 0});
      // The 20 ms limit is how an idle server comes to notice stopping_. A poll interrupted by a
      // signal returns -1 and is simply started again.
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const ssize_t got = recvfrom(udp_, buffer, sizeof buffer, 0,
                                     reinterpret_cast<sockaddr*>(&peer), &length);
        if (got <= 0) continue;
        ++queries_;
        for (const std::string& reply : answer_(std::string(buffer, got), false)) {
          sendto(udp_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer),
                 length);
        }
      }
      if (fds[1].revents & POLLIN) {
        // Kept until the destructor, even once the client has closed its end, so accepted() equals
        // the number of descriptors held here.
        connections_.push_back(accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC));
        ++accepted_;
      }
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
        // The queries a read brings, each after its length (whole in one
        // read here, as c-ares writes them).
        for (ssize_t at = 0; at + 2 < got;) {
          // DNS over TCP puts a two-byte length, high byte first, before each message: bytes 1 and
          // 2 mean 1 * 256 + 2 = 258. The casts keep bytes above 127 from turning negative.
          const std::size_t length = static_cast<unsigned char>(buffer[at]) * 256u +
                                     static_cast<unsigned char>(buffer[at + 1]);
          const std::string query(buffer + at + 2,
                                  std::min<std::size_t>(length, got - at - 2));
          // Moves on by the claimed length; if that lies beyond the bytes read, the loop ends.
          at += 2 + static_cast<ssize_t>(length);
          ++queries_;
          for (const std::string& reply : answer_(query, true)) {
            (void)!write(fds[i].fd, reply.data(), reply.size());
          }
        }
      }
    }
  }
  answerer answer_;
  int udp_ = -1, tcp_ = -1;
  unsigned short port_ = 0;
  std::vector<int> connections_;
  // The counters and this flag are atomic because the test's thread and the server's thread both
  // use them.
  std::atomic<bool> stopping_{false};
  std::atomic<int> queries_{0};
  std::atomic<std::size_t> accepted_{0};
  std::thread serving_;
};

// The question of a query: its name (lower case) and type.
struct question {
  std::string name;
  int type = 0;
  std::string bytes;  // as it stands in the query, for the reply
};

// Reads the labels that follow the 12-byte DNS header, each a length byte and its text, up to a
// zero byte. For kiosk.example, at goes 12, 18, 26 and stops on the zero byte at 26. The query
// must hold at least 12 bytes, or the substr at the end throws.
question questionof(const std::string& query) {
  question q;
  std::size_t at = 12;
  while (at < query.size() && query[at] != 0) {
    const std::size_t label = static_cast<unsigned char>(query[at]);
    if (!q.name.empty()) q.name += '.';
    for (const char c : query.substr(at + 1, label)) q.name += static_cast<char>(tolower(c));
    at += 1 + label;
  }
  // Takes only the low byte of the two-byte type, enough for A (1) and AAAA (28).
  q.type = at + 2 < query.size() ? static_cast<unsigned char>(query[at + 2]) : 0;
  // The name, its zero byte, the type and the class: for kiosk.example 26 + 5 - 12 = 19 bytes,
  // with the letter case as sent.
  q.bytes = query.substr(12, at + 5 - 12);
  return q;
}

// Network order, high byte first: 258 gives the bytes 1 and 2. The braced list keeps zero bytes,
// which a C string would end at.
std::string bytes16(unsigned value) {
  return std::string{static_cast<char>(value >> 8), static_cast<char>(value & 0xff)};
}

// A reply to `query`: `rcode`, `flags` added (0x0200 truncated), and
// `records` A or AAAA records of `addresses` that match its type.
std::string reply(const std::string& query, int rcode, const std::vector<std::string>& addresses,
                  unsigned flags = 0) {
  const question q = questionof(query);
  std::string records;
  unsigned count = 0;
  for (const std::string& a : addresses) {
    unsigned char raw[16];
    const bool four = inet_pton(AF_INET, a.c_str(), raw) == 1;
    const bool six = !four && inet_pton(AF_INET6, a.c_str(), raw) == 1;
    // An A query gets only the IPv4 addresses and an AAAA query only the IPv6 ones, so one mixed
    // list can answer both. Text that is no address is skipped.
    if ((four && q.type != 1) || (six && q.type != 28) || (!four && !six)) continue;
    // The record's name is a compression pointer to offset 12, where the question's name starts;
    // then come type, class, a TTL of 60 seconds, length and address. The explicit lengths of the
    // strings matter because the TTL contains zero bytes.
    records += std::string("\xc0\x0c", 2) + bytes16(q.type) + bytes16(1) +
               std::string("\x00\x00\x00\x3c", 4) + bytes16(four ? 4 : 16) +
               std::string(reinterpret_cast<const char*>(raw), four ? 4 : 16);
    ++count;
  }
  // The query's id is echoed so that the reply is matched to it. 0x8180 marks a response with
  // recursion desired and available; rcode 3 makes it 0x8183, the truncation flag 0x8380. The four
  // counts that follow are questions, answers, authority and additional records.
  return query.substr(0, 2) + bytes16(0x8180 | flags | rcode) + bytes16(1) + bytes16(count) +
         bytes16(0) + bytes16(0) + q.bytes + records;
}

// A resolv.conf of the test's own, naming the fake nameserver and a
// search domain.
class resolvconf {
 public:
  // mkstemp makes a file name of its own for each object, so tests running side by side do not
  // share one. The temporary stream is destroyed at the end of its statement, which flushes the
  // file before a lookup reads it.
  resolvconf() {
    char name[] = "/tmp/namelookup-resolv.XXXXXX";
    const int fd = mkstemp(name);
    close(fd);
    path_ = name;
    std::ofstream(path_) << "nameserver 127.0.0.1\nsearch example\noptions ndots:1\n";
  }
  ~resolvconf() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The directory iterator's own descriptor is counted too. It is there in every call, so it cancels
// out when two counts are compared.
std::size_t descriptorsheld() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

struct lookedup {
  namefound found;
  milliseconds took;
};

// The conf object lives until the return, so its file exists for the whole lookup. The clock
// starts after the file is written and the deadline is counted from that same moment, so took can
// be compared directly with timeout.
lookedup lookup(const fakenameserver& server, const std::string& name, milliseconds timeout) {
  const resolvconf conf;
  const auto began = clock::now();
  namefound found = resolvename(name, began + timeout, resolverplace{conf.path(), server.port()});
  return {found, std::chrono::duration_cast<milliseconds>(clock::now() - began)};
}

TEST(NameLookupNameserver, ANamesAddressesOfBothFamiliesAndSearchDomainsAreFound) {
  const fakenameserver server([](const std::string& query, bool) {
    const std::string name = questionof(query).name;
    if (name == "kiosk-17.example") {
      return std::vector<std::string>{reply(query, 0, {"2001:db8::17", "192.0.2.17", "192.0.2.18"})};
    }
    return std::vector<std::string>{reply(query, 3, {})};
  });
  // The upper-case name matches because questionof lowers it. The last has no dot, fewer than
  // ndots:1 asks for, and is found through the search domain as kiosk-17.example.
  for (const char* name : {"kiosk-17.example", "KIOSK-17.example", "kiosk-17"}) {
    const lookedup l = lookup(server, name, milliseconds(3000));
    EXPECT_EQ(l.found.addresses,
              (std::vector<std::string>{"192.0.2.17", "192.0.2.18", "2001:db8::17"}))
        << name << ": " << l.found.why;
  }
}

TEST(NameLookupNameserver, ANameNoNameserverKnowsIsABadArgumentAtOnce) {
  const struct {
    const char* name;
    int rcode;  // 3 NXDOMAIN; 0 with no record, NODATA
  } cases[] = {{"nowhere.example", 3}, {"nodata.example", 0}};
  for (const auto& c : cases) {
    // The server replies with this rcode whatever name is asked, so a further try with the search
    // domain appended ends the same way.
    const fakenameserver server([&](const std::string& query, bool) {
      return std::vector<std::string>{reply(query, c.rcode, {})};
    });
    const lookedup l = lookup(server, c.name, milliseconds(3000));
    EXPECT_TRUE(l.found.addresses.empty());
    EXPECT_EQ(l.found.outcome, SEALED_SERIAL_BADARGUMENT) << l.found.why;
    EXPECT_EQ(l.found.why, std::string(c.name) +
                               ": not in /etc/hosts, and no nameserver knows the name (no "
                               "IPv4 or IPv6 address)");
    // Well under the 3000 ms allowed, which shows that the reply ended the lookup and not the
    // deadline.
    EXPECT_LT(l.took, milliseconds(1000));
  }
}

// Nameservers that never give a usable answer: the lookup ends as no
// answer, never after its deadline, having held no more than c-ares's
// bounded buffers, whatever they send.  A reply of the query's id that
// does not parse is ignored by c-ares 1.18 (the lookup then takes the
// whole time-out) and ends the lookup at once in 1.34 (Misformatted DNS
// reply): either is no answer.
TEST(NameLookupNameserver, AHostileNameserverEndsByTheDeadlineAsNoAnswer) {
  // Captured by reference in one of the answers below, so it must outlive the servers of the loop.
  const std::string garbage(3000, '\xff');
  const struct {
    const char* what;
    fakenameserver::answerer answer;
    bool mayendearly;  // a misformatted reply of the query's id
  } cases[] = {
      {"never answers", [](const std::string&, bool) { return std::vector<std::string>{}; },
       false},
      {"garbage of the query's id",
       [&](const std::string& query, bool) {
         // The first two bytes are the query's id, so this reply is taken as meant for the query
         // and fails only when parsed.
         return std::vector<std::string>{query.substr(0, 2) + garbage};
       },
       true},
      {"a short header",
       [](const std::string& query, bool) {
         return std::vector<std::string>{query.substr(0, 5)};
       },
       true},
      {"truncated, then over TCP a length it never fills",
       [](const std::string& query, bool tcp) {
         // The truncation flag sends the client to TCP, where the prefix promises 65535 bytes and
         // only the two of the id follow. The connection then stays open and silent.
         if (!tcp) return std::vector<std::string>{reply(query, 0, {}, 0x0200)};
         return std::vector<std::string>{std::string("\xff\xff", 2) + query.substr(0, 2)};
       },
       false},
      {"other ids only",
       [](const std::string& query, bool) {
         std::string other = reply(query, 0, {"192.0.2.1"});
         // An XOR with a non-zero value changes the byte whatever it was, so the id cannot match.
         // The reply is otherwise well formed and carries an address, which must not be accepted.
         other[0] = static_cast<char>(other[0] ^ 0x5a);
         return std::vector<std::string>{other, other, other};
       },
       false},
  };
  for (const auto& c : cases) {
    const fakenameserver server(c.answer);
    // Counted once the server holds its two sockets, so only connections it accepts during the
    // lookup may add to the number.
    const std::size_t held = descriptorsheld();
    const lookedup l = lookup(server, "kiosk.example", milliseconds(600));
    SCOPED_TRACE(c.what);
    EXPECT_EQ(descriptorsheld(), held + server.accepted());  // c-ares's all closed
    EXPECT_TRUE(l.found.addresses.empty());
    EXPECT_EQ(l.found.outcome, SEALED_SERIAL_NOANSWER);
    // 300 ms of leeway for scheduling and for closing down after the deadline.
    EXPECT_LT(l.took, milliseconds(600 + 300));
    if (c.mayendearly && l.took < milliseconds(600)) {
      EXPECT_EQ(l.found.why, "kiosk.example: the name could not be looked up (Misformatted "
                             "DNS reply)");
      continue;
    }
    EXPECT_EQ(l.found.why, "kiosk.example: the name lookup took the whole time-out");
    EXPECT_GE(l.took, milliseconds(600));
    // Shows that the time ran out with the nameserver really asked, and not because no query
    // reached it.
    EXPECT_GT(server.queries(), 0);
  }
}

TEST(NameLookupNameserver, AnAnswerOfHundredsOfAddressesKeepsEightOfThem) {
  std::vector<std::string> many;
  for (int i = 0; i < 1000; ++i) {
    many.push_back("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
  }
  const fakenameserver server([&](const std::string& query, bool tcp) {
    // Over UDP the answer says it was cut, as a nameserver does; over TCP
    // it is whole, some 16 KB.
    if (!tcp) return std::vector<std::string>{reply(query, 0, {}, 0x0200)};
    const std::string whole = reply(query, 0, many);
    // The answer function supplies the TCP length prefix itself. For the A query the message is 12
    // + 19 + 1000 * 16 = 16031 bytes, which fits in 16 bits.
    return std::vector<std::string>{bytes16(static_cast<unsigned>(whole.size())) + whole};
  });
  const lookedup l = lookup(server, "fleet.example", milliseconds(3000));
  // ASSERT and not EXPECT, because front() on an empty vector is undefined.
  ASSERT_EQ(l.found.addresses.size(), mostaddresses) << l.found.why;
  EXPECT_EQ(l.found.addresses.front(), "10.0.0.1");
}

TEST(NameLookupNameserver, AServerThatFailsIsNoAnswerSayingWhy) {
  const fakenameserver server([](const std::string& query, bool) {
    return std::vector<std::string>{reply(query, 2, {})};  // SERVFAIL
  });
  const lookedup l = lookup(server, "kiosk.example", milliseconds(2000));
  EXPECT_EQ(l.found.outcome, SEALED_SERIAL_NOANSWER);
  EXPECT_NE(l.found.why.find("kiosk.example: the name could not be looked up ("),
            std::string::npos)
      << l.found.why;
}

// Does nothing, but has to be a real handler: SIGALRM's default action ends the process, and an
// ignored signal would not interrupt a poll.
void onalarm(int) {}

// The host's signals, handled without SA_RESTART every 10 ms, end no wait.
TEST(NameLookupNameserver, SignalsTheProgramHandlesDoNotShortenTheWait) {
  const fakenameserver server([](const std::string&, bool) { return std::vector<std::string>{}; });
  struct sigaction handler{}, previous{};
  handler.sa_handler = onalarm;
  sigaction(SIGALRM, &handler, &previous);
  // First after 10000 microseconds and then at that interval, so some 50 signals fall within the
  // 500 ms wait.
  const itimerval every10ms{{0, 10000}, {0, 10000}};
  setitimer(ITIMER_REAL, &every10ms, nullptr);
  const lookedup l = lookup(server, "kiosk.example", milliseconds(500));
  // The timer is stopped before the previous handler is put back; otherwise a late SIGALRM could
  // meet the default action and end the test program.
  const itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &previous, nullptr);
  EXPECT_EQ(l.found.outcome, SEALED_SERIAL_NOANSWER);
  EXPECT_GE(l.took, milliseconds(500));
}

}  // namespace
