// Asking a sealed-seriald service for the tagged USB stick's serial, from
// C++: a header-only layer over libsealedserial's C interface
// (sealed_serial.h), with no type but the standard library's.
//
//   #include <sealed-serial/requester.h>
//   sealed_serial::queryresult r = sealed_serial::queryserial(
//       "tcp://127.0.0.1:7902", std::nullopt, std::chrono::seconds(5));
//   switch (r.outcome) { case sealed_serial::queryoutcome::serial: use(r.text); ... }
//
// Pinning the service: with its CURVE public key (the 40 Z85 characters of
// its /etc/sealed-serial/service.key.pub), the query goes over CURVE to
// port 7903, and only a service holding the matching secret key is heard.
//
//   sealed_serial::queryserial("tcp://192.0.2.7:7903", std::nullopt,
//                              std::chrono::seconds(5),
//                              "Yne@$w-vo<fVvi]a<NY6T1ed:M$fCG*[IaLV{hID");
//
// Watching: the answer, then each change of it, the service holding each
// watch until the answer differs (see sealed_serial_watch).
//
//   std::optional<sealed_serial::watchresult> known;
//   for (;;) {
//     known = sealed_serial::watchserial("tcp://127.0.0.1:7902", key, known,
//                                        std::chrono::minutes(1));
//     if (known->changed) use(known->result);
//   }
//
// Expected outcomes are values, never exceptions.  Every name is in the
// namespace sealed_serial; the global names this header gave before still
// name the same things for one release, deprecated
// (SEALED_SERIAL_NO_GLOBAL_NAMES defined before the include leaves them out).
#pragma once

#include <chrono>
#include <climits>
#include <memory>
#include <optional>
#include <string>

#include <sealed-serial/sealed_serial.h>

