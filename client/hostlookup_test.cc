/*
 * Checks the choice among addresses and the handling of literals, both without a network: one test
 * calls preferredaddress directly, the other gives lookuphost only literals, which return before a
 * thread starts.
 */
#include "client/hostlookup.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(HostLookup, TheFirstIPv4AddressIsTakenBeforeAnyIPv6One) {
  // "not an address" counts as neither family 4 nor 6, so both passes skip it and "::1" is taken.
  const struct {
    std::vector<std::string> addresses;
    const char* taken;  // nullptr: none
  } cases[] = {
      {{"2001:db8::7", "192.0.2.7", "192.0.2.8"}, "192.0.2.7"},
      {{"2001:db8::7", "2001:db8::8"}, "2001:db8::7"},
      {{"not an address", "::1"}, "::1"},
      {{}, nullptr},
  };
  for (const auto& c : cases) {
    const auto taken = preferredaddress(c.addresses);
    if (c.taken) {
      // Ends the test on an empty result, which the next line would otherwise dereference.
      ASSERT_TRUE(taken) << c.taken;
      EXPECT_EQ(*taken, c.taken);
    } else {
      EXPECT_FALSE(taken);
    }
  }
}

TEST(HostLookup, AnAddressIsItsOwnAndAsksNoResolver) {
  const struct {
    const char* given;
    const char* address;
  } cases[] = {{"127.0.0.1", "127.0.0.1"}, {"::1", "::1"}, {"[::1]", "::1"},
               {"[2001:db8::7]", "2001:db8::7"}};
  for (const auto& c : cases) {
    // No time at all to wait: only an address can be given back.
    const hostfound found = lookuphost(c.given, std::chrono::milliseconds(0));
    ASSERT_TRUE(found.address) << c.given << ": " << found.why;
    EXPECT_EQ(*found.address, c.address);
    EXPECT_FALSE(found.timedout);
  }
}

}  // namespace
