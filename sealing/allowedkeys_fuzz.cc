// libFuzzer target: an allowed requester's key file, as the service reads
// it.  Whatever the bytes, reading ends without a crash, and a key taken
// from them reads back the same from its own PEM.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>

#include "sealing/allowedkeys.h"

namespace {

std::string pemof(const CryptoPP::RSAFunction& key) {
  std::string der, body;
  CryptoPP::StringSink sink(der);
  key.DEREncode(sink);
  CryptoPP::StringSource(der, true,
                         new CryptoPP::Base64Encoder(new CryptoPP::StringSink(body), true, 64));
  return "-----BEGIN PUBLIC KEY-----\n" + body + "-----END PUBLIC KEY-----\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const result<CryptoPP::RSAFunction> key = pempublickey(text);
  if (!key) {
    if (key.why.empty()) abort();
    return 0;
  }
  if (!key.why.empty()) abort();
  const std::string fingerprint = keyfingerprint(*key);
  if (fingerprint.size() != 7 + 43 || fingerprint.compare(0, 7, "SHA256:") != 0) abort();
  try {
    const auto again = pempublickey(pemof(*key));
    if (!again || keyidentity(*again) != keyidentity(*key)) abort();
  } catch (const CryptoPP::Exception&) {
    // A key that decodes but cannot be encoded again (an exponent or
    // modulus Crypto++ refuses to write) is not the reader's fault.
  }
  return 0;
}
