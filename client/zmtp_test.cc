/*
 * Checks the ZMTP readers and writers against bytes spelled out by hand, and against each other by
 * reading back what was written. Rows of a table are checked with EXPECT, so a failing row does
 * not stop the ones after it. Byte strings with zeros inside carry the s suffix, since a plain
 * literal would end at its first zero when made into a string.
 */
#include "client/zmtp.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;

// A peer's greeting: ZMTP `major`.`minor` offering `mechanism`.
std::string peergreeting(const std::string& mechanism, char major = 3, char minor = 0,
                         bool server = true) {
  // major and minor are chars, so 3 is appended as the byte 0x03, not as the digit.
  std::string g = "\xff"s + std::string(8, '\0') + "\x7f"s + major + minor + mechanism;
  g.resize(32, '\0');
  g += server ? '\1' : '\0';
  g.resize(64, '\0');
  return g;
}

TEST(ZmtpGreeting, OursIsZmtp31AsAClient) {
  const std::string g = greeting("CURVE");
  // An ASSERT, because the lines below index and cut at fixed offsets that need all 64 bytes.
  ASSERT_EQ(g.size(), 64u);
  EXPECT_EQ(g.substr(0, 12), "\xff"s + std::string(8, '\0') + "\x7f\x03\x01"s);
  EXPECT_EQ(g.substr(12, 20), "CURVE" + std::string(15, '\0'));
  EXPECT_EQ(g[32], '\0');
  EXPECT_EQ(g.substr(33), std::string(31, '\0'));
  const greetingread read = readgreeting(g);
  EXPECT_EQ(read.state, greetingread::whole);
  EXPECT_EQ(read.mechanism, "CURVE");
  EXPECT_FALSE(read.server);
}

TEST(ZmtpGreeting, JudgedAsItsBytesCome) {
  // The bad rows are mostly far shorter than 64 bytes, to show that the verdict does not wait for
  // the rest. HTTP fails on its first byte, the long form of ZMTP 1.0 on byte 9, and ZMTP 2.0 on
  // byte 10, the last one its row keeps.
  const struct {
    const char* what;
    std::string bytes;
    greetingread::kind state;
    const char* mechanism;  // a whole one's
  } cases[] = {
      {"nothing yet", "", greetingread::partial, ""},
      {"the signature's first byte", "\xff"s, greetingread::partial, ""},
      {"63 bytes", peergreeting("NULL").substr(0, 63), greetingread::partial, ""},
      {"a NULL server", peergreeting("NULL"), greetingread::whole, "NULL"},
      {"a CURVE server of ZMTP 3.1", peergreeting("CURVE", 3, 1), greetingread::whole, "CURVE"},
      {"ZMTP 4 is read as 3", peergreeting("NULL", 4, 0), greetingread::whole, "NULL"},
      {"a 20-byte mechanism", peergreeting("ABCDEFGHIJKLMNOPQRST"), greetingread::whole,
       "ABCDEFGHIJKLMNOPQRST"},
      {"HTTP", "HTTP/1.1 400 Bad Request\r\n", greetingread::bad, ""},
      {"ZMTP 1.0: a length byte first", "\x01\x00"s, greetingread::bad, ""},
      {"ZMTP 1.0's long form: its flags byte", "\xff"s + std::string(8, '\0') + "\x00"s,
       greetingread::bad, ""},
      {"ZMTP 2.0", peergreeting("NULL", 1, 0).substr(0, 11), greetingread::bad, ""},
      {"bytes of no protocol", std::string(64, '\x42'), greetingread::bad, ""},
  };
  for (const auto& c : cases) {
    const greetingread g = readgreeting(c.bytes);
    EXPECT_EQ(g.state, c.state) << c.what;
    // Compared for partial and bad rows too: the mechanism stays empty until the greeting is
    // whole.
    EXPECT_EQ(g.mechanism, c.mechanism) << c.what;
    if (c.state == greetingread::bad) {
      EXPECT_FALSE(g.why.empty()) << c.what;
    }
  }
}

