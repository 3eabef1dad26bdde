// A test fixture: requesters' RSA keys, as a request carries them (DER) and
// as an operator keeps them in the allowed folder (PEM).
#pragma once

#include <string>

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>

struct requesterkeyfiles {
  std::string der;  // the request's bytes
  std::string pem;  // the allowed folder's file
};

// A fresh 1024-bit requester key.
inline requesterkeyfiles newrequesterkey() {
  CryptoPP::AutoSeededRandomPool rng;
  CryptoPP::InvertibleRSAFunction key;
  key.Initialize(rng, 1024);
  requesterkeyfiles files;
  CryptoPP::StringSink sink(files.der);
  CryptoPP::RSAFunction(key).DEREncode(sink);
  std::string body;
  CryptoPP::StringSource(files.der, true,
                         new CryptoPP::Base64Encoder(new CryptoPP::StringSink(body), true, 64));
  files.pem = "-----BEGIN PUBLIC KEY-----\n" + body + "-----END PUBLIC KEY-----\n";
  return files;
}
