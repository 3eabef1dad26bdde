#include "sealing/curvekey.h"

#include <string>

#include <gtest/gtest.h>

namespace {

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The test key pairs of zmq_curve(7), in Z85 and in hexadecimal.
struct knownkey {
  const char* z85;
  const char* hex;
};
const knownkey knownkeys[] = {
    {"Yne@$w-vo<fVvi]a<NY6T1ed:M$fCG*[IaLV{hID",
     "BB88471D65E2659B30C55A5321CEBB5AAB2B70A398645C26DCA2B2FCB43FC518"},
    {"D:)Q[IlAW!ahhC2ac:9*A}h:p?([4%wOTJ%JR%cs",
     "7BB864B489AFA3671FBE69101F94B38972F24816DFB01B51656B3FEC8DFD0888"},
    {"rq:rM>}U?@Lns47E1%kR.o@n%FcmmsL/@{H8]yf7",
     "54FCBA24E93249969316FB617C872BB0C1D1FF14800427C594CBFACF1BC2D652"},
    {"JTKVSB%%)wK0E.X)V>+}o?pNmC{O&4W4b!Ni{Lh6",
     "8E0BDD697628B91D8F245587EE95C5B04D48963F79259877B49CD9063AEAD3B7"},
};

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
    std::string why;
    const std::optional<std::string> key = curvekeyline(contents, why);
    ASSERT_TRUE(key) << why;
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
    std::string why;
    EXPECT_FALSE(curvekeyline(c.contents, why)) << c.contents;
    EXPECT_NE(why.find(c.because), std::string::npos) << why;
  }
}

}  // namespace
