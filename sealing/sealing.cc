#include "sealing/sealing.h"

#include <algorithm>

#include <cryptopp/filters.h>
#include <cryptopp/oaep.h>
#include <cryptopp/osrng.h>
#include <cryptopp/sha.h>


namespace {

constexpr unsigned int maxmodulusbits = 16384;
constexpr unsigned int smallmodulusbits = 3072;
constexpr unsigned int maxlargeexponentbits = 64;
// OAEP with SHA-1: two hashes and two more bytes of padding.
constexpr std::size_t oaepoverhead = 2 * 20 + 2;
constexpr unsigned int seedsize = 32;

}  // namespace

void removespaces(std::string& text) {
  text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
}

bool keyusable(const CryptoPP::Integer& n, const CryptoPP::Integer& e) {
  const CryptoPP::Integer one = CryptoPP::Integer::One();
  if (!(n > one && n.IsOdd() && e > one && e.IsOdd() && e < n)) return false;
  if (n.BitCount() > maxmodulusbits) return false;
  return n.BitCount() <= smallmodulusbits ||
         e.BitCount() <= maxlargeexponentbits;
}

bool fitsunder(std::size_t length, const CryptoPP::Integer& n) {
  const std::size_t k = n.ByteCount();
  return k >= oaepoverhead && length <= k - oaepoverhead;
}

bool rsa_encrypt(const std::string& plaintext, CryptoPP::RSAFunction& key,
                 std::string& output) {
  try {
    // Checked here rather than left to Crypto++: its OAEP padding does not
    // bound an empty message under a modulus shorter than 42 bytes.
    const CryptoPP::Integer& n = key.GetModulus();
    if (!keyusable(n, key.GetPublicExponent()) ||
        !fitsunder(plaintext.size(), n)) {
      return false;
    }
    CryptoPP::AutoSeededRandomPool generator(false, seedsize);
    CryptoPP::RSAES<CryptoPP::OAEP<CryptoPP::SHA1>>::Encryptor encryptor(key);
    // The sink is reached only once the whole ciphertext exists, so a
    // failure leaves the output untouched.
    CryptoPP::StringSource source(
        plaintext, true,
        new CryptoPP::PK_EncryptorFilter(generator, encryptor,
                                         new CryptoPP::StringSink(output)));
    return true;
  } catch (...) {
    return false;
  }
}

CryptoPP::RSAFunction requesterkey(std::string_view request) {
  CryptoPP::RSAFunction key;
  CryptoPP::StringSource source(
      reinterpret_cast<const CryptoPP::byte*>(request.data()), request.size(),
      true);
  key.BERDecode(source);
  return key;
}

std::string sealfor(CryptoPP::RSAFunction& key, const std::function<std::string()>& lookup) {
  std::string plaintext = lookup();
  removespaces(plaintext);
  std::string reply;
  rsa_encrypt(plaintext, key, reply);
  return reply;
}
