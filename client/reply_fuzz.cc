// libFuzzer target: what a server sends back, as the requester takes it.
// The first byte says whether more frames followed the first (its low bit)
// and whether the connection received more than any reply holds (the next
// bit); the rest is the first frame, judged for a key made once.  The same
// bytes are also read as an endpoint and as a hosts file, the other texts
// a query reads before it asks, and as a file of known services.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/endpoint.h"
#include "client/exchange.h"
#include "client/knownservices.h"
#include "client/requesterkey.h"

namespace {

const CryptoPP::InvertibleRSAFunction& fuzzkey() {
  static const CryptoPP::InvertibleRSAFunction key = freshkey(1024);
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  answer reply;
  reply.came = true;
  reply.moreframes = (data[0] & 1) != 0;
  reply.toolong = (data[0] & 2) != 0;
  reply.frame = bytes;
  const queryanswer judged = judgereply(fuzzkey(), reply, "tcp://192.0.2.1:7902");
  // Whatever came, only a whole frame of one ciphertext's length can be a
  // serial or tell of no stick; more frames or too many bytes never can.
  const bool opened =
      judged.outcome == SEALED_SERIAL_SERIAL || judged.outcome == SEALED_SERIAL_NOSTICK;
  if (opened && (reply.moreframes || reply.toolong || bytes.size() != 128)) abort();
  if (reply.toolong && judged.outcome != SEALED_SERIAL_BADREPLY) abort();
  std::string why;
  const auto resolved = resolveendpoint(bytes, [&] { return bytes; }, why);
  if (resolved && (resolved->addresses.empty() || !splitendpoint(bytes))) abort();
  for (const std::string& address : resolved ? resolved->addresses : std::vector<std::string>{}) {
    if (addressfamily(address) == 0) abort();
  }
  if (!resolved && why.empty()) abort();
  // Each line that names a host either pins it (a key of 32 bytes, an
  // endpoint that splits) or says why it does not; never both, never none.
  for (const knownservice& line : parseknownservices(bytes, "fuzz").lines) {
    if (line.why.empty() != (line.key.size() == 32)) abort();
    if (!line.key.empty() && line.key.size() != 32) abort();
    if (!splitendpoint(knownendpoint(line))) abort();
  }
  return 0;
}
