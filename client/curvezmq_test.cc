// The client's CurveZMQ boxes against a server side written here from
// CurveZMQ's rules with libsodium, the boxes of every command opened and
// checked; the same against libzmq's own server is connection_test.cc's.
#include "client/curvezmq.h"

#include <sodium.h>

#include <string>

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;

const unsigned char* u(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

std::string nonce8(std::uint64_t n) {
  std::string b;
  for (int shift = 56; shift >= 0; shift -= 8) b += static_cast<char>((n >> shift) & 0xff);
  return b;
}

std::string boxed(const std::string& plain, const std::string& nonce, const std::string& to,
                  const std::string& fromsecret) {
  std::string out(plain.size() + crypto_box_MACBYTES, '\0');
  EXPECT_EQ(crypto_box_easy(reinterpret_cast<unsigned char*>(out.data()), u(plain), plain.size(),
                            u(nonce), u(to), u(fromsecret)),
            0);
  return out;
}

std::optional<std::string> unboxed(const std::string& sealed, const std::string& nonce,
                                   const std::string& from, const std::string& tosecret) {
  if (sealed.size() < crypto_box_MACBYTES) return std::nullopt;
  std::string out(sealed.size() - crypto_box_MACBYTES, '\0');
  if (crypto_box_open_easy(reinterpret_cast<unsigned char*>(out.data()), u(sealed),
                           sealed.size(), u(nonce), u(from), u(tosecret)) != 0) {
    return std::nullopt;
  }
  return out;
}

// A server's side of one handshake: its long-term and transient pairs.
struct serverside {
  std::pair<std::string, std::string> longterm = *newcurvekeypair();
  std::pair<std::string, std::string> transient = *newcurvekeypair();
  std::string clienttransient;
  std::uint64_t nonce = 0;

  std::string welcome(const std::string& cookie) {
    const std::string longnonce(16, '\x11');
    return longnonce + boxed(transient.first + cookie, "WELCOME-" + longnonce, clienttransient,
                             longterm.second);
  }
  std::string ready(const metadata& properties) {
    ++nonce;
    return nonce8(nonce) + boxed(metadatabytes(properties), "CurveZMQREADY---" + nonce8(nonce),
                                 clienttransient, transient.second);
  }
  std::string message(unsigned char flags, const std::string& payload, std::uint64_t n) {
    return nonce8(n) + boxed(std::string(1, static_cast<char>(flags)) + payload,
                             "CurveZMQMESSAGES" + nonce8(n), clienttransient, transient.second);
  }
};

struct handshook {
  serverside server;
  std::pair<std::string, std::string> client = *newcurvekeypair();
  curveclient c;
};

// A client and the server side, through HELLO, WELCOME, INITIATE and
// READY, each box checked as the server opens it.
void handshake(handshook& h) {
  h.c = *newcurveclient(h.server.longterm.first, h.client.first, h.client.second);
  const std::optional<command> hello = readcommand(hellobody(h.c));
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->name, "HELLO");
  ASSERT_EQ(hello->data.size(), 194u);  // 200 with the name
  EXPECT_EQ(hello->data.substr(0, 74), "\x01\x00"s + std::string(72, '\0'));
  h.server.clienttransient = hello->data.substr(74, 32);
  EXPECT_EQ(h.server.clienttransient, h.c.transientpublic);
  EXPECT_EQ(hello->data.substr(106, 8), nonce8(1));
  EXPECT_EQ(unboxed(hello->data.substr(114), "CurveZMQHELLO---" + nonce8(1),
                    h.server.clienttransient, h.server.longterm.second),
            std::string(64, '\0'));
  const std::string cookie(96, '\x5a');
  ASSERT_TRUE(readwelcome(h.c, h.server.welcome(cookie)));
  EXPECT_EQ(h.c.cookie, cookie);
  const std::optional<command> initiate = readcommand(initiatebody(h.c, reqmetadata()));
  ASSERT_TRUE(initiate);
  EXPECT_EQ(initiate->name, "INITIATE");
  EXPECT_EQ(initiate->data.substr(0, 96), cookie);
  EXPECT_EQ(initiate->data.substr(96, 8), nonce8(2));
  const auto plain = unboxed(initiate->data.substr(104), "CurveZMQINITIATE" + nonce8(2),
                             h.server.clienttransient, h.server.transient.second);
  ASSERT_TRUE(plain);
  // C, the vouch's nonce and box, then the metadata.
  EXPECT_EQ(plain->substr(0, 32), h.client.first);
  const auto vouch = unboxed(plain->substr(48, 80), "VOUCH---" + plain->substr(32, 16),
                             h.client.first, h.server.transient.second);
  EXPECT_EQ(vouch, h.server.clienttransient + h.server.longterm.first);
  EXPECT_EQ(readmetadata(plain->substr(128)), reqmetadata());
  EXPECT_EQ(readready(h.c, h.server.ready({{"Socket-Type", "REP"}})),
            (metadata{{"Socket-Type", "REP"}}));
}

