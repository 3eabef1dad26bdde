#include "client/requester.h"

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/oaep.h>
#include <cryptopp/osrng.h>
#include <cryptopp/sha.h>
#include <zmq.hpp>

#include "client/handshake.h"
#include "device/failuretext.h"
#include "zmqformats/curvekey.h"

namespace {

// Asks in all for one query: a request lost with its connection (the
// service restarting) is asked again on a fresh socket, but a peer that
// keeps closing connections past their handshake is not asked without end.
constexpr int asksatmost = 3;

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

queryanswer failure(sealed_serial_outcome outcome, std::string text) {
  return queryanswer{outcome, std::move(text)};
}

// What came back for a request: nothing within the time-out, the first
// frame and whether more followed it, or a pinned service that did not
// prove it holds its key.
struct answer {
  bool came = false;
  bool moreframes = false;
  bool unproven = false;
  std::string frame;
};

// A REQ socket's CURVE client side: the pinned server key (32 bytes) and a
// key pair made for this query alone.
void pinserver(zmq::socket_t& socket, const std::string& serverkey) {
  char publickey[41], secretkey[41];
  if (zmq_curve_keypair(publickey, secretkey) != 0) throw zmq::error_t();
  socket.set(zmq::sockopt::curve_serverkey, zmq::buffer(serverkey));
  socket.set(zmq::sockopt::curve_publickey, zmq::buffer(publickey, 40));
  socket.set(zmq::sockopt::curve_secretkey, zmq::buffer(secretkey, 40));
}

// Reads the monitor's waiting events into `seen`.
void readconnectionevents(zmq::socket_t& monitor, handshakes& seen) {
  zmq::message_t frame;
  while (monitor.recv(frame, zmq::recv_flags::dontwait)) {
    const std::optional<monitorevent> e = readmonitorevent(frame.to_string_view());
    // The event's second frame names the endpoint; one is connected.
    while (frame.more()) (void)monitor.recv(frame, zmq::recv_flags::none);
    if (e) seen = afterevent(seen, *e);
  }
}

// A REQ socket for one ask, connected to `endpoint`, and the monitor
// socket that watches its connections (the `ask`th of this context's).
struct asker {
  zmq::socket_t socket;
  zmq::socket_t monitor;
};

asker connectasker(zmq::context_t& context, const std::string& endpoint, std::size_t largestreply,
                   std::chrono::milliseconds timeout,
                   const std::optional<std::string>& serverkey, int ask) {
  asker a{zmq::socket_t(context, zmq::socket_type::req),
          zmq::socket_t(context, zmq::socket_type::pair)};
  // A request that timed out must not hold the process at exit.
  a.socket.set(zmq::sockopt::linger, 0);
  a.socket.set(zmq::sockopt::sndtimeo, static_cast<int>(timeout.count()));
  a.socket.set(zmq::sockopt::maxmsgsize, static_cast<int64_t>(largestreply));
  // libzmq connects only over IPv4 unless told otherwise; told so for every
  // host, a name with both kinds of address would be tried over IPv6 alone
  // and miss a service that listens on IPv4 only, so only for an IPv6
  // address, which the endpoint carries in brackets.
  if (endpoint.find("://[") != std::string::npos) a.socket.set(zmq::sockopt::ipv6, true);
  if (serverkey) pinserver(a.socket, *serverkey);
  const std::string monitorendpoint = "inproc://connections" + std::to_string(ask);
  if (zmq_socket_monitor(a.socket.handle(), monitorendpoint.c_str(), watchedevents()) != 0) {
    throw zmq::error_t();
  }
  a.monitor.set(zmq::sockopt::linger, 0);
  a.monitor.connect(monitorendpoint);
  a.socket.connect(endpoint);
  return a;
}

// Takes the reply into `got` if one is waiting on `socket`.
bool takereply(zmq::socket_t& socket, answer& got) {
  zmq::message_t reply;
  if (!socket.recv(reply, zmq::recv_flags::dontwait)) return false;
  got.came = true;
  got.moreframes = reply.more();
  got.frame = reply.to_string();
  return true;
}

// Sends the request on one asker and waits until `deadline` for the reply,
// or until `seen` shows the request lost with its connection or the pinned
// service unproven.
answer askonce(asker& a, const std::string& request,
               std::chrono::steady_clock::time_point deadline, handshakes& seen) {
  answer got;
  if (!a.socket.send(zmq::buffer(request), zmq::send_flags::none)) return got;
  zmq::pollitem_t items[] = {{a.socket.handle(), 0, ZMQ_POLLIN, 0},
                             {a.monitor.handle(), 0, ZMQ_POLLIN, 0}};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return got;
    zmq::poll(items, 2, left);
    if (items[0].revents & ZMQ_POLLIN) break;
    if (items[1].revents & ZMQ_POLLIN) {
      readconnectionevents(a.monitor, seen);
      got.unproven = seen.unproven;
      // A peer that replies and closes at once: the monitor may tell of the
      // close before the poll shows the reply, which is already on the
      // socket then, as libzmq hands the reply over before it reads the
      // close.
      if (seen.requestlost && takereply(a.socket, got)) {
        seen.requestlost = false;
        return got;
      }
      if (seen.unproven || seen.requestlost) return got;
    }
  }
  (void)takereply(a.socket, got);
  return got;
}

