// The client's CurveZMQ boxes against a server side written here from
// CurveZMQ's rules with libsodium, the boxes of every command opened and
// checked; the same against libzmq's own server is connection_test.cc's.
#include "client/curvezmq.h"
#include "client/loopbacklistener_fixture.h"

#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>
#include <zmq.hpp>

namespace {

using namespace std::string_literals;

const unsigned char* u(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The client's own shortnonce is in an unnamed namespace and cannot be called from here, so this
// gives a second reckoning of it: 3 is seven zero bytes, then 03.
std::string nonce8(std::uint64_t n) {
  std::string b;
  for (int shift = 56; shift >= 0; shift -= 8) b += static_cast<char>((n >> shift) & 0xff);
  return b;
}

// Uses crypto_box_easy, which derives the shared key from the pair on each call; the result equals
// the client's precomputed form. `to` is a public key, and `nonce` must be the whole 24 bytes.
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
  // Guards the unsigned subtraction below, which would wrap for anything shorter than the MAC.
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
  // In both pairs `first` is the public key and `second` the secret one.
  std::pair<std::string, std::string> longterm = *newcurvekeypair();
  std::pair<std::string, std::string> transient = *newcurvekeypair();
  // C', taken from the client's HELLO. It must be set before welcome, ready or message is called,
  // since each boxes to it.
  std::string clienttransient;
  // Counts for ready alone; message is given its number by the caller.
  std::uint64_t nonce = 0;

  // Boxed with the long-term secret key, which is what lets the client tell the pinned server from
  // another. The result is 16 + 16 + 32 + 96 = 160 bytes with a 96-byte cookie.
  std::string welcome(const std::string& cookie) {
    // A fixed nonce is enough here, as the value is sent along and the client takes it from the
    // data.
    const std::string longnonce(16, '\x11');
    return longnonce + boxed(transient.first + cookie, "WELCOME-" + longnonce, clienttransient,
                             longterm.second);
  }
  std::string ready(const metadata& properties) {
    // Raised before use, so the first READY carries 1, the lowest nonce the client accepts.
    ++nonce;
    return nonce8(nonce) + boxed(metadatabytes(properties), "CurveZMQREADY---" + nonce8(nonce),
                                 clienttransient, transient.second);
  }
  // The caller chooses `n`, so that a test can repeat a nonce, go back or skip ahead.
  std::string message(unsigned char flags, const std::string& payload, std::uint64_t n) {
    return nonce8(n) + boxed(std::string(1, static_cast<char>(flags)) + payload,
                             "CurveZMQMESSAGES" + nonce8(n), clienttransient, transient.second);
  }
};

// Both ends of one handshake, kept together so that a test can go on from where handshake() leaves
// them.
struct handshook {
  serverside server;
  std::pair<std::string, std::string> client = *newcurvekeypair();
  curveclient c;
};

// A client and the server side, through HELLO, WELCOME, INITIATE and
// READY, each box checked as the server opens it.
void handshake(handshook& h) {
  // The ASSERT macros return from the function they are in, which must therefore be void; the
  // results go back through `h`.
  h.c = *newcurveclient(h.server.longterm.first, h.client.first, h.client.second);
  const std::optional<command> hello = readcommand(hellobody(h.c));
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->name, "HELLO");
  // The name takes six bytes, its length and HELLO. The rest is 2 + 72 + 32 + 8 + 80 = 194.
  ASSERT_EQ(hello->data.size(), 194u);  // 200 with the name
  EXPECT_EQ(hello->data.substr(0, 74), "\x01\x00"s + std::string(72, '\0'));
  // C' starts after the version and padding, at 2 + 72 = 74; the nonce follows at 106 and the box
  // at 114.
  h.server.clienttransient = hello->data.substr(74, 32);
  EXPECT_EQ(h.server.clienttransient, h.c.transientpublic);
  EXPECT_EQ(hello->data.substr(106, 8), nonce8(1));
  // The server opens this with its long-term secret key, so only a client that was given the right
  // pinned key passes.
  EXPECT_EQ(unboxed(hello->data.substr(114), "CurveZMQHELLO---" + nonce8(1),
                    h.server.clienttransient, h.server.longterm.second),
            std::string(64, '\0'));
  const std::string cookie(96, '\x5a');
  ASSERT_TRUE(readwelcome(h.c, h.server.welcome(cookie)));
  EXPECT_EQ(h.c.cookie, cookie);
  // INITIATE needs the server's transient key, the cookie and the session key, all of which
  // readwelcome has just stored.
  const std::optional<command> initiate = readcommand(initiatebody(h.c, reqmetadata()));
  ASSERT_TRUE(initiate);
  EXPECT_EQ(initiate->name, "INITIATE");
  EXPECT_EQ(initiate->data.substr(0, 96), cookie);
  EXPECT_EQ(initiate->data.substr(96, 8), nonce8(2));
  // The box starts after the cookie and the short nonce, at 96 + 8 = 104. It opens with the
  // server's transient secret key, no longer the long-term one.
  const auto plain = unboxed(initiate->data.substr(104), "CurveZMQINITIATE" + nonce8(2),
                             h.server.clienttransient, h.server.transient.second);
  ASSERT_TRUE(plain);
  // C, the vouch's nonce and box, then the metadata.
  EXPECT_EQ(plain->substr(0, 32), h.client.first);
  // Opened with the client's long-term public key, the vouch proves that the owner of that key
  // made it. It lies at 32 + 16 = 48 and is 64 + 16 = 80 bytes long, so the metadata starts at
  // 128.
  const auto vouch = unboxed(plain->substr(48, 80), "VOUCH---" + plain->substr(32, 16),
                             h.client.first, h.server.transient.second);
  EXPECT_EQ(vouch, h.server.clienttransient + h.server.longterm.first);
  EXPECT_EQ(readmetadata(plain->substr(128)), reqmetadata());
  // Leaves the client's received nonce at 1, which the replay cases further down start from.
  EXPECT_EQ(readready(h.c, h.server.ready({{"Socket-Type", "REP"}})),
            (metadata{{"Socket-Type", "REP"}}));
}

