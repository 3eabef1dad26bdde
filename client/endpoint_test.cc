#include "client/endpoint.h"

#include <string>

#include <gtest/gtest.h>

namespace {

const std::string hosts =
    "127.0.0.1\tlocalhost\n"
    "::1 localhost ip6-localhost\n"
    "# 10.9.9.9 commented\n"
    "fe80::1 onlysix\n"
    "192.0.2.7 Stick-Host stickhost.example # the stick's machine\n"
    "not-an-address ghost\n";

struct endpointcase {
  const char* endpoint;
  const char* numeric;  // nullptr: refused
};

TEST(Endpoint, NumericEndpointsAreGivenToLibzmqAndEverythingElseIsRefused) {
  const endpointcase cases[] = {
      {"tcp://127.0.0.1:7902", "tcp://127.0.0.1:7902"},
      {"tcp://[::1]:7903", "tcp://[::1]:7903"},
      {"tcp://localhost:7902", "tcp://127.0.0.1:7902"},
      {"tcp://ip6-localhost:7902", "tcp://[::1]:7902"},
      {"tcp://onlysix:1", "tcp://[fe80::1]:1"},
      {"tcp://stick-host:65535", "tcp://192.0.2.7:65535"},
      {"tcp://STICKHOST.EXAMPLE:7902", "tcp://192.0.2.7:7902"},
      {"tcp://commented:7902", nullptr},
      {"tcp://ghost:7902", nullptr},
      {"tcp://nameserver-only.example:7902", nullptr},
      {"tcp://127.0.0.1:0", nullptr},
      {"tcp://127.0.0.1:65536", nullptr},
      {"tcp://127.0.0.1:79o2", nullptr},
      {"tcp://127.0.0.1:", nullptr},
      {"tcp://:7902", nullptr},
      {"tcp://::1:7902", nullptr},
      {"tcp://[127.0.0.1]:7902", nullptr},
      {"tcp://[::1:7902", nullptr},
      {"tcp://local host:7902", nullptr},
      {"tcp://a/b:7902", nullptr},
      {"udp://127.0.0.1:7902", nullptr},
      {"127.0.0.1:7902", nullptr},
      {"", nullptr},
  };
  for (const endpointcase& c : cases) {
    std::string why;
    const auto numeric = numericendpoint(c.endpoint, [] { return hosts; }, why);
    if (c.numeric) {
      ASSERT_TRUE(numeric) << c.endpoint << ": " << why;
      EXPECT_EQ(*numeric, c.numeric) << c.endpoint;
    } else {
      EXPECT_FALSE(numeric) << c.endpoint << " gave " << numeric.value_or("");
      EXPECT_FALSE(why.empty()) << c.endpoint;
    }
  }
}

TEST(Endpoint, ARefusedNameSaysToGiveTheAddress) {
  std::string why;
  EXPECT_FALSE(numericendpoint("tcp://stick.lan:7902", [] { return std::string(); }, why));
  EXPECT_NE(why.find("stick.lan"), std::string::npos) << why;
  EXPECT_NE(why.find("give the host's address"), std::string::npos) << why;
}

}  // namespace
