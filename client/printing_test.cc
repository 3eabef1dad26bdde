#include "client/printing.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(Printing, SerialShownAsOneLine) {
  using namespace std::string_literals;
  const struct {
    std::string serial, escaped, hex;
  } cases[] = {
      {"0A1B2C3D4\n", "0A1B2C3D4\n", "3041314232433344340a\n"},
      {"NOEOL", "NOEOL\n", "4e4f454f4c\n"},
      {"a\tb\\c\n", "a\\tb\\\\c\n", "6109625c630a\n"},
      {"x\n\n", "x\\n\n", "780a0a\n"},
      {"\x01\xff\0z"s, "\\x01\\xff\\x00z\n", "01ff007a\n"},
      {"", "\n", "\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapedline(c.serial), c.escaped);
    EXPECT_EQ(hexline(c.serial), c.hex);
  }
}

TEST(Printing, ArgumentsChecked) {
  for (const char* port : {"1", "7902", "65535"}) EXPECT_TRUE(validport(port));
  for (const char* port : {"", "0", "65536", "79o2", "-1", "123456"}) {
    EXPECT_FALSE(validport(port)) << port;
  }
  double seconds = 0;
  EXPECT_TRUE(validtimeout("0.5", seconds));
  EXPECT_EQ(seconds, 0.5);
  for (const char* timeout : {"", "0", "-1", "5s", "nan", "1e9"}) {
    EXPECT_FALSE(validtimeout(timeout, seconds)) << timeout;
  }
  EXPECT_EQ(bracketed("::1"), "[::1]");
  EXPECT_EQ(bracketed("[::1]"), "[::1]");
  EXPECT_EQ(bracketed("localhost"), "localhost");
}

}  // namespace
