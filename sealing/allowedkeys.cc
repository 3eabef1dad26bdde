#include "sealing/allowedkeys.h"

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/queue.h>
#include <cryptopp/sha.h>

namespace {

constexpr std::string_view pembegin = "-----BEGIN PUBLIC KEY-----";
constexpr std::string_view pemend = "-----END PUBLIC KEY-----";
constexpr std::string_view whitespace = " \t\r\n";

std::string unsignedbytes(const CryptoPP::Integer& value) {
  std::string bytes(value.MinEncodedSize(), '\0');
  value.Encode(reinterpret_cast<CryptoPP::byte*>(bytes.data()), bytes.size());
  return bytes;
}

void appendlength(std::string& out, std::size_t length) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((length >> shift) & 0xff));
  }
}

// An SSH "string": its length, then its bytes.
void appendsshstring(std::string& out, std::string_view bytes) {
  appendlength(out, bytes.size());
  out.append(bytes);
}

// An SSH "mpint" of a non-negative value: two's complement, so a leading
// zero byte when the top bit is set, and no bytes at all for zero.
void appendmpint(std::string& out, const CryptoPP::Integer& value) {
  std::string bytes(value.MinEncodedSize(CryptoPP::Integer::SIGNED), '\0');
  value.Encode(reinterpret_cast<CryptoPP::byte*>(bytes.data()), bytes.size(),
               CryptoPP::Integer::SIGNED);
  if (value.IsZero()) bytes.clear();
  appendsshstring(out, bytes);
}

std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(whitespace);
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(whitespace);
  return text.substr(first, last - first + 1);
}

bool isbase64char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// The base64 body without its white space, when it is strict base64:
// whole groups of four, padding only at the very end.
std::optional<std::string> base64body(std::string_view body) {
  std::string compact;
  for (char c : body) {
    if (whitespace.find(c) == std::string_view::npos) compact.push_back(c);
  }
  if (compact.empty() || compact.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && compact[compact.size() - 1 - padding] == '=') ++padding;
  for (std::size_t i = 0; i < compact.size() - padding; ++i) {
    if (!isbase64char(compact[i])) return std::nullopt;
  }
  return compact;
}

}  // namespace

std::string keyidentity(const CryptoPP::RSAFunction& key) {
  const std::string modulus = unsignedbytes(key.GetModulus());
  std::string identity;
  appendlength(identity, modulus.size());
  identity += modulus;
  identity += unsignedbytes(key.GetPublicExponent());
  return identity;
}

result<CryptoPP::RSAFunction> pempublickey(std::string_view text) {
  text = trimmed(text);
  if (text.size() < pembegin.size() + pemend.size() ||
      text.substr(0, pembegin.size()) != pembegin ||
      text.substr(text.size() - pemend.size()) != pemend) {
    return failed(
        "not a PEM public key (\"-----BEGIN PUBLIC KEY-----\" ... \"-----END PUBLIC KEY-----\")");
  }
  const std::string_view body = text.substr(
      pembegin.size(), text.size() - pembegin.size() - pemend.size());
  const std::optional<std::string> encoded = base64body(body);
  if (!encoded) {
    return failed("not one PEM block of base64 (a second key, or stray text, inside it)");
  }
  std::string der;
  CryptoPP::StringSource(*encoded, true,
                         new CryptoPP::Base64Decoder(new CryptoPP::StringSink(der)));
  try {
    CryptoPP::ByteQueue queue;
    queue.Put(reinterpret_cast<const CryptoPP::byte*>(der.data()), der.size());
    CryptoPP::RSAFunction key;
    key.BERDecode(queue);
    if (queue.MaxRetrievable() != 0) return failed("bytes after the key inside the PEM block");
    return succeeded(std::move(key));
  } catch (const CryptoPP::Exception&) {
    return failed("the PEM block holds no RSA public key (SubjectPublicKeyInfo, rsaEncryption)");
  }
}

std::string keyfingerprint(const CryptoPP::RSAFunction& key) {
  std::string blob;
  appendsshstring(blob, "ssh-rsa");
  appendmpint(blob, key.GetPublicExponent());
  appendmpint(blob, key.GetModulus());
  std::string encoded;
  CryptoPP::SHA256 hash;
  CryptoPP::StringSource(
      blob, true,
      new CryptoPP::HashFilter(
          hash,
          new CryptoPP::Base64Encoder(new CryptoPP::StringSink(encoded), false)));
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
  return "SHA256:" + encoded;
}
