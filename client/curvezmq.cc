/*
 * Makes and opens the boxes of the client's half of CurveZMQ with libsodium. One curveclient runs
 * through the calls in order: hellobody, readwelcome, initiatebody, readready, then messagebody
 * and openmessage as needed. readwelcome stores the cookie, the server's transient key and the
 * session key that the later calls use. Each command made takes the next sentnonce, while what the
 * server sends after WELCOME passes through openfromserver, which keeps receivednonce rising.
 */
#include "client/curvezmq.h"

#include <sodium.h>

namespace {

constexpr std::size_t keybytes = crypto_box_PUBLICKEYBYTES;
constexpr std::size_t macbytes = crypto_box_MACBYTES;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// sodium_init may be called repeatedly: it gives 1 when already started, and only a negative
// result is a failure.
bool sodiumready() { return sodium_init() >= 0; }

// Big-endian, as CurveZMQ sends it: 258 becomes six zero bytes, then 01 02.
std::string shortnonce(std::uint64_t n) {
  std::string b;
  for (int shift = 56; shift >= 0; shift -= 8) b += static_cast<char>((n >> shift) & 0xff);
  return b;
}

std::uint64_t readshortnonce(std::string_view b) {
  std::uint64_t n = 0;
  // Without the cast a byte of 0x80 or more could be sign-extended and set all the bits above it.
  for (const char c : b.substr(0, 8)) n = n << 8 | static_cast<unsigned char>(c);
  return n;
}

std::string randomnonce16() {
  std::string n(16, '\0');
  randombytes_buf(n.data(), n.size());
  return n;
}

// crypto_box of `plain` under nonce `prefix` + `suffix` (24 bytes in all),
// with the precomputed key `shared`.
std::string seal(std::string_view plain, std::string_view prefix, std::string_view suffix,
                 const std::string& shared) {
  // A 16-character prefix goes with an 8-byte short nonce, and an 8-character one (WELCOME-,
  // VOUCH---) with a 16-byte long nonce. libsodium reads 24 bytes and is told no length, so the
  // sum must hold.
  const std::string nonce = std::string(prefix) + std::string(suffix);
  std::string sealed(plain.size() + macbytes, '\0');
  crypto_box_easy_afternm(bytes(sealed), bytes(plain), plain.size(), bytes(nonce),
                          bytes(shared));
  return sealed;
}

std::optional<std::string> open(std::string_view sealed, std::string_view prefix,
                                std::string_view suffix, const std::string& shared) {
  // Checked before the subtraction below, which is unsigned: 10 - 16 would wrap to a huge size.
  if (sealed.size() < macbytes) return std::nullopt;
  const std::string nonce = std::string(prefix) + std::string(suffix);
  std::string plain(sealed.size() - macbytes, '\0');
  if (crypto_box_open_easy_afternm(bytes(plain), bytes(sealed), sealed.size(), bytes(nonce),
                                   bytes(shared)) != 0) {
    return std::nullopt;
  }
  return plain;
}

std::optional<std::string> precompute(const std::string& publickey, const std::string& secretkey) {
  std::string shared(crypto_box_BEFORENMBYTES, '\0');
  // Sizes come first, because crypto_box_beforenm takes bare pointers and reads 32 bytes from
  // each; it fails itself on a public key that gives an all-zero shared point.
  if (publickey.size() != keybytes || secretkey.size() != keybytes ||
      crypto_box_beforenm(bytes(shared), bytes(publickey), bytes(secretkey)) != 0) {
    return std::nullopt;
  }
  return shared;
}

// The server's next short nonce and the box after it, from `data`: the
// nonce must be above every one seen, so that nothing is replayed.
std::optional<std::string> openfromserver(curveclient& c, std::string_view data,
                                          std::string_view prefix) {
  // The least is 8 + 16 = 24 bytes, a nonce and an empty box. The session key is empty until
  // readwelcome has succeeded.
  if (data.size() < 8 + macbytes || c.sessionkey.empty()) return std::nullopt;
  const std::uint64_t nonce = readshortnonce(data);
  // The count starts at 0, so a nonce of 0 is refused; gaps are allowed, and 9 may follow 2.
  if (nonce <= c.receivednonce) return std::nullopt;
  std::optional<std::string> plain = open(data.substr(8), prefix, data.substr(0, 8), c.sessionkey);
  // Moved on only once the box has opened. Otherwise a forged box with a huge nonce would shut out
  // every genuine one after it.
  if (plain) c.receivednonce = nonce;
  return plain;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> newcurvekeypair() {
  if (!sodiumready()) return std::nullopt;
  std::string publickey(keybytes, '\0'), secretkey(crypto_box_SECRETKEYBYTES, '\0');
  crypto_box_keypair(bytes(publickey), bytes(secretkey));
  return std::make_pair(publickey, secretkey);
}

std::optional<curveclient> newcurveclient(const std::string& serverkey,
                                          const std::string& publickey,
                                          const std::string& secretkey) {
  const auto transient = newcurvekeypair();
  if (!transient) return std::nullopt;
  curveclient c;
  c.serverkey = serverkey;
  c.publickey = publickey;
  c.secretkey = secretkey;
  c.transientpublic = transient->first;
  c.transientsecret = transient->second;
  return c;
}

std::string hellobody(curveclient& c) {
  const std::uint64_t nonce = ++c.sentnonce;
  const std::optional<std::string> shared = precompute(c.serverkey, c.transientsecret);
  // The length 2 is given because the literal holds a zero byte that would end it early. The parts
  // are 2 + 72 + 32 + 8 bytes, and the 80-byte box makes 194.
  std::string data = std::string("\x01\x00", 2) + std::string(72, '\0') + c.transientpublic +
                     shortnonce(nonce);
  data += seal(std::string(64, '\0'), "CurveZMQHELLO---", shortnonce(nonce),
               shared.value_or(std::string(crypto_box_BEFORENMBYTES, '\0')));
  return commandbody("HELLO", data);
}

bool readwelcome(curveclient& c, std::string_view data) {
  // The long nonce (16), then the box of S' (32) and the cookie (96).
  if (data.size() != 16 + macbytes + keybytes + 96) return false;
  const std::optional<std::string> shared = precompute(c.serverkey, c.transientsecret);
  if (!shared) return false;
  const std::optional<std::string> plain =
      open(data.substr(16), "WELCOME-", data.substr(0, 16), *shared);
  // Returning here leaves `c` as it was, so a later genuine WELCOME can still be read.
  if (!plain) return false;
  c.servertransient = plain->substr(0, keybytes);
  c.cookie = plain->substr(keybytes);
  const std::optional<std::string> session = precompute(c.servertransient, c.transientsecret);
  if (!session) return false;
  c.sessionkey = *session;
  return true;
}

std::string initiatebody(curveclient& c, const metadata& properties) {
  const std::string vouchnonce = randomnonce16();
  const std::string vouchkey =
      precompute(c.servertransient, c.secretkey).value_or(std::string(crypto_box_BEFORENMBYTES, '\0'));
  // Boxed with the long-term secret key, this shows the server that the holder of C vouches for
  // C'; it is 64 + 16 = 80 bytes.
  const std::string vouch = seal(c.transientpublic + c.serverkey, "VOUCH---", vouchnonce, vouchkey);
  const std::uint64_t nonce = ++c.sentnonce;
  // The metadata begins at 32 + 16 + 80 = 128.
  const std::string plain = c.publickey + vouchnonce + vouch + metadatabytes(properties);
  return commandbody("INITIATE", c.cookie + shortnonce(nonce) +
                                     seal(plain, "CurveZMQINITIATE", shortnonce(nonce),
                                          c.sessionkey));
}

std::optional<metadata> readready(curveclient& c, std::string_view data) {
  const std::optional<std::string> plain = openfromserver(c, data, "CurveZMQREADY---");
  if (!plain) return std::nullopt;
  return readmetadata(*plain);
}

std::string messagebody(curveclient& c, unsigned char flags, std::string_view payload) {
  // One counter serves every command: HELLO took 1 and INITIATE 2, so the first MESSAGE has 3. A
  // nonce used twice under one key would break the box.
  const std::uint64_t nonce = ++c.sentnonce;
  const std::string plain = std::string(1, static_cast<char>(flags)) + std::string(payload);
  return commandbody("MESSAGE",
                     shortnonce(nonce) + seal(plain, "CurveZMQMESSAGEC", shortnonce(nonce),
                                              c.sessionkey));
}

std::optional<curvemessage> openmessage(curveclient& c, std::string_view data) {
  const std::optional<std::string> plain = openfromserver(c, data, "CurveZMQMESSAGES");
  // A box may open to nothing and so lack its flags byte; it is refused, though its nonce is by
  // then used up.
  if (!plain || plain->empty()) return std::nullopt;
  return curvemessage{static_cast<unsigned char>((*plain)[0]), plain->substr(1)};
}
