#include "client/exchange.h"
#include "client/requesterkey.h"

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <gtest/gtest.h>

namespace {

std::string fromhex(const std::string& hex) {
  std::string out;
  CryptoPP::StringSource(hex, true,
                         new CryptoPP::HexDecoder(new CryptoPP::StringSink(out)));
  return out;
}

// The string value of `"name": "value"` on one line of pretty-printed JSON.
bool field(const std::string& line, const std::string& name, std::string& value) {
  const std::string key = "\"" + name + "\": \"";
  const std::size_t at = line.find(key);
  if (at == std::string::npos) return false;
  const std::size_t start = at + key.size();
  value = line.substr(start, line.rfind('"') - start);
  return true;
}

// Wycheproof's RSAES-OAEP SHA-1 vectors, read line by line.
struct oaepvectors {
  std::string pkcs8hex, pem;
  std::vector<std::map<std::string, std::string>> tests;
};

oaepvectors readvectors() {
  std::ifstream file(std::string(TESTDATA_DIR) +
                     "/rsa_oaep_2048_sha1_mgf1sha1_test.json");
  oaepvectors vectors;
  std::map<std::string, std::string> test;
  std::string line, value;
  while (std::getline(file, line)) {
    if (field(line, "privateKeyPkcs8", value)) vectors.pkcs8hex = value;
    if (field(line, "privateKeyPem", value)) vectors.pem = value;
    for (const char* name : {"msg", "ct", "label", "comment"}) {
      if (field(line, name, value)) test[name] = value;
    }
    if (field(line, "result", value)) {
      test["result"] = value;
      vectors.tests.push_back(test);
      test.clear();
    }
  }
  return vectors;
}

std::string unescapenewlines(std::string pem) {
  for (std::size_t at; (at = pem.find("\\n")) != std::string::npos;) {
    pem.replace(at, 2, "\n");
  }
  return pem;
}

TEST(OpenReply, WycheproofVectorsOpenOnlyWhenValidWithTheEmptyLabel) {
  const oaepvectors vectors = readvectors();
  ASSERT_EQ(vectors.tests.size(), 36u);
  sealed_serial_keystatus status;
  const auto key = readprivatekey(fromhex(vectors.pkcs8hex), status);
  ASSERT_TRUE(key) << keystatustext(status);
  for (const auto& test : vectors.tests) {
    const auto plaintext = openreply(*key, fromhex(test.at("ct")));
    const bool opens =
        test.at("result") == "valid" && test.at("label").empty();
    ASSERT_EQ(plaintext.has_value(), opens) << test.at("comment");
    if (opens) {
      EXPECT_EQ(*plaintext, fromhex(test.at("msg")));
    }
  }
}

TEST(ReadPrivateKey, ReadsPemAndDerAndRefusesTheRest) {
  const oaepvectors vectors = readvectors();
  const std::string der = fromhex(vectors.pkcs8hex);
  const std::string pem = unescapenewlines(vectors.pem);
  sealed_serial_keystatus status;
  const auto fromder = readprivatekey(der, status);
  EXPECT_EQ(status, SEALED_SERIAL_KEY_OK);
  const auto frompem = readprivatekey(pem, status);
  EXPECT_EQ(status, SEALED_SERIAL_KEY_OK);
  ASSERT_TRUE(fromder && frompem);
  EXPECT_EQ(fromder->GetModulus(), frompem->GetModulus());

  const struct {
    const char* what;
    std::string bytes;
    sealed_serial_keystatus status;
  } refused[] = {
      {"empty", "", SEALED_SERIAL_KEY_NOTRSA},
      {"public key",
       "-----BEGIN PUBLIC KEY-----\nMAA=\n-----END PUBLIC KEY-----\n",
       SEALED_SERIAL_KEY_OTHERPEM},
      {"encrypted PKCS#8",
       "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMAA=\n"
       "-----END ENCRYPTED PRIVATE KEY-----\n",
       SEALED_SERIAL_KEY_ENCRYPTED},
      {"encrypted PKCS#1",
       "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n"
       "DEK-Info: AES-128-CBC,00\n\nMAA=\n-----END RSA PRIVATE KEY-----\n",
       SEALED_SERIAL_KEY_ENCRYPTED},
      {"private key with a body that is no key",
       "-----BEGIN PRIVATE KEY-----\nMAA=\n-----END PRIVATE KEY-----\n",
       SEALED_SERIAL_KEY_BADPEM},
      {"damaged DER", der.substr(0, der.size() / 2), SEALED_SERIAL_KEY_NOTRSA},
  };
  for (const auto& c : refused) {
    status = SEALED_SERIAL_KEY_OK;
    EXPECT_FALSE(readprivatekey(c.bytes, status)) << c.what;
    EXPECT_EQ(status, c.status) << c.what << ": " << keystatustext(status);
  }
}

}  // namespace
