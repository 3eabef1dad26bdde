/*
 * Checks the pool size for given descriptor counts, the target worked out for hosts of a small
 * known services text, and that the pool runs each index once within its bound. No host is asked:
 * the pool's job only sleeps and records its index.
 */
#include "client/manyhosts.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(ManyHosts, AtMost32AtOnceAsTheDescriptorsAllow) {
  const struct {
    std::size_t hosts;
    long limit, held;
    int atonce;
  } cases[] = {
      {1000, 1024, 3, 32},  {1000, 65536, 3, 32}, {5, 1024, 3, 5},
      {1000, 256, 3, 11},   // (256 - 3 - 16) / 20
      {1000, 64, 3, 2},     {1000, 20, 3, 1},     {1000, 20, 50, 1},
      {0, 1024, 3, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(queriesatonce(c.hosts, c.limit, c.held), c.atonce)
        << c.hosts << " " << c.limit << " " << c.held;
  }
  EXPECT_EQ(mostatonce, 32);
  EXPECT_EQ(descriptorsperquery, 20);
}

TEST(ManyHosts, EachHostIsAskedAsItsPinOrItsLineSays) {
  const std::string pin = "rq:rM>}U?@Lns47E1%kR.o@n%FcmmsL/@{H8]yf7";
  const knownservices known = parseknownservices(
      "kiosk:7913 " + pin + "\nbroken " + pin.substr(1) + "\n[::1] " + pin + "\n", "F");
  const std::string given(32, 'k');
  // KIOSK matches the kiosk line despite its case, yet its endpoint keeps the name as typed, and
  // the given port 7000 wins over the line's 7913.
  const struct {
    const char* host;
    std::optional<std::string> port, servicekey;
    const char* endpoint;
    bool pinned;
    const char* refused;  // "" asked
  } cases[] = {
      {"kiosk", std::nullopt, std::nullopt, "tcp://kiosk:7913", true, ""},
      {"KIOSK", "7000", std::nullopt, "tcp://KIOSK:7000", true, ""},
      {"::1", std::nullopt, std::nullopt, "tcp://[::1]:7903", true, ""},
      {"bench", std::nullopt, std::nullopt, "tcp://bench:7902", false, ""},
      {"bench", std::nullopt, given, "tcp://bench:7903", true, ""},
      {"broken", std::nullopt, std::nullopt, "tcp://broken:7903", false,
       "F:2: the pin is no service key"},
      {"broken", std::nullopt, given, "tcp://broken:7903", true, ""},
  };
  for (const auto& c : cases) {
    const hosttarget t = targetof(c.host, known, c.port, c.servicekey);
    SCOPED_TRACE(c.host);
    EXPECT_EQ(t.endpoint, c.endpoint);
    EXPECT_EQ(t.pin.has_value(), c.pinned);
    if (c.pinned) {
      EXPECT_EQ(*t.pin, c.servicekey ? given : findknownservice(known, "kiosk")->key);
    }
    // Searching back from position 0 tests for a prefix, so the reason may run on. An empty prefix
    // matches any text, hence the emptiness check that follows.
    EXPECT_EQ(t.refused.rfind(c.refused, 0), 0u) << t.refused;
    EXPECT_EQ(t.refused.empty(), std::string(c.refused).empty());
  }
  knownservices unreadable = known;
  unreadable.unreadable = true;
  unreadable.problems = {"G: Permission denied; no host is asked unpinned"};
  EXPECT_EQ(targetof("bench", unreadable, std::nullopt, std::nullopt).refused,
            "G: Permission denied; no host is asked unpinned");
}

TEST(ManyHosts, EveryJobRunsOnceAndNoMoreThanTheBoundAtOnce) {
  for (const int atonce : {1, 3, 32}) {
    std::atomic<int> running{0}, most{0};
    std::mutex lock;
    std::multiset<std::size_t> ran;
    runatmost(100, atonce, [&](std::size_t i) {
      const int now = ++running;
      // Raises most to now unless another thread has set it as high; a failed exchange reloads
      // seen, so the comparison is made afresh.
      for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      {
        const std::lock_guard<std::mutex> hold(lock);
        ran.insert(i);
      }
      --running;
    });
    EXPECT_EQ(ran.size(), 100u);
    for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ(ran.count(i), 1u);
    EXPECT_LE(most, atonce);
    // Only 1 is asked for, since how many jobs overlap depends on how the threads are started and
    // scheduled.
    EXPECT_GE(most, 1);
  }
}

}  // namespace
