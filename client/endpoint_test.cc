/*
 * Runs resolveendpoint over a table of endpoints against a fixed hosts text, so the results do not
 * depend on the machine's own hosts file. Rows with addresses must resolve to exactly that list
 * and port, and rows without must be refused with a reason. A second test checks the wording given
 * for an unknown name.
 */
#include "client/endpoint.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

const std::string hosts =
    "127.0.0.1\tlocalhost\n"
    "::1 localhost ip6-localhost\n"
    "# 10.9.9.9 commented\n"
    "fe80::1 onlysix\n"
    "192.0.2.7 Stick-Host stickhost.example # the stick's machine\n"
    "2001:db8::8 twice\n"
    "192.0.2.8 twice\n"
    "192.0.2.8 twice again\n"
    "192.0.2.9 other twice\n"
    "not-an-address ghost\n";

struct endpointcase {
  const char* endpoint;
  std::vector<std::string> addresses;  // empty: refused
  // Compared only when addresses are expected; refused rows hold 0.
  int port;
};

TEST(Endpoint, ResolvedToTheAddressesToTryInTurnAndEverythingElseIsRefused) {
  const endpointcase cases[] = {
      {"tcp://127.0.0.1:7902", {"127.0.0.1"}, 7902},
      {"tcp://[::1]:7903", {"::1"}, 7903},
      {"tcp://localhost:7902", {"127.0.0.1", "::1"}, 7902},
      {"tcp://ip6-localhost:7902", {"::1"}, 7902},
      {"tcp://onlysix:1", {"fe80::1"}, 1},
      {"tcp://stick-host:65535", {"192.0.2.7"}, 65535},
      {"tcp://STICKHOST.EXAMPLE:7902", {"192.0.2.7"}, 7902},
      {"tcp://twice:7902", {"192.0.2.8", "192.0.2.9", "2001:db8::8"}, 7902},
      {"tcp://commented:7902", {}, 0},
      {"tcp://ghost:7902", {}, 0},
      {"tcp://nameserver-only.example:7902", {}, 0},
      {"tcp://127.0.0.1:0", {}, 0},
      {"tcp://127.0.0.1:65536", {}, 0},
      {"tcp://127.0.0.1:79o2", {}, 0},
      {"tcp://127.0.0.1:", {}, 0},
      {"tcp://:7902", {}, 0},
      {"tcp://::1:7902", {}, 0},
      {"tcp://[127.0.0.1]:7902", {}, 0},
      {"tcp://[::1:7902", {}, 0},
      {"tcp://local host:7902", {}, 0},
      {"tcp://a/b:7902", {}, 0},
      {"udp://127.0.0.1:7902", {}, 0},
      {"127.0.0.1:7902", {}, 0},
      {"", {}, 0},
  };
  for (const endpointcase& c : cases) {
    // Fresh for each row, so an earlier row's reason cannot satisfy the check for this one.
    std::string why;
    const auto resolved = resolveendpoint(c.endpoint, [] { return hosts; }, why);
    if (!c.addresses.empty()) {
      // ASSERT leaves the test here, before an empty optional would be dereferenced below.
      ASSERT_TRUE(resolved) << c.endpoint << ": " << why;
      EXPECT_EQ(resolved->addresses, c.addresses) << c.endpoint;
      EXPECT_EQ(resolved->port, c.port) << c.endpoint;
    } else {
      // The streamed text is evaluated only on failure, when `resolved` holds a value.
      EXPECT_FALSE(resolved) << c.endpoint << " gave " << resolved->addresses.front();
      EXPECT_FALSE(why.empty()) << c.endpoint;
    }
  }
}

TEST(Endpoint, ARefusedNameSaysToGiveTheAddress) {
  std::string why;
  // The endpoint is well formed, so the refusal comes from the lookup in an empty hosts text.
  EXPECT_FALSE(resolveendpoint("tcp://stick.lan:7902", [] { return std::string(); }, why));
  EXPECT_NE(why.find("stick.lan"), std::string::npos) << why;
  EXPECT_NE(why.find("give the host's address"), std::string::npos) << why;
}

}  // namespace