TEST(ZmtpFrames, HeadersAreReadAsZmtpWritesThem) {
  // Partial rows pin the length as well: 0 with no byte read, then 2 or 9 as soon as the flags
  // byte is known. In the 65536 row the sixth of the eight size bytes is 1, which is 1 shifted
  // left by 16.
  const struct {
    const char* what;
    std::string bytes;
    frameheader::kind state;
    unsigned char flags;
    std::uint64_t size;
    std::size_t length;
  } cases[] = {
      {"nothing", "", frameheader::partial, 0, 0, 0},
      {"a flags byte alone", "\x00"s, frameheader::partial, 0, 0, 2},
      {"an empty frame", "\x00\x00"s, frameheader::whole, 0, 0, 2},
      {"a short frame with MORE", "\x01\xff"s, frameheader::whole, 1, 255, 2},
      {"a short command", "\x04\x05"s, frameheader::whole, 4, 5, 2},
      {"a long frame", "\x02\x00\x00\x00\x00\x00\x01\x00\x00"s, frameheader::whole, 2,
       65536, 9},
      {"a long frame of 2^62 bytes", "\x03\x40\x00\x00\x00\x00\x00\x00\x00"s,
       frameheader::whole, 3, std::uint64_t(1) << 62, 9},
      {"a long frame's size cut short", "\x02\x00\x00\x00"s, frameheader::partial, 2, 0, 9},
      {"a long size with its top bit", "\x02\x80\x00\x00\x00\x00\x00\x00\x00"s,
       frameheader::bad, 2, 0, 9},
      {"reserved flag bits", "\x08\x00"s, frameheader::bad, 8, 0, 0},
      {"every flag bit", "\xff\x00"s, frameheader::bad, 0xff, 0, 0},
      {"a command with MORE", "\x05\x00"s, frameheader::bad, 5, 0, 0},
  };
  for (const auto& c : cases) {
    const frameheader h = readframeheader(c.bytes);
    EXPECT_EQ(h.state, c.state) << c.what;
    // Only the state of a bad header is pinned. The row with the top bit set lists size 0, though
    // the reader has stored 2^63 by the time it refuses.
    if (c.state == frameheader::bad) continue;
    EXPECT_EQ(h.flags, c.flags) << c.what;
    EXPECT_EQ(h.size, c.size) << c.what;
    EXPECT_EQ(h.length, c.length) << c.what;
  }
}

TEST(ZmtpFrames, WrittenShortUpTo255BytesAndLongBeyond) {
  // 255 and 256 bytes are the two sides of the limit: the first still fits the one-byte size, the
  // second needs the flag and eight bytes.
  const struct {
    unsigned char flags;
    std::string body;
    std::string header;
  } cases[] = {
      {0, "", "\x00\x00"s},
      {framemore, "", "\x01\x00"s},
      {framecommand, std::string(255, 'c'), "\x04\xff"s},
      {0, std::string(256, 'x'), "\x02\x00\x00\x00\x00\x00\x00\x01\x00"s},
      {framemore | framelong, "y", "\x01\x01"s},  // LONG is the size's to say
  };
  for (const auto& c : cases) {
    const std::string f = frame(c.flags, c.body);
    EXPECT_EQ(f, c.header + c.body) << c.body.size();
    // The reader gets header and body together and must take the size from the header alone.
    const frameheader h = readframeheader(f);
    EXPECT_EQ(h.state, frameheader::whole);
    EXPECT_EQ(h.size, c.body.size());
  }
  EXPECT_EQ(requestframes("REQ"), "\x01\x00\x00\x03REQ"s);
}