namespace sealed_serial {

enum class queryoutcome {
  serial = SEALED_SERIAL_SERIAL,      // text: the serial as the service sealed it
                                      // (spaces removed), without the kernel's
                                      // newline; empty when the stick's serial
                                      // attribute is empty
  nostick = SEALED_SERIAL_NOSTICK,    // no tagged stick, or its serial unreadable
  refused = SEALED_SERIAL_REFUSED,    // empty reply: a key the service does not
                                      // allow, or could not seal for
  noanswer = SEALED_SERIAL_NOANSWER,  // no reply within the time-out
  badreply = SEALED_SERIAL_BADREPLY,  // does not decrypt, or not one frame
  badkey = SEALED_SERIAL_BADKEY,      // the private key or the pinned service
                                      // key cannot be used; text says why
  unproven = SEALED_SERIAL_UNPROVEN,  // the service did not prove it holds the
                                      // pinned key (its CURVE handshake failed)
  badargument = SEALED_SERIAL_BADARGUMENT,  // a malformed endpoint, or a host name
                                            // no nameserver knows; nothing asked
  nomemory = SEALED_SERIAL_NOMEMORY,        // memory or descriptors ran out
};

struct queryresult {
  queryoutcome outcome;
  std::string text;    // the serial (without the kernel's newline), or why not
  std::string sealed;  // the serial's bytes as sealed, newline kept; "" unless a serial
};

namespace detail {

// A key from a key file's bytes, or nothing with `why` set.
inline sealed_serial_key* readkey(const std::string& bytes, std::string& why) {
  sealed_serial_key* key = nullptr;
  const sealed_serial_keystatus status =
      sealed_serial_key_from_bytes(bytes.data(), bytes.size(), &key);
  if (status != SEALED_SERIAL_KEY_OK) why = sealed_serial_keystatus_text(status);
  return key;
}

inline int milliseconds(std::chrono::milliseconds timeout) {
  return timeout.count() > INT_MAX ? INT_MAX : static_cast<int>(timeout.count());
}

inline queryresult resultof(sealed_serial_outcome outcome, const sealed_serial_result* result) {
  queryresult r{static_cast<queryoutcome>(outcome), "", ""};
  std::size_t size = 0;
  const unsigned char* serial = sealed_serial_result_serial(result, &size);
  r.text = serial != nullptr ? std::string(reinterpret_cast<const char*>(serial), size)
                             : std::string(sealed_serial_result_detail(result));
  const unsigned char* sealed = sealed_serial_result_sealed(result, &size);
  if (sealed != nullptr) r.sealed.assign(reinterpret_cast<const char*>(sealed), size);
  return r;
}

}  // namespace detail

// The public half of a private key's bytes (PEM or DER, PKCS#8 or PKCS#1)
// as PEM, what an operator puts in the service's allowed requesters;
// nothing, with `why` set, for bytes that are no usable key.
inline std::optional<std::string> publickeypem(const std::string& privatekey,
                                               std::string& why) {
  sealed_serial_key* key = detail::readkey(privatekey, why);
  if (key == nullptr) return std::nullopt;
  std::string pem = sealed_serial_key_public_pem(key);
  sealed_serial_key_free(key);
  return pem;
}

// One exchange with the service at `endpoint` (e.g. "tcp://127.0.0.1:7902").
// `privatekey` holds a key file's bytes; without one a fresh RSA-2048 key is
// made for this query alone.  `servicekey` pins the service (its 32 bytes
// or 40 Z85 characters).  See sealed_serial_query for the rest.
inline queryresult queryserial(const std::string& endpoint,
                               const std::optional<std::string>& privatekey,
                               std::chrono::milliseconds timeout,
                               const std::optional<std::string>& servicekey = std::nullopt) {
  sealed_serial_key* key = nullptr;
  if (privatekey) {
    std::string why;
    key = detail::readkey(*privatekey, why);
    if (key == nullptr) return queryresult{queryoutcome::badkey, why, ""};
  }
  sealed_serial_result* result = nullptr;
  const sealed_serial_outcome outcome = sealed_serial_query(
      endpoint.c_str(), key, servicekey ? servicekey->data() : nullptr,
      servicekey ? servicekey->size() : 0, detail::milliseconds(timeout),
      &result);
  sealed_serial_key_free(key);
  const queryresult r = detail::resultof(outcome, result);
  sealed_serial_result_free(result);
  return r;
}

// What a watch found: the answer now known, whether it differs from the
// one known before, and the library's result it came in (its token), for
// the next watch.
struct watchresult {
  queryresult result;
  bool changed = true;
  std::shared_ptr<const sealed_serial_result> known;
};

// Waits until the service's answer for the key differs from `known`'s (none
// known: the first answer, at once) or `timeout` passes, as
// sealed_serial_watch does; `heartbeat` is its bound on the service's
// silence (zero: SEALED_SERIAL_HEARTBEAT_MS).  Nothing changed: `changed`
// false and the known answer again.  Pass the result as `known` to the
// next watch.
inline watchresult watchserial(const std::string& endpoint,
                               const std::optional<std::string>& privatekey,
                               const std::optional<watchresult>& known,
                               std::chrono::milliseconds timeout,
                               const std::optional<std::string>& servicekey = std::nullopt,
                               std::chrono::milliseconds heartbeat = std::chrono::milliseconds(0)) {
  sealed_serial_key* key = nullptr;
  if (privatekey) {
    std::string why;
    key = detail::readkey(*privatekey, why);
    if (key == nullptr) return watchresult{queryresult{queryoutcome::badkey, why, ""}, true, {}};
  }
  sealed_serial_result* result = nullptr;
  const sealed_serial_outcome outcome = sealed_serial_watch(
      endpoint.c_str(), key, servicekey ? servicekey->data() : nullptr,
      servicekey ? servicekey->size() : 0, known ? known->known.get() : nullptr,
      detail::milliseconds(timeout), detail::milliseconds(heartbeat), &result);
  sealed_serial_key_free(key);
  const bool changed = outcome != SEALED_SERIAL_UNCHANGED;
  watchresult w{detail::resultof(sealed_serial_result_outcome(result), result), changed,
                std::shared_ptr<const sealed_serial_result>(result, sealed_serial_result_free)};
  if (result == nullptr) w.result = queryresult{queryoutcome::nomemory, "memory ran out", ""};
  return w;
}

}  // namespace sealed_serial

#ifndef SEALED_SERIAL_NO_GLOBAL_NAMES
// The global names this header gave before, kept for one release.
using queryoutcome [[deprecated("use sealed_serial::queryoutcome")]] =
    sealed_serial::queryoutcome;
using queryresult [[deprecated("use sealed_serial::queryresult")]] = sealed_serial::queryresult;

[[deprecated("use sealed_serial::publickeypem")]] inline std::optional<std::string>
publickeypem(const std::string& privatekey, std::string& why) {
  return sealed_serial::publickeypem(privatekey, why);
}

[[deprecated("use sealed_serial::queryserial")]] inline sealed_serial::queryresult queryserial(
    const std::string& endpoint, const std::optional<std::string>& privatekey,
    std::chrono::milliseconds timeout,
    const std::optional<std::string>& servicekey = std::nullopt) {
  return sealed_serial::queryserial(endpoint, privatekey, timeout, servicekey);
}
#endif
