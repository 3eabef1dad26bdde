#include "client/requester.h"

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/oaep.h>
#include <cryptopp/osrng.h>
#include <cryptopp/sha.h>
#include <zmq.hpp>

namespace {

constexpr unsigned int freshkeybits = 2048;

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

queryresult failure(queryoutcome outcome, std::string text) {
  return queryresult{outcome, std::move(text)};
}

// Sends the request and waits for the one reply frame, for at most
// `timeout` in all; nothing when none came.
std::optional<std::string> exchange(const std::string& endpoint,
                                    const std::string& request,
                                    std::chrono::milliseconds timeout) {
  zmq::context_t context(1);
  zmq::socket_t socket(context, zmq::socket_type::req);
  // A request that timed out must not hold the process at exit.
  socket.set(zmq::sockopt::linger, 0);
  socket.set(zmq::sockopt::sndtimeo, static_cast<int>(timeout.count()));
  socket.connect(endpoint);
  if (!socket.send(zmq::buffer(request), zmq::send_flags::none)) return std::nullopt;
  zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
  if (zmq::poll(&item, 1, timeout) == 0) return std::nullopt;
  zmq::message_t reply;
  if (!socket.recv(reply, zmq::recv_flags::dontwait)) return std::nullopt;
  return reply.to_string();
}

}  // namespace

std::optional<CryptoPP::InvertibleRSAFunction> readprivatekey(
    const std::string& bytes, std::string& why) {
  std::string label;
  const std::optional<std::string> body = pembody(bytes, label);
  if (!body) {
    if (auto key = decodeder(bytes)) return key;
    why = "not an RSA private key in PEM or DER (PKCS#8 or PKCS#1)";
    return std::nullopt;
  }
  if (label == "ENCRYPTED PRIVATE KEY" ||
      body->find("ENCRYPTED") != std::string::npos) {
    why = "encrypted private keys are not supported; "
          "write it unencrypted with: openssl pkey -in KEY -out PLAIN";
    return std::nullopt;
  }
  if (label != "PRIVATE KEY" && label != "RSA PRIVATE KEY") {
    why = "a PEM block of \"" + label + "\", not an RSA private key";
    return std::nullopt;
  }
  if (auto key = decodeder(base64decode(*body))) return key;
  why = "the PEM block does not hold a usable RSA private key";
  return std::nullopt;
}

std::string publickeyrequest(const CryptoPP::RSAFunction& key) {
  const CryptoPP::RSAFunction publickey = key;
  std::string der;
  CryptoPP::StringSink sink(der);
  publickey.DEREncode(sink);
  return der;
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

queryresult queryserial(const std::string& endpoint,
                        const std::optional<std::string>& privatekey,
                        std::chrono::milliseconds timeout) {
  CryptoPP::InvertibleRSAFunction key;
  if (privatekey) {
    std::string why;
    auto read = readprivatekey(*privatekey, why);
    if (!read) return failure(queryoutcome::badkey, why);
    key = *read;
  } else {
    CryptoPP::AutoSeededRandomPool rng;
    key.Initialize(rng, freshkeybits);
  }

  std::optional<std::string> reply;
  try {
    reply = exchange(endpoint, publickeyrequest(key), timeout);
  } catch (const zmq::error_t& e) {
    return failure(queryoutcome::noanswer, endpoint + ": " + e.what());
  }
  if (!reply) return failure(queryoutcome::noanswer, "no reply from " + endpoint);
  if (reply->empty()) {
    return failure(queryoutcome::refused,
                   "the service could not seal the serial for this key "
                   "(too small for the serial, or a key it refuses)");
  }
  std::optional<std::string> plaintext = openreply(key, *reply);
  if (!plaintext) {
    return failure(queryoutcome::badreply, "the reply does not decrypt with this key");
  }
  if (*plaintext == "error") {
    return failure(queryoutcome::nostick,
                   "the service found no tagged USB stick, or could not read its serial");
  }
  return queryresult{queryoutcome::serial, *plaintext};
}