TEST(Curve, TheHandshakesBoxesOpenAsTheServerOpensThem) {
  ASSERT_GE(sodium_init(), 0);
  handshook h;
  handshake(h);
  // The client's MESSAGEs: its nonces go on from INITIATE's.
  for (const auto& [flags, payload, n] :
       {std::tuple{curvemore, ""s, 3}, std::tuple{static_cast<unsigned char>(0), "request"s, 4}}) {
    const std::optional<command> m = readcommand(messagebody(h.c, flags, payload));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->name, "MESSAGE");
    EXPECT_EQ(m->data.substr(0, 8), nonce8(n));
    EXPECT_EQ(unboxed(m->data.substr(8), "CurveZMQMESSAGEC" + nonce8(n),
                      h.server.clienttransient, h.server.transient.second),
              std::string(1, static_cast<char>(flags)) + payload);
  }
}

TEST(Curve, WhatTheServerSendsOpensOnlyWhenItIsThePinnedOnesAndNew) {
  ASSERT_GE(sodium_init(), 0);
  {
    handshook h;
    h.c = *newcurveclient(h.server.longterm.first, h.client.first, h.client.second);
    h.server.clienttransient = readcommand(hellobody(h.c))->data.substr(74, 32);
    serverside impostor;  // another long-term key
    impostor.clienttransient = h.server.clienttransient;
    EXPECT_FALSE(readwelcome(h.c, impostor.welcome(std::string(96, 'c'))));
    std::string tampered = h.server.welcome(std::string(96, 'c'));
    tampered[40] ^= 1;
    EXPECT_FALSE(readwelcome(h.c, tampered));
    EXPECT_FALSE(readwelcome(h.c, h.server.welcome(std::string(95, 'c'))));
    EXPECT_TRUE(readwelcome(h.c, h.server.welcome(std::string(96, 'c'))));
  }
  handshook h;
  handshake(h);
  // READY's nonce was 1: a MESSAGE must come with a higher one.
  const struct {
    const char* what;
    std::string data;
    bool opens;
    unsigned char flags;
    std::string payload;
  } cases[] = {
      {"the reply's delimiter", h.server.message(curvemore, "", 2), true, curvemore, ""},
      {"the same nonce again", h.server.message(0, "again", 2), false, 0, ""},
      {"an older nonce", h.server.message(0, "older", 1), false, 0, ""},
      {"a nonce skipped ahead", h.server.message(0, "reply", 9), true, 0, "reply"},
      {"a PING boxed as a command", h.server.message(curvecommand, "\x04PING\x00\x01"s, 10),
       true, curvecommand, "\x04PING\x00\x01"s},
      {"a box cut short", h.server.message(0, "x", 11).substr(0, 20), false, 0, ""},
      {"a box of no flags byte", nonce8(12) + boxed("", "CurveZMQMESSAGES" + nonce8(12),
                                                   h.server.clienttransient,
                                                   h.server.transient.second),
       false, 0, ""},
      {"the client's own prefix",
       nonce8(13) + boxed("\x00x"s, "CurveZMQMESSAGEC" + nonce8(13), h.server.clienttransient,
                          h.server.transient.second),
       false, 0, ""},
  };
  for (const auto& c : cases) {
    const std::optional<curvemessage> m = openmessage(h.c, c.data);
    EXPECT_EQ(m.has_value(), c.opens) << c.what;
    if (!m) continue;
    EXPECT_EQ(m->flags, c.flags) << c.what;
    EXPECT_EQ(m->payload, c.payload) << c.what;
  }
}

}  // namespace
