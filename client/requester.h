// The requester's side of the exchange with Crypto++ keys: the one
// implementation that libsealedserial's C interface (sealed_serial.h) wraps.
// Pinning the service: with its CURVE public key (the 40 Z85 characters of
// its /etc/sealed-serial/service.key.pub), the query goes over CURVE to
// port 7903, and only a service holding the matching secret key is heard.
// Expected outcomes are values; only running out of memory throws.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <cryptopp/rsa.h>

#include "client/include/sealed-serial/sealed_serial.h"

// What one exchange found: its outcome and the serial, or a text saying
// why there is none.
struct queryanswer {
  sealed_serial_outcome outcome;
  std::string text;
};

// Reads an RSA private key as people have them: PEM or DER, PKCS#8
// ("PRIVATE KEY") or PKCS#1 ("RSA PRIVATE KEY").  Nothing, with `status`
// saying why, for anything else, encrypted PEM included.
std::optional<CryptoPP::InvertibleRSAFunction> readprivatekey(
    const std::string& bytes, sealed_serial_keystatus& status);

// The same, with `why` set to the status's text.
std::optional<CryptoPP::InvertibleRSAFunction> readprivatekey(
    const std::string& bytes, std::string& why);

// Why a key's bytes are no key, in one sentence.
const char* keystatustext(sealed_serial_keystatus status);

// A fresh key of `bits` bits.
CryptoPP::InvertibleRSAFunction freshkey(unsigned int bits = 2048);

// The key as unencrypted PKCS#8 PEM ("-----BEGIN PRIVATE KEY-----").
std::string privatekeypem(const CryptoPP::InvertibleRSAFunction& key);

// The DER SubjectPublicKeyInfo of a key's public half: the request.
std::string publickeyrequest(const CryptoPP::RSAFunction& key);

// The same as PEM ("-----BEGIN PUBLIC KEY-----"), as `openssl pkey -pubout`
// writes it: what an operator puts in the service's allowed requesters.
std::string publickeypem(const CryptoPP::RSAFunction& key);

// The plaintext of a reply (RSAES-OAEP, SHA-1, MGF1-SHA-1, empty label);
// nothing when it does not decrypt.
std::optional<std::string> openreply(const CryptoPP::InvertibleRSAFunction& key,
                                     const std::string& reply);

// One exchange with the service at `endpoint` (e.g. "tcp://127.0.0.1:7902"),
// asking with `key`.  The request carries the key's modulus and public
// exponent only.  When the connection that carried the request closes
// before the reply (a service stopping for a restart), the request is asked
// again at once on a fresh socket, three asks at most within the time-out.
// A reply frame far longer than the key's modulus is not taken in (its
// connection is dropped and counts as such a loss, so the query ends as
// noanswer after the third ask or at the time-out).
//
// `servicekey` pins the service: its CURVE public key, as its 32 bytes or
// its 40 Z85 characters.  The query then goes over CURVE with that server
// key and a client key pair made for it alone, and ends as unproven, before
// the time-out, once the handshake shows the service does not hold the
// matching secret key: at once when the peer answers outside CURVE's
// protocol or refuses, or at the second failed handshake in a row (libzmq
// reconnects by itself), so that one lost connection is not taken for an
// impostor.
queryanswer askservice(const std::string& endpoint,
                       const CryptoPP::InvertibleRSAFunction& key,
                       std::chrono::milliseconds timeout,
                       const std::optional<std::string>& servicekey = std::nullopt);
