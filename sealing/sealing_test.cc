#include "sealing/sealing.h"

#include <fstream>
#include <string>
#include <vector>

#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/osrng.h>
#include <gtest/gtest.h>

#include "client/requesterkey.h"

namespace {

using CryptoPP::Integer;

// --- DER building blocks for hand-made requests ---------------------------

std::string tlv(unsigned char tag, const std::string& content) {
  std::string out(1, static_cast<char>(tag));
  const std::size_t size = content.size();
  // DER's short form: a length below 128 is one byte by itself.
  if (size < 0x80) {
    out += static_cast<char>(size);
  } else {
    std::string length;
    // The long form puts the length's bytes, highest first, after a byte that counts them. For 300
    // bytes, 0x012c, the loop inserts 2c and then 01 before it, and the header reads 82 01 2c
    // after the tag.
    for (std::size_t s = size; s > 0; s >>= 8) {
      length.insert(length.begin(), static_cast<char>(s & 0xff));
    }
    out += static_cast<char>(0x80 | length.size());
    out += length;
  }
  return out + content;
}

std::string derinteger(const Integer& value) {
  std::string out;
  CryptoPP::StringSink sink(out);
  value.DEREncode(sink);
  return out;
}

const std::string rsaoid = tlv(0x06, "\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01");
// The length is given because the second byte is zero, at which a plain C string would end.
const std::string nullparams = std::string("\x05\x00", 2);

// A SubjectPublicKeyInfo around an RSAPublicKey whose INTEGERs are given
// already encoded, so that values the encoder would never write can be sent.
std::string spki(const std::string& modulus, const std::string& exponent,
                 const std::string& params = nullparams) {
  const std::string rsakey = tlv(0x30, modulus + exponent);
  // The zero byte that opens the bit string is its count of unused bits; the encoded key follows
  // it as whole bytes.
  return tlv(0x30, tlv(0x30, rsaoid + params) +
                       tlv(0x03, std::string(1, '\0') + rsakey));
}

std::string spki(const Integer& n, const Integer& e) {
  return spki(derinteger(n), derinteger(e));
}

std::string fromhex(const std::string& hex) {
  std::string out;
  CryptoPP::StringSource(hex, true,
                         new CryptoPP::HexDecoder(new CryptoPP::StringSink(out)));
  return out;
}

// --- Keys and a fixed serial to seal ---------------------------------------

CryptoPP::InvertibleRSAFunction privatekey(unsigned int bits) {
  CryptoPP::AutoSeededRandomPool rng;
  CryptoPP::InvertibleRSAFunction key;
  key.Initialize(rng, bits);
  return key;
}

// The plaintext of a reply, or a text no serial holds when it does not open.
std::string decrypt(const CryptoPP::InvertibleRSAFunction& key,
                    const std::string& ciphertext) {
  return openreply(key, ciphertext).value_or("<does not decrypt>");
}

int lookups = 0;
std::string stickserial = "AB 12 CD 34\n";
std::string fixedserial() {
  ++lookups;
  return stickserial;
}

// The reply to a request as the service makes it: the requester's key
// from the request, then the serial sealed under it.
std::string seal(const std::string& request) {
  CryptoPP::RSAFunction key = requesterkey(request);
  return sealfor(key, fixedserial);
}

// --- Space removal ----------------------------------------------------------

TEST(RemoveSpaces, DropsOnlyTheSpaceByte) {
  using namespace std::string_literals;
  // The case with a zero byte inside needs the s suffix on both texts, or they would be cut at
  // that byte and the test would pass without trying it.
  const struct {
    std::string serial;
    std::string plaintext;
  } cases[] = {
      {" 0A1 B2C 3D4\n", "0A1B2C3D4\n"},  // 13 bytes, three spaces: 10 left
      {"  lead and trail  ", "leadandtrail"},
      {"tab\tstays\r\n", "tab\tstays\r\n"},
      {"\x80 \xff\x00 z"s, "\x80\xff\x00z"s},
      {"     ", ""},
      {"", ""},
      {"error", "error"},
  };
  for (const auto& c : cases) {
    std::string text = c.serial;
    removespaces(text);
    EXPECT_EQ(text, c.plaintext);
  }
}

// --- Key value checks --------------------------------------------------------

Integer power2(unsigned int bits) { return Integer::Power2(bits); }

TEST(KeyUsable, AcceptsOrdinaryKeysAndRefusesUnusableOrCostlyOnes) {
  // The moduli need not be products of two primes, since keyusable looks only at size, sign,
  // parity and order. power2(b - 1) + 1 is the smallest odd number of b bits, which puts a case
  // exactly on either side of a limit: power2(16383) + 1 has 16384 bits and passes, power2(16384)
  // + 1 has one more and fails.
  const Integer f4 = 65537;
  const struct {
    const char* what;
    Integer n, e;
    bool usable;
  } cases[] = {
      {"small odd key", 187, 3, true},
      {"2048-bit, e=65537", power2(2047) + 1, f4, true},
      {"n = 1", 1, 3, false},
      {"n negative", Integer(-187), 3, false},
      {"n even", 188, 3, false},
      {"e = 1", 187, 1, false},
      {"e even", 187, 4, false},
      {"e = n", 187, 187, false},
      {"e > n", 187, 189, false},
      {"16384 bits", power2(16383) + 1, f4, true},
      {"16385 bits", power2(16384) + 1, f4, false},
      {"3072 bits, 3072-bit e", power2(3071) + 3, power2(3071) + 1, true},
      {"3073 bits, 64-bit e", power2(3072) + 1, power2(63) + 1, true},
      {"3073 bits, 65-bit e", power2(3072) + 1, power2(64) + 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keyusable(c.n, c.e), c.usable) << c.what;
  }
}

TEST(FitsUnder, AllowsAtMostKMinus42Bytes) {
  // The modulus length is rounded up to whole bytes: 329 bits take 42 bytes and leave room for 0,
  // while 328 bits take 41, less than the padding itself. That case and the 8-bit one would wrap
  // to a huge allowance if the subtraction were made unguarded.
  const struct {
    unsigned int modulusbits;
    std::size_t length;
    bool fits;
  } cases[] = {
      {2048, 214, true},  {2048, 215, false}, {1024, 86, true},
      {1024, 87, false},  {512, 22, true},    {512, 23, false},
      {336, 0, true},     {336, 1, false},    {329, 0, true},
      {328, 0, false},    {8, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fitsunder(c.length, power2(c.modulusbits - 1) + 1), c.fits)
        << c.modulusbits << " bits, " << c.length << " bytes";
  }
}

// --- Encryption ----------------------------------------------------------------

TEST(RsaEncrypt, SealsUpToTheLimitAndLeavesOutputAloneOnFailure) {
  const auto key = privatekey(512);  // k = 64: at most 22 bytes
  CryptoPP::RSAFunction pub(key);
  std::string output = "kept";
  // The output starts with text in it, which shows that the ciphertext is appended: 4 bytes kept,
  // then one block of 64.
  EXPECT_TRUE(rsa_encrypt(std::string(22, 'x'), pub, output));
  ASSERT_EQ(output.size(), 4u + 64u);
  EXPECT_EQ(output.substr(0, 4), "kept");
  EXPECT_EQ(decrypt(key, output.substr(4)), std::string(22, 'x'));

  output = "kept";
  EXPECT_FALSE(rsa_encrypt(std::string(23, 'x'), pub, output));
  EXPECT_EQ(output, "kept");
}

TEST(RsaEncrypt, ModulusOf42BytesSealsOnlyTheEmptyMessage) {
  // 336 bits are 42 bytes, all of them taken by the padding, so the room left is 42 - 42 = 0.
  const auto key = privatekey(336);
  CryptoPP::RSAFunction pub(key);
  std::string output;
  EXPECT_FALSE(rsa_encrypt("x", pub, output));
  EXPECT_TRUE(output.empty());
  EXPECT_TRUE(rsa_encrypt("", pub, output));
  ASSERT_EQ(output.size(), 42u);
  EXPECT_EQ(decrypt(key, output), "");
}

TEST(RsaEncrypt, ModulusBelow42BytesSealsNothing) {
  // 41 and 32 bytes: even the empty message has to be refused here.
  for (unsigned int bits : {328u, 256u}) {
    const auto key = privatekey(bits);
    CryptoPP::RSAFunction pub(key);
    std::string output;
    EXPECT_FALSE(rsa_encrypt("", pub, output)) << bits;
    EXPECT_TRUE(output.empty());
  }
}

// --- Whole requests -------------------------------------------------------------

class Request : public ::testing::Test {
 protected:
  // Tests change both globals, so each starts from the same serial and a count of zero whatever
  // ran before it.
  void SetUp() override {
    lookups = 0;
    stickserial = "AB 12 CD 34\n";
  }
};

TEST_F(Request, SealsTheSerialWithoutSpacesUnderTheRequesterKey) {
  for (unsigned int bits : {1024u, 2048u}) {
    const auto key = privatekey(bits);
    const std::string reply = seal(publickeyrequest(key));
    ASSERT_EQ(reply.size(), bits / 8);
    EXPECT_EQ(decrypt(key, reply), "AB12CD34\n");
  }
}

TEST_F(Request, TwoRepliesToOneKeyDiffer) {
  const auto key = privatekey(1024);
  const std::string first = seal(publickeyrequest(key));
  const std::string second = seal(publickeyrequest(key));
  // OAEP mixes a fresh random seed into each encryption, so equal serials under one key still give
  // different ciphertexts.
  EXPECT_NE(first, second);
  EXPECT_EQ(decrypt(key, first), decrypt(key, second));
}

TEST_F(Request, ParametersAbsentOrNullAndTrailingBytesAreAccepted) {
  const auto key = privatekey(1024);
  const std::string n = derinteger(key.GetModulus());
  const std::string e = derinteger(key.GetPublicExponent());
  const std::string requests[] = {
      spki(n, e),
      spki(n, e, ""),
      spki(n, e) + "trailing bytes",
  };
  // The trailing bytes pass because requesterkey decodes one structure from the front of the
  // request and does not look at what is left.
  for (const std::string& request : requests) {
    EXPECT_EQ(decrypt(key, seal(request)), "AB12CD34\n");
  }
}

// The lookup comes first because sealfor fetches the serial before rsa_encrypt checks the key's
// values; these requests are well-formed DER, so the decoder lets them through.
TEST_F(Request, RefusedValuesGiveTheEmptyReplyAfterTheLookup) {
  const auto key = privatekey(1024);
  const Integer n = key.GetModulus();
  std::string negative = derinteger(n);
  negative.erase(3, 1);  // 02 81 81 00 ab.. -> 02 81 81 ab..: top bit set
  // Without its leading zero the number is 128 bytes long, not 129, so the length byte goes from
  // 0x81 to 0x80 to match. With the top bit now set, DER reads the same digits as a negative
  // number.
  negative[2] = static_cast<char>(0x80);
  const struct {
    const char* what;
    std::string request;
  } cases[] = {
      {"even modulus", spki(n + 1, 65537)},
      {"exponent 1", spki(n, 1)},
      {"even exponent", spki(n, 65536)},
      {"exponent = modulus", spki(n, n)},
      {"negative modulus", spki(negative, derinteger(65537))},
      {"16385-bit modulus", spki(power2(16384) + 1, 65537)},
  };
  for (const auto& c : cases) {
    lookups = 0;
    EXPECT_EQ(seal(c.request), "") << c.what;
    EXPECT_EQ(lookups, 1) << c.what;
  }
}

TEST_F(Request, SerialTooLongForTheKeyGivesTheEmptyReply) {
  const auto key = privatekey(2048);
  // 2048 bits are 256 bytes, and 256 - 42 = 214 is the longest serial that fits.
  stickserial = std::string(214, 'x');
  EXPECT_EQ(decrypt(key, seal(publickeyrequest(key))), stickserial);
  // The limit applies after the spaces are gone: 218 bytes shrink to 215, still one too many.
  stickserial = std::string(215, 'x') + "   ";
  EXPECT_EQ(seal(publickeyrequest(key)), "");
}

TEST_F(Request, MalformedRequestsAreRefusedBeforeAnyLookup) {
  const auto key = privatekey(1024);
  const std::string good = publickeyrequest(key);
  const std::string n = derinteger(key.GetModulus());
  const std::string e = derinteger(key.GetPublicExponent());
  std::string badbitstring = good;
  badbitstring[good.find(std::string("\x03\x81\x8d\x00", 4)) + 3] = 1;
  const struct {
    const char* what;
    std::string request;
  } cases[] = {
      {"empty", ""},
      {"cut short", good.substr(0, good.size() - 1)},
      {"not BER", "hello, world"},
      {"other algorithm (ecPublicKey)",
       tlv(0x30, tlv(0x30, tlv(0x06, "\x2a\x86\x48\xce\x3d\x02\x01") +
                               nullparams) +
                     tlv(0x03, std::string(1, '\0') + tlv(0x30, n + e)))},
      {"parameters other than NULL", spki(n, e, tlv(0x04, "x"))},
      {"bit string with unused bits", badbitstring},
      {"bytes left inside the key", spki(n, e + derinteger(3))},
  };
  for (const auto& c : cases) {
    lookups = 0;
    // sealrequest decodes the key before it hands over to sealfor, so the exception leaves it with
    // the device never asked.
    EXPECT_THROW(seal(c.request), CryptoPP::Exception) << c.what;
    EXPECT_EQ(lookups, 0) << c.what;
  }
}

// Wycheproof's modified encodings of one 1024-bit key: each is refused by
// the decoder before any lookup, or read as a key and answered with either
// the empty reply or a ciphertext as long as that key's modulus.
TEST_F(Request, WycheproofModifiedKeysAreRefusedOrSealedSafely) {
  std::ifstream file(std::string(TESTDATA_DIR) + "/rsa-spki-modified.txt");
  ASSERT_TRUE(file);
  std::string line, original;
  int refused = 0, empty = 0, sealed = 0;
  while (std::getline(file, line)) {
    const std::string marker = "# original (unmodified): ";
    // Taken before the skip below, since the marker line itself begins with '#'. It holds the
    // unmodified key in hex, which is sealed at the end as a control.
    if (line.rfind(marker, 0) == 0) original = fromhex(line.substr(marker.size()));
    if (!line.empty() && line[0] == '#') continue;  // an empty line is a case
    std::string request = fromhex(line);
    lookups = 0;
    try {
      const std::string reply = seal(request);
      EXPECT_EQ(lookups, 1);
      CryptoPP::RSAFunction key;
      // The request is decoded a second time only to learn the modulus that a ciphertext must
      // match in length. It decoded once inside seal, so a throw here would reach the handler with
      // the count at 1 and fail the test.
      CryptoPP::StringSource source(request, true);
      key.BERDecode(source);
      if (reply.empty()) {
        ++empty;
      } else {
        EXPECT_EQ(reply.size(), key.GetModulus().ByteCount()) << line;
        ++sealed;
      }
    } catch (const CryptoPP::Exception&) {
      EXPECT_EQ(lookups, 0) << line;
      ++refused;
    }
  }
  // Every case must land in one of the three outcomes, and a shortened data file cannot pass
  // unnoticed.
  EXPECT_EQ(refused + empty + sealed, 231);
  EXPECT_GT(refused, 0);
  ASSERT_FALSE(original.empty());
  // 1024 bits make a block of 128 bytes; this shows that the refusals above come from the
  // modifications and not from the key.
  EXPECT_EQ(seal(original).size(), 128u);
  std::cout << "wycheproof: " << refused << " refused, " << empty
            << " empty replies, " << sealed << " sealed\n";
}

}  // namespace
