// The requester's RSA keys with Crypto++: read from the bytes people keep
// them in, made fresh, written as PEM, turned into the request, and used
// to open a reply.  Pure: nothing here touches a socket or a file.
#pragma once

#include <optional>
#include <string>

#include <cryptopp/rsa.h>

#include "client/include/sealed-serial/sealed_serial.h"

// Reads an RSA private key as people have them: PEM or DER, PKCS#8
// ("PRIVATE KEY") or PKCS#1 ("RSA PRIVATE KEY").  Nothing, with `status`
// saying why, for anything else, encrypted PEM included.
std::optional<CryptoPP::InvertibleRSAFunction> readprivatekey(
    const std::string& bytes, sealed_serial_keystatus& status);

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
