// CurveZMQ's client side, as ZMTP's CURVE mechanism carries it: HELLO,
// WELCOME with its cookie, INITIATE with the vouch and metadata, READY,
// then MESSAGE boxes each way.  Pure but for libsodium's randomness:
// every function takes and gives command data as byte strings, boxes are
// crypto_box's (the MAC, then the ciphertext) under the nonces CurveZMQ
// names.  The connection (client/connection.h) sends and reads them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/zmtp.h"

// One connection's CURVE state on the client's side.  Keys are 32 bytes.
struct curveclient {
  std::string serverkey;                  // S, the pinned one
  std::string publickey, secretkey;       // C, the client's long-term pair
  std::string transientpublic, transientsecret;  // C', this connection's
  std::string servertransient;            // S', from WELCOME
  std::string cookie;                     // from WELCOME, sent back in INITIATE
  std::string sessionkey;                 // crypto_box_beforenm(S', C')
  std::uint64_t sentnonce = 0;            // the last short nonce sent
  std::uint64_t receivednonce = 0;        // the last short nonce the server sent
};

// A client for `serverkey` holding the long-term pair given, with a fresh
// transient pair.  Nothing when libsodium cannot start.
std::optional<curveclient> newcurveclient(const std::string& serverkey,
                                          const std::string& publickey,
                                          const std::string& secretkey);

// A long-term key pair: public, then secret.  Nothing when libsodium
// cannot start.
std::optional<std::pair<std::string, std::string>> newcurvekeypair();

// HELLO's command body (200 bytes): version 1.0, padding, C', the short
// nonce, and the signature box of 64 zero bytes from C' to S.
std::string hellobody(curveclient& c);

// WELCOME's data (its name taken off) opened with C' and S: S' and the
// cookie kept.  False for data of another size or a box that does not
// open: a server that does not hold S's secret key.
bool readwelcome(curveclient& c, std::string_view data);

// INITIATE's command body: the cookie, the short nonce, and the box from
// C' to S' of C, the vouch (C' and S boxed from C to S') and `properties`.
std::string initiatebody(curveclient& c, const metadata& properties);

// READY's data opened with the session key: the server's metadata; nothing
// for a box that does not open, a nonce not above the last, or metadata
// that is none.
std::optional<metadata> readready(curveclient& c, std::string_view data);

// A MESSAGE command's body carrying `payload` with `flags` (MORE 0x01,
// COMMAND 0x02), boxed from the client.
inline constexpr unsigned char curvemore = 0x01;
inline constexpr unsigned char curvecommand = 0x02;
std::string messagebody(curveclient& c, unsigned char flags, std::string_view payload);

// A MESSAGE's data (its name taken off) from the server, opened: its flags
// and payload; nothing for one shorter than a box, a nonce not above the
// last, or a box that does not open.
struct curvemessage {
  unsigned char flags = 0;
  std::string payload;
};
std::optional<curvemessage> openmessage(curveclient& c, std::string_view data);
