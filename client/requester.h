// Asking a sealed-seriald service for the tagged USB stick's serial.
//
//   #include <sealed-serial/requester.h>
//   queryresult r = queryserial("tcp://127.0.0.1:7902", std::nullopt,
//                               std::chrono::seconds(5));
//   switch (r.outcome) { case queryoutcome::serial: use(r.text); ... }
//
// Pinning the service: with its CURVE public key (the 40 Z85 characters of
// its /etc/sealed-serial/service.key.pub), the query goes over CURVE to
// port 7903, and only a service holding the matching secret key is heard.
//
//   queryserial("tcp://192.0.2.7:7903", std::nullopt, std::chrono::seconds(5),
//               "Yne@$w-vo<fVvi]a<NY6T1ed:M$fCG*[IaLV{hID");
//
// Expected outcomes are values, never exceptions.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <cryptopp/rsa.h>

enum class queryoutcome {
  serial,    // text: the serial as the service sealed it (spaces removed);
             // empty when the stick's serial attribute is empty
  nostick,   // the service found no tagged stick, or could not read its serial
  refused,   // empty reply: the key is not among the service's allowed
             // requesters, or the service could not seal for it
  noanswer,  // no reply within the time-out (or nothing listening)
  badreply,  // a reply that does not decrypt with this key, or of more than one frame
  badkey,    // the private key or the pinned service key given could not
             // be used; text says why
  unproven,  // the service did not prove it holds the pinned key: its CURVE
             // handshake failed (another key, or no CURVE server at all)
};

struct queryresult {
  queryoutcome outcome;
  std::string text;  // the serial, or a description of the failure
};

// Reads an RSA private key as people have them: PEM or DER, PKCS#8
// ("PRIVATE KEY") or PKCS#1 ("RSA PRIVATE KEY").  Nothing, with `why` set,
// for anything else, encrypted PEM included.
std::optional<CryptoPP::InvertibleRSAFunction> readprivatekey(
    const std::string& bytes, std::string& why);

// The DER SubjectPublicKeyInfo of a key's public half: the request.
std::string publickeyrequest(const CryptoPP::RSAFunction& key);

// The same as PEM ("-----BEGIN PUBLIC KEY-----"), as `openssl pkey -pubout`
// writes it: what an operator puts in the service's allowed requesters.
std::string publickeypem(const CryptoPP::RSAFunction& key);

// The plaintext of a reply (RSAES-OAEP, SHA-1, MGF1-SHA-1, empty label);
// nothing when it does not decrypt.
std::optional<std::string> openreply(const CryptoPP::InvertibleRSAFunction& key,
                                     const std::string& reply);

// One exchange with the service at `endpoint` (e.g. "tcp://127.0.0.1:7902").
// `privatekey` holds a key file's bytes (see readprivatekey); without one a
// fresh RSA-2048 key is made for this query alone.  The request carries the
// key's modulus and public exponent only.  When the connection that carried
// the request closes before the reply (a service stopping for a restart),
// the request is asked again at once on a fresh socket, three asks at most
// within the time-out.  A reply frame far longer than the key's modulus is
// not taken in (its connection is dropped and counts as such a loss, so the
// query ends as noanswer after the third ask or at the time-out).
//
// `servicekey` pins the service: its CURVE public key, as its 32 bytes or
// its 40 Z85 characters.  The query then goes over CURVE with that server
// key and a client key pair made for it alone, and ends as unproven, before
// the time-out, once the handshake shows the service does not hold the
// matching secret key: at once when the peer answers outside CURVE's
// protocol or refuses, or at the second failed handshake in a row (libzmq
// reconnects by itself), so that one lost connection is not taken for an
// impostor.
queryresult queryserial(const std::string& endpoint,
                        const std::optional<std::string>& privatekey,
                        std::chrono::milliseconds timeout,
                        const std::optional<std::string>& servicekey = std::nullopt);
