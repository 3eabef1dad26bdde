// libFuzzer target: request bytes in, reply bytes out, as the service
// handles them, with a fixed serial in place of the device lookup.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <cryptopp/cryptlib.h>

#include "sealing/sealing.h"

namespace {

bool lookedup = false;

std::string fixedserial() {
  lookedup = true;
  return "0A1 B2C 3D4\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view request(reinterpret_cast<const char*>(data), size);
  lookedup = false;
  try {
    CryptoPP::RSAFunction key = requesterkey(request);
    const std::string reply = sealfor(key, fixedserial);
    // A reply is empty or a whole ciphertext block of at least 42 bytes.
    if (!reply.empty() && reply.size() < 42) abort();
    if (!lookedup) abort();
  } catch (const CryptoPP::Exception&) {
    // Refused by the key decoder: must be before any lookup.
    if (lookedup) abort();
  }
  return 0;
}
