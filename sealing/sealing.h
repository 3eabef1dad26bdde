// Sealing a serial text under a requester's RSA public key (RSAES-OAEP with
// SHA-1, MGF1-SHA-1 and an empty label), so that only the holder of the
// matching private key can read it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <cryptopp/integer.h>
#include <cryptopp/rsa.h>

// Drops every space byte (0x20) in place; every other byte keeps its order.
void removespaces(std::string& text);

// True when a key with modulus n and public exponent e may be used: n > 1 and
// odd, e > 1 and odd, e < n, n of at most 16384 bits, and above 3072 bits an
// exponent of at most 64 bits.  The two size limits bound the time one
// request can hold the service.
bool keyusable(const CryptoPP::Integer& n, const CryptoPP::Integer& e);

// True when OAEP with SHA-1 can seal a plaintext of `length` bytes under a
// modulus n: at most k - 42 bytes, k being n's length in bytes.
bool fitsunder(std::size_t length, const CryptoPP::Integer& n);

// Appends the ciphertext of `plaintext` under `key` to `output` and returns
// true; on any failure returns false and leaves `output` as it was.  Never
// throws.
bool rsa_encrypt(const std::string& plaintext, CryptoPP::RSAFunction& key,
                 std::string& output);

// The requester key a request carries: the request decoded as a DER X.509
// SubjectPublicKeyInfo of an RSA key.  Raises the decoder's exception for a
// request that is not one.
CryptoPP::RSAFunction requesterkey(std::string_view request);

// The serial text from `lookup`, its spaces removed, sealed under `key`;
// empty when sealing fails.
std::string sealfor(CryptoPP::RSAFunction& key, const std::function<std::string()>& lookup);
