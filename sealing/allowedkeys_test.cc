#include "sealing/allowedkeys.h"

#include <algorithm>
#include <string>

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <gtest/gtest.h>

#include "client/requesterkey.h"

namespace {

// A 1024-bit key; its fingerprint as `ssh-keygen -l` shows it after
// `ssh-keygen -i -m PKCS8` (OpenSSH 9.2).
constexpr char fixedbody[] =
    "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQCqok9XZJESSNHK+0VgEQiuxMon\n"
    "j1GGU4pFVCtX3eI9G573zbFbxHdxBWcjEuNcp8zbpthEBUvRCav10FtT2WfrAyIp\n"
    "Bxnec3K0finELrj03e34Wy3qDkc02IMVK7/R9vrpZ3ZXTnD/QjPLpe49AzJVd4k6\n"
    "6DQiqWL4vdP2TUFn+QIDAQAB\n";
constexpr char fixedfingerprint[] = "SHA256:1cUnum0rvsFU0WyF/v2in3hbe1uq2Fhv0It7/9getzE";

const std::string begin = "-----BEGIN PUBLIC KEY-----\n";
const std::string end = "-----END PUBLIC KEY-----\n";
const std::string fixedpem = begin + fixedbody + end;

// An EC (P-256) public key: a SubjectPublicKeyInfo, but not RSA's.
constexpr char ecpem[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE2dHzTsWM9fCjwyx+WcAadMryi3JN\n"
    "ffaWUqPnQlpQSuZQlxj9+4iBCK9LN57y8UFLfobt7gBf7TzTHaVCs1lh0g==\n"
    "-----END PUBLIC KEY-----\n";
// PKCS#1 RSAPublicKey, as `openssl rsa -RSAPublicKey_out` writes it.
constexpr char pkcs1pem[] =
    "-----BEGIN RSA PUBLIC KEY-----\n"
    "MEgCQQDB43ZvePILSlGDyJ5pEPuJ3ghY86QpdywL3r+wSCmhwC/alUtDuWq86CBz\n"
    "kmpjq9y8pOyB38g+j4l7hh6ebzfPAgMBAAE=\n"
    "-----END RSA PUBLIC KEY-----\n";

std::string base64(const std::string& bytes) {
  std::string out;
  CryptoPP::StringSource(bytes, true,
                         new CryptoPP::Base64Encoder(new CryptoPP::StringSink(out)));
  return out;
}

std::string unbase64(const std::string& text) {
  std::string out;
  CryptoPP::StringSource(text, true,
                         new CryptoPP::Base64Decoder(new CryptoPP::StringSink(out)));
  return out;
}

CryptoPP::RSAFunction fixedkey() {
  const result<CryptoPP::RSAFunction> key = pempublickey(fixedpem);
  EXPECT_TRUE(key) << key.why;
  return key.value.value_or(CryptoPP::RSAFunction());
}

TEST(AllowedKeys, PemFilesAcceptedOnlyWhenExactlyOneRsaPublicKey) {
  const std::string der = unbase64(fixedbody);
  std::string oneline = fixedbody;
  oneline.erase(std::remove(oneline.begin(), oneline.end(), '\n'), oneline.end());
  const struct {
    const char* what;
    std::string text;
    bool accepted;
  } cases[] = {
      {"as openssl writes it", fixedpem, true},
      {"CRLF line ends", begin.substr(0, begin.size() - 1) + "\r\n" + fixedbody + end, true},
      {"white space around, no last newline", "\n  " + begin + fixedbody + end + "\n\n", true},
      {"the base64 on one line", begin + oneline + "\n" + end,
       true},
      {"empty", "", false},
      {"two keys", fixedpem + fixedpem, false},
      {"text before the block", "allowed: alice\n" + fixedpem, false},
      {"text after the block", fixedpem + "alice\n", false},
      {"a private key", "-----BEGIN PRIVATE KEY-----\n" + std::string(fixedbody) +
                            "-----END PRIVATE KEY-----\n", false},
      {"PKCS#1 RSAPublicKey", pkcs1pem, false},
      {"an EC key", ecpem, false},
      {"a character outside base64", begin + "MIGf*" + (fixedbody + 5) + end, false},
      {"base64 cut short", begin + std::string(fixedbody, 40) + "\n" + end, false},
      {"bytes after the key", begin + base64(der + std::string(3, '\0')) + end, false},
      {"the key cut short", begin + base64(der.substr(0, der.size() - 3)) + end, false},
      {"no end line", begin + fixedbody, false},
  };
  for (const auto& c : cases) {
    const result<CryptoPP::RSAFunction> key = pempublickey(c.text);
    EXPECT_EQ(key.value.has_value(), c.accepted) << c.what;
    EXPECT_EQ(key.why.empty(), c.accepted) << c.what << ": " << key.why;
  }
}

TEST(AllowedKeys, FingerprintIsTheOneSshKeygenShows) {
  EXPECT_EQ(keyfingerprint(fixedkey()), fixedfingerprint);
}

TEST(AllowedKeys, IdentityIsTheModulusAndExponentWhateverTheEncoding) {
  const CryptoPP::RSAFunction key = fixedkey();
  // The same modulus and exponent as a requester sends them, through the
  // command's own encoder.
  CryptoPP::RSAFunction again;
  again.Initialize(key.GetModulus(), key.GetPublicExponent());
  EXPECT_EQ(keyidentity(again), keyidentity(key));
  const auto reread = pempublickey(publickeypem(again));
  ASSERT_TRUE(reread) << reread.why;
  EXPECT_EQ(keyidentity(*reread), keyidentity(key));

  CryptoPP::RSAFunction otherexponent;
  otherexponent.Initialize(key.GetModulus(), CryptoPP::Integer(3));
  EXPECT_NE(keyidentity(otherexponent), keyidentity(key));
  CryptoPP::RSAFunction othermodulus;
  othermodulus.Initialize(key.GetModulus() + 2, key.GetPublicExponent());
  EXPECT_NE(keyidentity(othermodulus), keyidentity(key));
  // A modulus byte may not pass for an exponent byte.
  CryptoPP::RSAFunction a, b;
  a.Initialize(CryptoPP::Integer(0x1234), CryptoPP::Integer(0x56));
  b.Initialize(CryptoPP::Integer(0x12), CryptoPP::Integer(0x3456));
  EXPECT_NE(keyidentity(a), keyidentity(b));
}

TEST(AllowedKeys, PemOfTheCommandIsWhatOpensslWrites) {
  EXPECT_EQ(publickeypem(fixedkey()), fixedpem);
}

}  // namespace
