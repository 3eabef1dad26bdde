// Requester keys as an operator names them: the PEM files of allowed
// requesters, what makes two keys the same requester, and the fingerprint
// by which a key is shown.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <cryptopp/rsa.h>

#include "common/result.h"

// The same requester whatever the DER encoding of its key: the modulus and
// the public exponent, each as unsigned big-endian bytes, the modulus
// length-prefixed so that no two keys give the same string.
std::string keyidentity(const CryptoPP::RSAFunction& key);

// The key of a PEM file's text: exactly one "-----BEGIN PUBLIC KEY-----"
// block holding an X.509 SubjectPublicKeyInfo of an RSA key, as `openssl
// pkey -pubout` writes it, with nothing but white space around it and
// nothing after the key inside it.  Why not, for anything else.
result<CryptoPP::RSAFunction> pempublickey(std::string_view text);

// The key's fingerprint as `ssh-keygen -l` shows it: "SHA256:" and the
// unpadded base64 of the SHA-256 of the key's OpenSSH public key blob.
std::string keyfingerprint(const CryptoPP::RSAFunction& key);
