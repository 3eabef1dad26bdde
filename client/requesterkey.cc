#include "client/requesterkey.h"

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/oaep.h>
#include <cryptopp/osrng.h>
#include <cryptopp/sha.h>

namespace {

// The base64 body of a PEM block and its label ("PRIVATE KEY"), or nothing
// when the text holds no PEM block.
std::optional<std::string> pembody(const std::string& text, std::string& label) {
  const std::string begin = "-----BEGIN ";
  const std::size_t start = text.find(begin);
  if (start == std::string::npos) return std::nullopt;
  const std::size_t labelend = text.find("-----", start + begin.size());
  if (labelend == std::string::npos) return std::nullopt;
  label = text.substr(start + begin.size(), labelend - start - begin.size());
  const std::size_t body = labelend + 5;
  const std::size_t end = text.find("-----END " + label + "-----", body);
  if (end == std::string::npos) return std::nullopt;
  return text.substr(body, end - body);
}

std::string base64decode(const std::string& text) {
  std::string out;
  CryptoPP::StringSource(text, true,
                         new CryptoPP::Base64Decoder(new CryptoPP::StringSink(out)));
  return out;
}

// PKCS#8 PrivateKeyInfo, then PKCS#1 RSAPrivateKey.
std::optional<CryptoPP::InvertibleRSAFunction> decodeder(const std::string& der) {
  for (const bool pkcs8 : {true, false}) {
    try {
      CryptoPP::InvertibleRSAFunction key;
      CryptoPP::StringSource source(der, true);
      if (pkcs8) {
        key.BERDecode(source);
      } else {
        key.BERDecodePrivateKey(source, false, der.size());
      }
      CryptoPP::AutoSeededRandomPool rng;
      if (key.Validate(rng, 1)) return key;
    } catch (const CryptoPP::Exception&) {
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<CryptoPP::InvertibleRSAFunction> readprivatekey(
    const std::string& bytes, sealed_serial_keystatus& status) {
  std::string label;
  const std::optional<std::string> body = pembody(bytes, label);
  std::optional<CryptoPP::InvertibleRSAFunction> key;
  if (!body) {
    key = decodeder(bytes);
    status = key ? SEALED_SERIAL_KEY_OK : SEALED_SERIAL_KEY_NOTRSA;
  } else if (label == "ENCRYPTED PRIVATE KEY" ||
             body->find("ENCRYPTED") != std::string::npos) {
    status = SEALED_SERIAL_KEY_ENCRYPTED;
  } else if (label != "PRIVATE KEY" && label != "RSA PRIVATE KEY") {
    status = SEALED_SERIAL_KEY_OTHERPEM;
  } else {
    key = decodeder(base64decode(*body));
    status = key ? SEALED_SERIAL_KEY_OK : SEALED_SERIAL_KEY_BADPEM;
  }
  return key;
}

const char* keystatustext(sealed_serial_keystatus status) {
  switch (status) {
    case SEALED_SERIAL_KEY_OK:
      return "a usable RSA private key";
    case SEALED_SERIAL_KEY_NOTRSA:
      return "not an RSA private key in PEM or DER (PKCS#8 or PKCS#1)";
    case SEALED_SERIAL_KEY_ENCRYPTED:
      return "encrypted private keys are not supported; "
             "write it unencrypted with: openssl pkey -in KEY -out PLAIN";
    case SEALED_SERIAL_KEY_OTHERPEM:
      return "a PEM block of another kind, not an RSA private key "
             "(\"PRIVATE KEY\" or \"RSA PRIVATE KEY\")";
    case SEALED_SERIAL_KEY_BADPEM:
      return "the PEM block does not hold a usable RSA private key";
    case SEALED_SERIAL_KEY_NOMEMORY:
      return "memory ran out while reading the key";
    case SEALED_SERIAL_KEY_BADARGUMENT:
      return "no place for the key (NULL), or no bytes (NULL) of a size above 0";
  }
  return "not a key status";
}

CryptoPP::InvertibleRSAFunction freshkey(unsigned int bits) {
  CryptoPP::AutoSeededRandomPool rng;
  CryptoPP::InvertibleRSAFunction key;
  key.Initialize(rng, bits);
  return key;
}

std::string publickeyrequest(const CryptoPP::RSAFunction& key) {
  // Built from the two public numbers alone, so that whatever object is
  // passed in, nothing of a private key can reach the request.
  CryptoPP::RSAFunction publickey;
  publickey.Initialize(key.GetModulus(), key.GetPublicExponent());
  std::string der;
  CryptoPP::StringSink sink(der);
  publickey.DEREncode(sink);
  return der;
}

std::string publickeypem(const CryptoPP::RSAFunction& key) {
  std::string body;
  // PEM's lines of 64 characters, as OpenSSL writes them.
  CryptoPP::StringSource(publickeyrequest(key), true,
                         new CryptoPP::Base64Encoder(new CryptoPP::StringSink(body),
                                                     true, 64));
  return "-----BEGIN PUBLIC KEY-----\n" + body + "-----END PUBLIC KEY-----\n";
}

std::string privatekeypem(const CryptoPP::InvertibleRSAFunction& key) {
  std::string der, body;
  CryptoPP::StringSink sink(der);
  key.DEREncode(sink);
  CryptoPP::StringSource(der, true,
                         new CryptoPP::Base64Encoder(new CryptoPP::StringSink(body),
                                                     true, 64));
  return "-----BEGIN PRIVATE KEY-----\n" + body + "-----END PRIVATE KEY-----\n";
}

std::optional<std::string> openreply(const CryptoPP::InvertibleRSAFunction& key,
                                     const std::string& reply) {
  try {
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::RSAES<CryptoPP::OAEP<CryptoPP::SHA1>>::Decryptor decryptor(key);
    if (reply.size() != decryptor.FixedCiphertextLength()) return std::nullopt;
    std::string plaintext;
    CryptoPP::StringSource(
        reply, true,
        new CryptoPP::PK_DecryptorFilter(rng, decryptor,
                                         new CryptoPP::StringSink(plaintext)));
    return plaintext;
  } catch (const CryptoPP::Exception&) {
    return std::nullopt;
  }
}
