/*
 * Checks the text helpers against tables of inputs and exact expected outputs, so a change to an
 * escape or a limit shows up as a failing row. The tests share no state and can run in any order.
 */
#include "client/printing.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(Printing, SerialShownAsOneLine) {
  using namespace std::string_literals;
  // The s suffix keeps the bytes after an embedded NUL: the fourth serial has four bytes, 01 ff 00
  // 7a, where a plain literal would end after two. In "x\n" the serial's own newline is escaped,
  // and the real one ends the line.
  const struct {
    std::string serial, escaped, hex;
  } cases[] = {
      {"0A1B2C3D4", "0A1B2C3D4\n", "304131423243334434\n"},
      {"a\tb\\c", "a\\tb\\\\c\n", "6109625c63\n"},
      {"x\n", "x\\n\n", "780a\n"},
      {"\x01\xff\0z"s, "\\x01\\xff\\x00z\n", "01ff007a\n"},
      {"", "\n", "\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapedline(c.serial), c.escaped);
    EXPECT_EQ(hexline(c.serial), c.hex);
  }
}

TEST(Printing, ASerialOfSpacesAndLineEndsAloneIsNoUsableSerial) {
  // NUL is not in the set of blanks, so a single NUL byte counts as usable. It is built by count
  // because the literal "\0" would convert to an empty string.
  const struct {
    std::string serial;
    bool unusable;
  } cases[] = {{"", true},     {"\n", true},      {" \t\r\n ", true},
               {"0", false},   {" 0 ", false},     {std::string(1, '\0'), false}};
  for (const auto& c : cases) EXPECT_EQ(unusableserial(c.serial), c.unusable) << c.serial;
}

TEST(Printing, JsonStringKeepsEveryByte) {
  using namespace std::string_literals;
  const struct {
    const char* what;
    std::string bytes, json;
  } cases[] = {
      {"plain", "0A1B2C3D4", "\"0A1B2C3D4\""},
      {"empty", "", "\"\""},
      {"quote, backslash, controls", "a\"b\\c\n\t\x01\x7f"s,
       "\"a\\\"b\\\\c\\n\\t\\u0001\\u007f\""},
      {"NUL", "a\0b"s, "\"a\\u0000b\""},
      {"UTF-8 of two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x94\x91",
       "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x94\x91\""},
      {"a byte that starts nothing", "A\xff" "B", "\"A\\udcffB\""},
      {"what line readers break at", "a\xc2\x85" "b\xe2\x80\xa8" "c\xe2\x80\xa9" "d",
       "\"a\\u0085b\\u2028c\\u2029d\""},
      {"C1 controls, CSI among them", "\xc2\x80" "a\xc2\x9b" "b\xc2\x9f",
       "\"\\u0080a\\u009bb\\u009f\""},
      {"bidirectional overrides and isolates",
       "\xe2\x80\xaa\xe2\x80\xae" "x\xe2\x81\xa6\xe2\x81\xa9",
       "\"\\u202a\\u202ex\\u2066\\u2069\""},
      {"their neighbours stay",
       "\xc2\xa0\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
       "\"\xc2\xa0\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\""},
      {"a lone continuation byte", "\x80", "\"\\udc80\""},
      {"a sequence cut short", "\xe2\x82", "\"\\udce2\\udc82\""},
      {"overlong", "\xc0\xaf", "\"\\udcc0\\udcaf\""},
      {"an encoded surrogate", "\xed\xa0\x80", "\"\\udced\\udca0\\udc80\""},
      {"above U+10FFFF", "\xf4\x90\x80\x80",
       "\"\\udcf4\\udc90\\udc80\\udc80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonstring(c.bytes), c.json) << c.what;
}

TEST(Printing, ArgumentsChecked) {
  for (const char* port : {"1", "7902", "65535"}) EXPECT_TRUE(validport(port));
  // "123456" fails on length before it is converted; "65536" passes the length and digit checks
  // and fails on range.
  for (const char* port : {"", "0", "65536", "79o2", "-1", "123456"}) {
    EXPECT_FALSE(validport(port)) << port;
  }
  using std::chrono::milliseconds;
  const struct {
    const char* text;
    milliseconds wait;
  } timeouts[] = {
      {"0.5", milliseconds(500)},     {"2.75", milliseconds(2'750)},
      {"0.001", milliseconds(1)},     {"1", milliseconds(1'000)},
      {"5", milliseconds(5'000)},     {"1e3", milliseconds(1'000'000)},
      {"86400", milliseconds(86'400'000)},
  };
  for (const auto& t : timeouts) {
    const result<milliseconds> wait = timeoutwait(t.text);
    // ASSERT, not EXPECT: the next line dereferences the result, so the test must stop here on a
    // failure.
    ASSERT_TRUE(wait) << t.text << ": " << wait.why;
    EXPECT_EQ(wait->count(), t.wait.count()) << t.text;
  }
  // strtod accepts "nan", but every comparison with it is false, so the range check rejects it.
  // "5s" and "0x" leave a tail unparsed.
  for (const char* timeout : {"", "0", "-1", "-0.5", "5s", "nan", "inf", "1e9", "86400.5", "0x"}) {
    const result<milliseconds> wait = timeoutwait(timeout);
    EXPECT_FALSE(wait) << timeout;
    EXPECT_EQ(wait.why, "\"" + std::string(timeout) +
                            "\" is not a number of seconds above 0, up to 86400");
  }
  EXPECT_EQ(bracketed("::1"), "[::1]");
  EXPECT_EQ(bracketed("[::1]"), "[::1]");
  EXPECT_EQ(bracketed("localhost"), "localhost");
}

}  // namespace
