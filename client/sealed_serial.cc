// libsealedserial's C interface over the requester's exchange
// (client/requester.h).  No exception crosses it: running out of memory
// becomes a NULL handle or a key status, anything else a query's failure.
// Each query has a ZeroMQ context of its own, so queries share nothing.
// No SIGPIPE reaches the caller: libzmq writes to its TCP connections only
// on its own I/O threads, which block every signal.
#include "client/include/sealed-serial/sealed_serial.h"

#include <chrono>
#include <new>
#include <optional>
#include <string>

#include "client/requester.h"

#define SEALED_SERIAL_API extern "C" __attribute__((visibility("default")))

struct sealed_serial_key {
  CryptoPP::InvertibleRSAFunction rsa;
  std::string publicpem;
  std::string privatepem;
};

struct sealed_serial_result {
  sealed_serial_outcome outcome;
  std::string serial;  // the serial's bytes, for the serial outcome alone
  std::string detail;  // why not, otherwise
};

namespace {

// A key handle holding `rsa`, its PEM texts made once so that reading them
// later changes nothing a query sharing the key could see.
sealed_serial_key* newkey(const CryptoPP::InvertibleRSAFunction& rsa) {
  return new sealed_serial_key{rsa, publickeypem(rsa), privatekeypem(rsa)};
}

// The query proper; throws on running out of memory or a fault of the
// libraries below.
queryanswer ask(const char* endpoint, const sealed_serial_key* key,
                const void* servicekey, std::size_t servicekeysize, int timeoutms) {
  std::optional<std::string> pinned;
  if (servicekey != nullptr) {
    pinned.emplace(static_cast<const char*>(servicekey), servicekeysize);
  }
  const std::chrono::milliseconds timeout(timeoutms < 0 ? 0 : timeoutms);
  const std::string where = endpoint != nullptr ? endpoint : "";
  if (key != nullptr) return askservice(where, key->rsa, timeout, pinned);
  return askservice(where, freshkey(), timeout, pinned);
}

}  // namespace

SEALED_SERIAL_API const char* sealed_serial_version(void) { return SEALED_SERIAL_VERSION; }

SEALED_SERIAL_API const char* sealed_serial_outcome_name(sealed_serial_outcome outcome) {
  switch (outcome) {
    case SEALED_SERIAL_SERIAL: return "serial";
    case SEALED_SERIAL_NOSTICK: return "nostick";
    case SEALED_SERIAL_REFUSED: return "refused";
    case SEALED_SERIAL_NOANSWER: return "noanswer";
    case SEALED_SERIAL_BADREPLY: return "badreply";
    case SEALED_SERIAL_BADKEY: return "badkey";
    case SEALED_SERIAL_UNPROVEN: return "unproven";
  }
  return nullptr;
}

SEALED_SERIAL_API const char* sealed_serial_outcome_text(sealed_serial_outcome outcome) {
  switch (outcome) {
    case SEALED_SERIAL_SERIAL:
      return "the service sealed the tagged USB stick's serial";
    case SEALED_SERIAL_NOSTICK:
      return "the service found no tagged USB stick, or could not read its serial";
    case SEALED_SERIAL_REFUSED:
      return "the service could not seal for this key, or the key is not among "
             "its allowed requesters";
    case SEALED_SERIAL_NOANSWER:
      return "no reply within the time-out";
    case SEALED_SERIAL_BADREPLY:
      return "a reply that does not decrypt with this key, or of more than one frame";
    case SEALED_SERIAL_BADKEY:
      return "the pinned service key is neither 32 bytes nor 40 Z85 characters";
    case SEALED_SERIAL_UNPROVEN:
      return "the service did not prove it holds the pinned service key";
  }
  return "not an outcome";
}

SEALED_SERIAL_API const char* sealed_serial_keystatus_text(sealed_serial_keystatus status) {
  return keystatustext(status);
}

SEALED_SERIAL_API sealed_serial_key* sealed_serial_key_new(void) {
  try {
    return newkey(freshkey());
  } catch (...) {
    return nullptr;
  }
}

SEALED_SERIAL_API sealed_serial_keystatus sealed_serial_key_from_bytes(
    const void* bytes, size_t size, sealed_serial_key** key) {
  if (key == nullptr) return SEALED_SERIAL_KEY_NOTRSA;
  *key = nullptr;
  if (bytes == nullptr && size > 0) return SEALED_SERIAL_KEY_NOTRSA;
  try {
    sealed_serial_keystatus status = SEALED_SERIAL_KEY_NOTRSA;
    const std::string text(static_cast<const char*>(bytes), bytes ? size : 0);
    const auto rsa = readprivatekey(text, status);
    if (rsa) *key = newkey(*rsa);
    return status;
  } catch (...) {
    return SEALED_SERIAL_KEY_NOMEMORY;
  }
}

SEALED_SERIAL_API const char* sealed_serial_key_public_pem(const sealed_serial_key* key) {
  return key != nullptr ? key->publicpem.c_str() : nullptr;
}

SEALED_SERIAL_API const char* sealed_serial_key_private_pem(const sealed_serial_key* key) {
  return key != nullptr ? key->privatepem.c_str() : nullptr;
}

SEALED_SERIAL_API void sealed_serial_key_free(sealed_serial_key* key) { delete key; }

SEALED_SERIAL_API sealed_serial_outcome sealed_serial_query(
    const char* endpoint, const sealed_serial_key* key, const void* service_key,
    size_t service_key_size, int timeout_ms, sealed_serial_result** result) {
  queryanswer answer{SEALED_SERIAL_NOANSWER, ""};
  try {
    answer = ask(endpoint, key, service_key, service_key_size, timeout_ms);
  } catch (const std::exception& e) {
    answer = {SEALED_SERIAL_NOANSWER,
              std::string("the query could not be made: ") + e.what()};
  } catch (...) {
    answer = {SEALED_SERIAL_NOANSWER, "the query could not be made"};
  }
  if (result != nullptr) {
    const bool serial = answer.outcome == SEALED_SERIAL_SERIAL;
    *result = new (std::nothrow) sealed_serial_result{answer.outcome, "", ""};
    try {
      if (*result != nullptr) (serial ? (*result)->serial : (*result)->detail) = answer.text;
    } catch (...) {
      delete *result;
      *result = nullptr;
    }
  }
  return answer.outcome;
}

SEALED_SERIAL_API sealed_serial_outcome sealed_serial_result_outcome(
    const sealed_serial_result* result) {
  return result != nullptr ? result->outcome : SEALED_SERIAL_NOANSWER;
}

SEALED_SERIAL_API const unsigned char* sealed_serial_result_serial(
    const sealed_serial_result* result, size_t* size) {
  const bool serial = result != nullptr && result->outcome == SEALED_SERIAL_SERIAL;
  if (size != nullptr) *size = serial ? result->serial.size() : 0;
  return serial ? reinterpret_cast<const unsigned char*>(result->serial.c_str()) : nullptr;
}

SEALED_SERIAL_API const char* sealed_serial_result_detail(const sealed_serial_result* result) {
  return result != nullptr ? result->detail.c_str() : "";
}

SEALED_SERIAL_API void sealed_serial_result_free(sealed_serial_result* result) { delete result; }
