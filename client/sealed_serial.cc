// libsealedserial's C interface over the requester's exchange
// (client/exchange.h).  No exception crosses it: running out of memory
// becomes a NULL handle, a key status or an outcome, anything else a
// query's failure.  Each query has a connection of its own, so queries
// share nothing.  No SIGPIPE reaches the caller: every write to a
// connection is sent with MSG_NOSIGNAL.
#include "client/include/sealed-serial/sealed_serial.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <new>
#include <optional>
#include <string>

#include "client/knownservices.h"
#include "client/outcomes.h"
#include "client/exchange.h"
#include "client/requesterkey.h"
#include "common/curvekey.h"

#define SEALED_SERIAL_API extern "C" __attribute__((visibility("default")))

struct sealed_serial_key {
  CryptoPP::InvertibleRSAFunction rsa;
  std::string publicpem;
  std::string privatepem;
};

struct sealed_serial_result {
  sealed_serial_outcome outcome;
  std::string sealed;  // the bytes as sealed, for the serial outcome alone
  std::string serial;  // the same without the kernel's newline at the end
  std::string detail;  // why not, otherwise
  std::string token;   // the service's watch token heard with it; "" for a query's (since 1.3.0)
};

namespace {

// errno as the caller left it, whatever the calls below set it to.
struct keeperrno {
  int saved = errno;
  ~keeperrno() { errno = saved; }
};

// The serial without the one newline the kernel ends the attribute with.
std::string withoutnewline(const std::string& sealed) {
  if (!sealed.empty() && sealed.back() == '\n') return sealed.substr(0, sealed.size() - 1);
  return sealed;
}

// A key handle holding `rsa`, its PEM texts made once so that reading them
// later changes nothing a query sharing the key could see.
sealed_serial_key* newkey(const CryptoPP::InvertibleRSAFunction& rsa) {
  return new sealed_serial_key{rsa, publickeypem(rsa), privatekeypem(rsa)};
}

// `text` into `out` of `size` bytes, cut there, NUL-terminated; nothing for
// a NULL `out` or no room.
void copyout(const std::string& text, char* out, std::size_t size) {
  if (out == nullptr || size == 0) return;
  const std::size_t length = std::min(text.size(), size - 1);
  std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(length), out);
  out[length] = '\0';
}

// What the known services' files say of `host`: 1, 0 or -1 as
// sealed_serial_known_service returns, the pin and endpoint for 1, why for -1.
int pinnedbyfiles(const std::string& host, std::string& key, std::string& endpoint,
                  std::string& why) {
  const knownservices known = readknownservices(knownservicefiles());
  if (known.unreadable) {
    for (const std::string& problem : known.problems) why += (why.empty() ? "" : "; ") + problem;
    return -1;
  }
  const knownservice* line = findknownservice(known, host);
  if (line == nullptr) return 0;
  if (!line->why.empty()) {
    why = line->where + ": " + line->why + "; " + line->host + " is not asked unpinned";
    return -1;
  }
  key = line->key;
  endpoint = knownendpoint(*line);
  return 1;
}

// The query proper; throws on running out of memory or a fault of the
// libraries below.  The caller's faults are judged first, before any key
// is made or time counted; a fresh key is made within the time-out.
queryanswer ask(const char* endpoint, const sealed_serial_key* key,
                const void* servicekey, std::size_t servicekeysize, int timeoutms) {
  if (endpoint == nullptr) {
    return {SEALED_SERIAL_BADARGUMENT, "no endpoint (NULL) was given"};
  }
  if (servicekey == nullptr && servicekeysize > 0) {
    return {SEALED_SERIAL_BADARGUMENT, "a service key size without its bytes (NULL)"};
  }
  std::optional<std::string> pinned;
  if (servicekey != nullptr) {
    pinned.emplace(static_cast<const char*>(servicekey), servicekeysize);
  }
  if (const std::optional<queryanswer> fault = callerfault(endpoint, pinned)) return *fault;
  const deadline until =
      boottime::now() + std::chrono::milliseconds(timeoutms < 0 ? 0 : timeoutms);
  if (key != nullptr) return askservice(endpoint, key->rsa, until, pinned);
  const CryptoPP::InvertibleRSAFunction fresh = freshkey();
  if (boottime::now() >= until) {
    return {SEALED_SERIAL_NOANSWER, std::string("no reply from ") + endpoint +
                                        ": the time-out passed while a fresh key was made"};
  }
  return askservice(endpoint, fresh, until, pinned);
}