// Sends the request and waits for the reply, for at most `timeout` in all,
// asking again on a fresh socket when the request was lost with its
// connection.  A reply frame longer than `largestreply` is never taken in:
// the socket drops the connection that sent it, and no reply comes.  With
// a `serverkey` (32 bytes) the exchange goes over CURVE.
answer exchange(const std::string& endpoint, const std::string& request,
                std::size_t largestreply, std::chrono::milliseconds timeout,
                const std::optional<std::string>& serverkey) {
  zmq::context_t context(1);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  handshakes seen;
  seen.pinned = serverkey.has_value();
  answer got;
  for (int ask = 0; ask < asksatmost; ++ask) {
    seen = askingagain(seen);
    asker a = connectasker(context, endpoint, largestreply, timeout, serverkey, ask);
    got = askonce(a, request, deadline, seen);
    if (!seen.requestlost) break;
  }
  return got;
}

// The pinned key's 32 bytes from its bytes or its 40 Z85 characters;
// nothing for anything else.
std::optional<std::string> serverkeybytes(const std::string& key) {
  if (key.size() == curvekeybytes) return key;
  return z85decodekey(key);
}

// The endpoint as people write it: host and port, without "tcp://".
std::string hostandport(const std::string& endpoint) {
  const std::size_t scheme = endpoint.find("://");
  return scheme == std::string::npos ? endpoint : endpoint.substr(scheme + 3);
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

std::optional<CryptoPP::InvertibleRSAFunction> readprivatekey(
    const std::string& bytes, std::string& why) {
  sealed_serial_keystatus status;
  auto key = readprivatekey(bytes, status);
  if (!key) why = keystatustext(status);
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

queryanswer askservice(const std::string& endpoint,
                       const CryptoPP::InvertibleRSAFunction& key,
                       std::chrono::milliseconds timeout,
                       const std::optional<std::string>& servicekey) {
  std::optional<std::string> serverkey;
  if (servicekey) {
    serverkey = serverkeybytes(*servicekey);
    if (!serverkey) {
      return failure(SEALED_SERIAL_BADKEY,
                     "the pinned service key is neither 32 bytes nor 40 Z85 characters");
    }
  }
  answer reply;
  try {
    reply = exchange(endpoint, publickeyrequest(key), largestreply(key), timeout,
                     serverkey);
  } catch (const zmq::error_t& e) {
    return failure(SEALED_SERIAL_NOANSWER, endpoint + ": " + e.what());
  }
  if (reply.unproven) {
    return failure(SEALED_SERIAL_UNPROVEN,
                   "the service at " + hostandport(endpoint) +
                       " did not prove it holds the pinned service key (its CURVE "
                       "handshake failed)");
  }
  if (!reply.came) return failure(SEALED_SERIAL_NOANSWER, "no reply from " + endpoint);
  // The service answers with exactly one frame; more is someone else's reply.
  if (reply.moreframes) {
    return failure(SEALED_SERIAL_BADREPLY, "a reply of more than one frame");
  }
  if (reply.frame.empty()) {
    return failure(SEALED_SERIAL_REFUSED,
                   "the service could not seal the serial for this key (too small "
                   "for the serial, or a key it refuses), or the key is not among "
                   "the service's allowed requesters");
  }
  std::optional<std::string> plaintext = openreply(key, reply.frame);
  if (!plaintext) {
    return failure(SEALED_SERIAL_BADREPLY, "the reply does not decrypt with this key");
  }
  if (*plaintext == failuretext) {
    return failure(SEALED_SERIAL_NOSTICK,
                   "the service found no tagged USB stick, or could not read its serial");
  }
  return queryanswer{SEALED_SERIAL_SERIAL, *plaintext};
}