TEST(ZmtpFrames, TheBoundIsJudgedOnTheHeaderBeforeTheBody) {
  // Builds the header by hand, so that sizes no test could hold in memory can be judged.
  const auto header = [](std::uint64_t size) {
    frameheader h;
    h.state = frameheader::whole;
    h.size = size;
    h.length = size > 255 ? 9 : 2;
    return h;
  };
  // The header counts against the bound: 4991 + 9 is exactly 5000 and fits, 4992 + 9 does not. In
  // the row near the 64-bit limit, adding 9 to the size would wrap round to 3 and seem to fit, so
  // the size has to be compared by itself first. With 101 of 100 taken, the subtraction would wrap
  // in the same way.
  const struct {
    std::uint64_t taken, size, most;
    bool fits;
  } cases[] = {
      {0, 0, 2, true},          {0, 0, 1, false},
      {0, 98, 100, true},       {0, 99, 100, false},
      {90, 8, 100, true},       {91, 8, 100, false},
      {100, 0, 100, false},     {101, 0, 100, false},
      {0, std::uint64_t(1) << 62, 5000, false},
      {10, ~std::uint64_t(0) - 5, 5000, false},  // no sum wraps round
      {0, 4991, 5000, true},    {0, 4992, 5000, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(framefits(c.taken, header(c.size), c.most), c.fits)
        << c.taken << " + " << c.size << " of " << c.most;
  }
}

TEST(ZmtpCommands, NamesDataAndMetadataBothWays) {
  EXPECT_EQ(commandbody("READY", "x"), "\x05READYx"s);
  const struct {
    const char* what;
    std::string body;
    bool read;
    const char* name;
    std::string data;
  } cases[] = {
      {"READY with data", "\x05READYabc"s, true, "READY", "abc"},
      {"a name alone", "\x04PING"s, true, "PING", ""},
      {"empty", "", false, "", ""},
      {"a name of no bytes", "\x00x"s, false, "", ""},
      {"a name longer than the body", "\x09READY"s, false, "", ""},
  };
  for (const auto& c : cases) {
    const std::optional<command> cmd = readcommand(c.body);
    EXPECT_EQ(cmd.has_value(), c.read) << c.what;
    // A refused body has no name or data to look at.
    if (!cmd) continue;
    EXPECT_EQ(cmd->name, c.name) << c.what;
    EXPECT_EQ(cmd->data, c.data) << c.what;
  }
  const metadata ours = reqmetadata();
  EXPECT_EQ(metadatabytes(ours), "\x0bSocket-Type\x00\x00\x00\x03REQ"s);
  EXPECT_EQ(readmetadata(metadatabytes(ours)), ours);
  const metadata two{{"Socket-Type", "ROUTER"}, {"Identity", ""}};
  EXPECT_EQ(readmetadata(metadatabytes(two)), two);
  // No bytes are valid metadata with no properties, which is not the same as nullopt.
  EXPECT_EQ(readmetadata(""), metadata{});
  // In turn: a value one byte shorter than its length says, a name of no bytes, a value length cut
  // after two of its four bytes, and a length of 2^32 - 1 with one byte behind it. The last
  // literal is split because A, b and c are hex digits and would be taken into the escape.
  for (const std::string& bad : {"\x0bSocket-Type\x00\x00\x00\x04REQ"s, "\x00\x00\x00\x00\x00"s,
                                 "\x0bSocket-Type\x00\x00"s, "\x03" "Abc\xff\xff\xff\xffx"s}) {
    EXPECT_FALSE(readmetadata(bad)) << bad;
  }
}

TEST(ZmtpCommands, OnlyARepliersSocketIsTalkedTo) {
  // Case is ignored in the property's name but not in its value, so socket-type with ROUTER passes
  // and rep does not. The Identity row shows that other properties are skipped on the way.
  const struct {
    metadata properties;
    bool replier;
  } cases[] = {
      {{{"Socket-Type", "REP"}}, true},
      {{{"Identity", ""}, {"socket-type", "ROUTER"}}, true},
      {{{"Socket-Type", "DEALER"}}, false},
      {{{"Socket-Type", "REQ"}}, false},
      {{{"Socket-Type", "rep"}}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_EQ(peerisreplier(c.properties, why), c.replier) << metadatabytes(c.properties);
    // why starts empty for each row, so it must be filled exactly when the peer is refused.
    EXPECT_EQ(why.empty(), c.replier);
  }
}

TEST(ZmtpCommands, APingIsAnsweredWithItsContext) {
  // The first two bytes are the TTL and never appear in the PONG. Contexts of 16 and 17 bytes are
  // the two sides of the limit, and a single byte is too short to hold a TTL.
  const struct {
    std::string ping;
    std::optional<std::string> pong;
  } cases[] = {
      {"\x00\x0a"s, "\x04PONG"s},
      {"\x00\x0a" "ctx"s, "\x04PONGctx"s},
      {"\x00\x00"s + std::string(16, 'c'), "\x04PONG"s + std::string(16, 'c')},
      {"\x00\x00"s + std::string(17, 'c'), std::nullopt},
      {"\x00"s, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pongfor(c.ping), c.pong) << c.ping.size();
  EXPECT_EQ(errorreason("\x07go away"s), "go away");
  // The length byte claims 64 bytes where five follow; the reason is cut to those, not refused.
  EXPECT_EQ(errorreason("\x40short"s), "short");
  EXPECT_EQ(errorreason(""), "");
}

}  // namespace