// The watch proper, as ask() is the query's.
watchanswer watch(const char* endpoint, const sealed_serial_key* key, const void* servicekey,
                  std::size_t servicekeysize, const sealed_serial_result* known, int timeoutms,
                  int heartbeatms) {
  std::optional<watchknown> was;
  if (known != nullptr) {
    was = watchknown{{known->outcome, known->outcome == SEALED_SERIAL_SERIAL ? known->sealed
                                                                             : known->detail},
                     known->token};
  }
  auto fault = [&](queryanswer answer) { return watchanswer{std::move(answer), "", true}; };
  if (endpoint == nullptr) return fault({SEALED_SERIAL_BADARGUMENT, "no endpoint (NULL) was given"});
  if (servicekey == nullptr && servicekeysize > 0) {
    return fault({SEALED_SERIAL_BADARGUMENT, "a service key size without its bytes (NULL)"});
  }
  std::optional<std::string> pinned;
  if (servicekey != nullptr) {
    pinned.emplace(static_cast<const char*>(servicekey), servicekeysize);
  }
  if (const std::optional<queryanswer> wrong = callerfault(endpoint, pinned)) return fault(*wrong);
  const deadline until =
      boottime::now() + std::chrono::milliseconds(timeoutms < 0 ? 0 : timeoutms);
  const std::chrono::milliseconds heartbeat(heartbeatms > 0 ? heartbeatms
                                                            : SEALED_SERIAL_HEARTBEAT_MS);
  if (key != nullptr) return watchservice(endpoint, key->rsa, until, heartbeat, was, pinned);
  const CryptoPP::InvertibleRSAFunction fresh = freshkey();
  return watchservice(endpoint, fresh, until, heartbeat, was, pinned);
}

// A new result for `answer` (NULL when memory ran out).
sealed_serial_result* newresult(const queryanswer& answer, const std::string& token) {
  auto* made = new (std::nothrow) sealed_serial_result{answer.outcome, "", "", "", ""};
  try {
    if (made != nullptr && answer.outcome == SEALED_SERIAL_SERIAL) {
      made->sealed = answer.text;
      made->serial = withoutnewline(answer.text);
    } else if (made != nullptr) {
      made->detail = answer.text;
    }
    if (made != nullptr) made->token = token;
  } catch (...) {
    delete made;
    made = nullptr;
  }
  return made;
}

}  // namespace

SEALED_SERIAL_API const char* sealed_serial_version(void) { return SEALED_SERIAL_VERSION; }

SEALED_SERIAL_API const char* sealed_serial_outcome_name(sealed_serial_outcome outcome) {
  return outcomeword(outcome);
}

SEALED_SERIAL_API const char* sealed_serial_outcome_text(sealed_serial_outcome outcome) {
  return outcomesentence(outcome);
}

SEALED_SERIAL_API const char* sealed_serial_keystatus_text(sealed_serial_keystatus status) {
  return keystatustext(status);
}

SEALED_SERIAL_API sealed_serial_key* sealed_serial_key_new(void) {
  const keeperrno kept;
  try {
    return newkey(freshkey());
  } catch (...) {
    return nullptr;
  }
}

