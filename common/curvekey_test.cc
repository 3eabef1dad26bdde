#include "common/curvekey.h"

#include <string>

#include <gtest/gtest.h>

#include "common/curvekeys_fixture.h"

namespace {

using namespace curvetestkeys;

const knownkey knownkeys[] = {clientpublic, clientsecret, serverpublic, serversecret};

TEST(Z85DecodeKey, GivesTheBytesOfZmqCurvesTestKeys) {
  for (const knownkey& k : knownkeys) {
    const std::optional<std::string> bytes = z85decodekey(k.z85);
    ASSERT_TRUE(bytes) << k.z85;
    EXPECT_EQ(hex(*bytes), k.hex);
  }
}

TEST(Z85DecodeKey, RefusesWhatIsNoKey) {
  const std::string good = knownkeys[0].z85;
  const struct {
    std::string text;
    const char* what;
  } cases[] = {
      {"", "empty"},
      {good.substr(0, 39), "one character short"},
      {good + "0", "one character long"},
      {good.substr(0, 39) + " ", "a space"},
      {good.substr(0, 39) + "\"", "a quote, outside the alphabet"},
      {good.substr(0, 39) + '\0', "a NUL"},
      {"#####" + good.substr(5), "a group above 32 bits"},
      {"%nSc1" + good.substr(5), "the first group just above 32 bits"},
  };
  for (const auto& c : cases) EXPECT_FALSE(z85decodekey(c.text)) << c.what;
  // The largest group that fits: 0xFFFFFFFF.
  EXPECT_TRUE(z85decodekey("%nSc0" + good.substr(5)));
}

TEST(CurveKeyLine, TakesOneLineWithOrWithoutItsEnd) {
  const std::string good = knownkeys[2].z85;
  for (const std::string& contents : {good, good + "\n", good + "\r\n"}) {
    const result<std::string> key = curvekeyline(contents);
    ASSERT_TRUE(key) << key.why;
    EXPECT_EQ(hex(*key), knownkeys[2].hex);
  }
}

TEST(CurveKeyLine, SaysWhyOtherContentsAreRefused) {
  const std::string good = knownkeys[2].z85;
  const struct {
    std::string contents;
    const char* because;
  } cases[] = {
      {"", "empty"},
      {"\n", "empty"},
      {good + "\n" + good + "\n", "more than one line"},
      {good + "\n\n", "more than one line"},
      {" " + good, "41 characters"},
      {good + " \n", "41 characters"},
      {good.substr(0, 32) + "\n", "32 characters"},
      {"-----BEGIN PUBLIC KEY-----\n", "26 characters"},
      {good.substr(0, 39) + "\"", "not Z85"},
  };
  for (const auto& c : cases) {
    const result<std::string> key = curvekeyline(c.contents);
    EXPECT_FALSE(key) << c.contents;
    EXPECT_NE(key.why.find(c.because), std::string::npos) << key.why;
  }
}

}  // namespace