// Checks what the client sends, from HELLO to its messages, by opening it with the server's keys
// only.
TEST(Curve, TheHandshakesBoxesOpenAsTheServerOpensThem) {
  ASSERT_GE(sodium_init(), 0);
  handshook h;
  handshake(h);
  // The client's MESSAGEs: its nonces go on from INITIATE's.
  for (const auto& [flags, payload, n] :
       {std::tuple{curvemore, ""s, 3}, std::tuple{static_cast<unsigned char>(0), "request"s, 4}}) {
    // The loop's order matters: HELLO and INITIATE used 1 and 2, so these two must carry 3 and 4.
    const std::optional<command> m = readcommand(messagebody(h.c, flags, payload));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->name, "MESSAGE");
    EXPECT_EQ(m->data.substr(0, 8), nonce8(n));
    EXPECT_EQ(unboxed(m->data.substr(8), "CurveZMQMESSAGEC" + nonce8(n),
                      h.server.clienttransient, h.server.transient.second),
              std::string(1, static_cast<char>(flags)) + payload);
  }
}

// Checks what the client refuses: first in WELCOME, on a client that has only sent HELLO, then in
// MESSAGEs after a whole handshake.
TEST(Curve, WhatTheServerSendsOpensOnlyWhenItIsThePinnedOnesAndNew) {
  ASSERT_GE(sodium_init(), 0);
  {
    handshook h;
    h.c = *newcurveclient(h.server.longterm.first, h.client.first, h.client.second);
    // hellobody has to run even though its box is not checked here, because the server side needs
    // C' from it.
    h.server.clienttransient = readcommand(hellobody(h.c))->data.substr(74, 32);
    serverside impostor;  // another long-term key
    // The impostor answers the same client properly in all but its long-term key, so it is the
    // pinned key alone that makes the box fail.
    impostor.clienttransient = h.server.clienttransient;
    EXPECT_FALSE(readwelcome(h.c, impostor.welcome(std::string(96, 'c'))));
    std::string tampered = h.server.welcome(std::string(96, 'c'));
    // Byte 40 is 24 bytes into the box, after the 16-byte nonce and the 16-byte MAC, so it is
    // ciphertext that changes and the MAC no longer fits.
    tampered[40] ^= 1;
    EXPECT_FALSE(readwelcome(h.c, tampered));
    // A cookie of 95 bytes makes 159 in all; the box is genuine, and the size check alone refuses
    // it.
    EXPECT_FALSE(readwelcome(h.c, h.server.welcome(std::string(95, 'c'))));
    // The three refusals must not have spoiled the client's state, so the genuine WELCOME still
    // opens after them.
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
  // The cases share one client and depend on their order. The last nonce goes 1, 2, 9, 10: the
  // second 2 and the 1 are refused as not new, and 9 shows that gaps pass. The box cut to 20 bytes
  // is below the least of 24. The flagless box opens and takes the nonce to 12, so 13 is new and
  // fails only for its prefix.
  for (const auto& c : cases) {
    const std::optional<curvemessage> m = openmessage(h.c, c.data);
    EXPECT_EQ(m.has_value(), c.opens) << c.what;
    // A refused case has no message to compare.
    if (!m) continue;
    EXPECT_EQ(m->flags, c.flags) << c.what;
    EXPECT_EQ(m->payload, c.payload) << c.what;
  }
}

// Exactly `size` bytes from a blocking socket (its receive time-out set).
bool readexactly(int fd, std::size_t size, std::string& bytes) {
  bytes.assign(size, '\0');
  // A stream socket may give fewer bytes than asked, so it reads on from where the last call
  // stopped.
  for (std::size_t got = 0; got < size;) {
    const ssize_t n = recv(fd, bytes.data() + got, size - got, 0);
    // 0 means that the peer closed, and a negative result an error or the time-out; either way the
    // bytes are too few.
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// The next frame's body, read by the client's own header rule.
std::optional<std::string> nextframe(int fd) {
  std::string header;
  // Two bytes hold the whole header of a short frame, its flags and a one-byte size; reading more
  // at once could block, or take bytes of the body.
  if (!readexactly(fd, 2, header)) return std::nullopt;
  // A long frame's size has eight bytes, of which one is already read, so seven more complete the
  // nine of its header.
  if (readframeheader(header).state == frameheader::partial) {
    std::string rest;
    if (!readexactly(fd, 7, rest)) return std::nullopt;
    header += rest;
  }
  const frameheader h = readframeheader(header);
  std::string body;
  // The size is used only when the header was read whole; `||` stops before the body otherwise.
  if (h.state != frameheader::whole || !readexactly(fd, h.size, body)) return std::nullopt;
  return body;
}

std::string z85text(const std::string& key) {
  // 40 characters for a 32-byte key, and the terminating zero.
  char text[41];
  zmq_z85_encode(text, reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
  return std::string(text, 40);
}

// The other direction: libzmq's own CURVE client against the server side
// above, each box it sends opened by CurveZMQ's rules as the client's
// are, and the server's reply opened by libzmq.
TEST(Curve, LibzmqsClientSpeaksTheseBoxesAndIsKnownByItsLongTermKey) {
  ASSERT_GE(sodium_init(), 0);
  serverside server;
  const auto client = *newcurvekeypair();
  const loopbacklistener listener = listenonloopback(1);
  ASSERT_GE(listener.fd, 0);
  const int listenfd = listener.fd;

  zmq::context_t context(1);
  zmq::socket_t req(context, zmq::socket_type::req);
  req.set(zmq::sockopt::linger, 0);
  // Bounds the last receive, so a reply that libzmq rejects fails the test after two seconds and
  // does not hang it.
  req.set(zmq::sockopt::rcvtimeo, 2000);
  req.set(zmq::sockopt::curve_serverkey, z85text(server.longterm.first));
  req.set(zmq::sockopt::curve_publickey, z85text(client.first));
  req.set(zmq::sockopt::curve_secretkey, z85text(client.second));
  req.connect(listener.endpoint());
  // Connecting goes on in libzmq's I/O thread, and the request only waits in its queue, so this
  // thread is free to play the server below.
  req.send(zmq::buffer(std::string("hello")), zmq::send_flags::dontwait);

  const int fd = accept4(listenfd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Every read from the client is bounded by two seconds; after that readexactly gives false.
  const timeval wait{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string ours = greeting("CURVE");
  // The as-server byte follows the signature (10), the version (2) and the mechanism (20), at 32.
  // CURVE needs one side to be the server, and libzmq's end is the client here.
  ours[32] = '\1';  // as-server
  ASSERT_EQ(send(fd, ours.data(), ours.size(), MSG_NOSIGNAL), 64);
  std::string theirs;
  ASSERT_TRUE(readexactly(fd, 64, theirs));
  EXPECT_EQ(readgreeting(theirs).mechanism, "CURVE");

  // A frame that could not be read becomes an empty body, which cannot carry the name HELLO, so
  // the next assertion reports it.
  const auto hello = readcommand(nextframe(fd).value_or(""));
  ASSERT_TRUE(hello && hello->name == "HELLO" && hello->data.size() == 194u);
  server.clienttransient = hello->data.substr(74, 32);
  // Taken from the command itself and not assumed to be 1, as CurveZMQ asks only that a client's
  // nonces rise.
  const std::string hellononce = hello->data.substr(106, 8);
  EXPECT_EQ(unboxed(hello->data.substr(114), "CurveZMQHELLO---" + hellononce,
                    server.clienttransient, server.longterm.second),
            std::string(64, '\0'));
  const std::string welcome = frame(framecommand, commandbody("WELCOME", server.welcome(std::string(96, 'k'))));
  ASSERT_EQ(send(fd, welcome.data(), welcome.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(welcome.size()));

  const auto initiate = readcommand(nextframe(fd).value_or(""));
  ASSERT_TRUE(initiate && initiate->name == "INITIATE");
  EXPECT_EQ(initiate->data.substr(0, 96), std::string(96, 'k'));
  const auto plain = unboxed(initiate->data.substr(104), "CurveZMQINITIATE" + initiate->data.substr(96, 8),
                             server.clienttransient, server.transient.second);
  ASSERT_TRUE(plain);
  // The client's long-term key as the server learns it: the same as given.
  EXPECT_EQ(z85text(plain->substr(0, 32)), z85text(client.first));
  // The vouch is opened with the key found inside INITIATE, as a server would do that does not
  // know the client beforehand.
  EXPECT_EQ(unboxed(plain->substr(48, 80), "VOUCH---" + plain->substr(32, 16), plain->substr(0, 32),
                    server.transient.second),
            server.clienttransient + server.longterm.first);
  const auto properties = readmetadata(plain->substr(128));
  ASSERT_TRUE(properties);
  std::string why;
  // The check is meant for the peer of a REQ client, so a peer that calls itself REQ must fail it,
  // and the reason must name that type.
  EXPECT_FALSE(peerisreplier(*properties, why));  // libzmq names its socket REQ
  EXPECT_NE(why.find("REQ"), std::string::npos) << why;

  const std::string ready = frame(framecommand, commandbody("READY", server.ready({{"Socket-Type", "REP"}})));
  ASSERT_EQ(send(fd, ready.data(), ready.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ready.size()));
  // The request: the envelope's empty frame, then "hello", each in a box.
  std::vector<std::string> parts;
  // A REQ socket puts an empty delimiter before its body, so one send makes two MESSAGE commands.
  for (int i = 0; i < 2; ++i) {
    const auto m = readcommand(nextframe(fd).value_or(""));
    ASSERT_TRUE(m && m->name == "MESSAGE");
    // The last letter of the prefix tells the direction, C from the client and S from the server,
    // so a box sent back to its maker does not open.
    const auto opened = unboxed(m->data.substr(8), "CurveZMQMESSAGEC" + m->data.substr(0, 8),
                                server.clienttransient, server.transient.second);
    ASSERT_TRUE(opened && !opened->empty());
    parts.push_back(*opened);
  }
  // Each part begins with its flags byte: 01 says that more follows the empty delimiter, and 00
  // marks "hello" as the last.
  EXPECT_EQ(parts, (std::vector<std::string>{"\x01"s, "\x00hello"s}));
  // The outer frames have no flags, since under CURVE the MORE bit travels inside the box. Nonces
  // 2 and 3 follow READY's 1.
  const std::string reply = frame(0, commandbody("MESSAGE", server.message(curvemore, "", 2))) +
                            frame(0, commandbody("MESSAGE", server.message(0, "olleh", 3)));
  ASSERT_EQ(send(fd, reply.data(), reply.size(), MSG_NOSIGNAL), static_cast<ssize_t>(reply.size()));
  zmq::message_t answer;
  ASSERT_TRUE(req.recv(answer));
  // libzmq has opened both boxes and taken off the delimiter, so only the body reaches the caller.
  EXPECT_EQ(answer.to_string(), "olleh");
  close(fd);
  close(listenfd);
}

}  // namespace