SEALED_SERIAL_API sealed_serial_keystatus sealed_serial_key_from_bytes(
    const void* bytes, size_t size, sealed_serial_key** key) {
  const keeperrno kept;
  if (key == nullptr) return SEALED_SERIAL_KEY_BADARGUMENT;
  *key = nullptr;
  if (bytes == nullptr && size > 0) return SEALED_SERIAL_KEY_BADARGUMENT;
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

SEALED_SERIAL_API int sealed_serial_service_key_from_bytes(const void* bytes, size_t size,
                                                          unsigned char key[32], char* why,
                                                          size_t why_size) {
  const keeperrno kept;
  std::string reason = "no place for the key (NULL), or no bytes (NULL) of a size above 0";
  bool read = false;
  if (key != nullptr && (bytes != nullptr || size == 0)) {
    try {
      const result<std::string> line = curvekeyline(
          std::string_view(static_cast<const char*>(bytes), bytes ? size : 0));
      if (line) std::copy(line->begin(), line->end(), key);
      read = line.value.has_value();
      if (!read) reason = line.why;
    } catch (...) {
      reason = "memory ran out";
    }
  }
  if (why != nullptr && why_size > 0) {
    const std::size_t length = read ? 0 : std::min(reason.size(), why_size - 1);
    std::copy(reason.begin(), reason.begin() + static_cast<std::ptrdiff_t>(length), why);
    why[length] = '\0';
  }
  return read ? 1 : 0;
}

SEALED_SERIAL_API int sealed_serial_known_service(const char* host, unsigned char key[32],
                                                 char* endpoint, size_t endpoint_size,
                                                 char* why, size_t why_size) {
  const keeperrno kept;
  std::string pin, found, reason;
  int status = -1;
  if (host == nullptr || key == nullptr || endpoint == nullptr) {
    reason = "no host, key or endpoint (NULL)";
  } else if (endpoint_size < SEALED_SERIAL_ENDPOINT_SIZE) {
    reason = "no room for the endpoint: SEALED_SERIAL_ENDPOINT_SIZE bytes are needed";
  } else {
    try {
      status = pinnedbyfiles(host, pin, found, reason);
    } catch (...) {
      status = -1;
      reason = "memory ran out";
    }
  }
  if (status == 1) {
    std::copy(pin.begin(), pin.end(), key);
    copyout(found, endpoint, endpoint_size);
  }
  copyout(status == -1 ? reason : "", why, why_size);
  return status;
}

SEALED_SERIAL_API sealed_serial_outcome sealed_serial_query(
    const char* endpoint, const sealed_serial_key* key, const void* service_key,
    size_t service_key_size, int timeout_ms, sealed_serial_result** result) {
  const keeperrno kept;
  queryanswer answer{SEALED_SERIAL_NOANSWER, ""};
  try {
    answer = ask(endpoint, key, service_key, service_key_size, timeout_ms);
  } catch (const std::bad_alloc&) {
    answer = {SEALED_SERIAL_NOMEMORY, "memory ran out"};
  } catch (const std::exception& e) {
    answer = {SEALED_SERIAL_NOANSWER,
              std::string("the query could not be made: ") + e.what()};
  } catch (...) {
    answer = {SEALED_SERIAL_NOANSWER, "the query could not be made"};
  }
  if (result != nullptr) *result = newresult(answer, "");
  return answer.outcome;
}

SEALED_SERIAL_API sealed_serial_outcome sealed_serial_watch(
    const char* endpoint, const sealed_serial_key* key, const void* service_key,
    size_t service_key_size, const sealed_serial_result* known, int timeout_ms,
    int heartbeat_ms, sealed_serial_result** result) {
  const keeperrno kept;
  watchanswer heard{{SEALED_SERIAL_NOANSWER, ""}, "", true};
  try {
    heard = watch(endpoint, key, service_key, service_key_size, known, timeout_ms, heartbeat_ms);
  } catch (const std::bad_alloc&) {
    heard = {{SEALED_SERIAL_NOMEMORY, "memory ran out"}, "", true};
  } catch (const std::exception& e) {
    heard = {{SEALED_SERIAL_NOANSWER, std::string("the watch could not be made: ") + e.what()},
             "",
             true};
  } catch (...) {
    heard = {{SEALED_SERIAL_NOANSWER, "the watch could not be made"}, "", true};
  }
  if (result != nullptr) *result = newresult(heard.answer, heard.token);
  return heard.changed ? heard.answer.outcome : SEALED_SERIAL_UNCHANGED;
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

SEALED_SERIAL_API const unsigned char* sealed_serial_result_sealed(
    const sealed_serial_result* result, size_t* size) {
  const bool serial = result != nullptr && result->outcome == SEALED_SERIAL_SERIAL;
  if (size != nullptr) *size = serial ? result->sealed.size() : 0;
  return serial ? reinterpret_cast<const unsigned char*>(result->sealed.c_str()) : nullptr;
}

SEALED_SERIAL_API const char* sealed_serial_result_detail(const sealed_serial_result* result) {
  return result != nullptr ? result->detail.c_str() : "";
}

SEALED_SERIAL_API void sealed_serial_result_free(sealed_serial_result* result) { delete result; }
