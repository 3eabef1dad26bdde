#include "client/requester.h"

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/oaep.h>
#include <cryptopp/osrng.h>
#include <cryptopp/sha.h>
#include <zmq.hpp>

#include "device/failuretext.h"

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

// What came back for a request: nothing within the time-out, or the first
// frame and whether more followed it.
struct answer {
  bool came = false;
  bool moreframes = false;
  std::string frame;
};

// Sends the request and waits for the reply, for at most `timeout` in all.
// A reply frame longer than `largestreply` is never taken in: the socket
// drops the connection that sent it, and no reply comes.
answer exchange(const std::string& endpoint, const std::string& request,
                std::size_t largestreply, std::chrono::milliseconds timeout) {
  zmq::context_t context(1);
  zmq::socket_t socket(context, zmq::socket_type::req);
  // A request that timed out must not hold the process at exit.
  socket.set(zmq::sockopt::linger, 0);
  socket.set(zmq::sockopt::sndtimeo, static_cast<int>(timeout.count()));
  socket.set(zmq::sockopt::maxmsgsize, static_cast<int64_t>(largestreply));
  // libzmq connects only over IPv4 unless told otherwise; told so for every
  // host, a name with both kinds of address would be tried over IPv6 alone
  // and miss a service that listens on IPv4 only, so only for an IPv6
  // address, which the endpoint carries in brackets.
  if (endpoint.find("://[") != std::string::npos) socket.set(zmq::sockopt::ipv6, true);
  socket.connect(endpoint);
  answer got;
  if (!socket.send(zmq::buffer(request), zmq::send_flags::none)) return got;
  zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
  if (zmq::poll(&item, 1, timeout) == 0) return got;
  zmq::message_t reply;
  if (!socket.recv(reply, zmq::recv_flags::dontwait)) return got;
  got.came = true;
  got.moreframes = reply.more();
  got.frame = reply.to_string();
  return got;
}

// The longest reply frame taken in: the longest ciphertext this key can be
// given (its modulus in bytes), with room, so that a reply of a wrong length
// is still read and judged; anything longer is not a reply of the service.
std::size_t largestreply(const CryptoPP::RSAFunction& key) {
  constexpr std::size_t room = 4096;
  return key.GetModulus().ByteCount() + room;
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

  answer reply;
  try {
    reply = exchange(endpoint, publickeyrequest(key), largestreply(key), timeout);
  } catch (const zmq::error_t& e) {
    return failure(queryoutcome::noanswer, endpoint + ": " + e.what());
  }
  if (!reply.came) return failure(queryoutcome::noanswer, "no reply from " + endpoint);
  // The service answers with exactly one frame; more is someone else's reply.
  if (reply.moreframes) {
    return failure(queryoutcome::badreply, "a reply of more than one frame");
  }
  if (reply.frame.empty()) {
    return failure(queryoutcome::refused,
                   "the service could not seal the serial for this key (too small "
                   "for the serial, or a key it refuses), or the key is not among "
                   "the service's allowed requesters");
  }
  std::optional<std::string> plaintext = openreply(key, reply.frame);
  if (!plaintext) {
    return failure(queryoutcome::badreply, "the reply does not decrypt with this key");
  }
  if (*plaintext == failuretext) {
    return failure(queryoutcome::nostick,
                   "the service found no tagged USB stick, or could not read its serial");
  }
  return queryresult{queryoutcome::serial, *plaintext};
}
