// libFuzzer target for the lookup's pure rules: the first line of the input
// is a mount source, the rest a /sys/block link text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "device/lookup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string_view source = input.substr(0, newline);
  const std::string_view link =
      newline == std::string_view::npos ? "" : input.substr(newline + 1);

  (void)istagged(source);
  const std::string device = devicename(source);
  if (!device.empty() && (device.find('/') != std::string::npos ||
                          device == "." || device == "..")) {
    abort();  // would leave /sys/block
  }
  if (device.size() > source.size()) abort();

  // readlink gives at most 256 bytes.
  const auto path = attributepath(link.substr(0, 256));
  if (path) {
    const std::string_view tail = "/serial";
    if (path->size() < tail.size() || path->size() > 269 ||
        path->compare(path->size() - tail.size(), tail.size(), tail) != 0) {
      abort();
    }
  }
  const std::string serial = serialtext(link);
  if (serial.size() > link.size() ||
      serial.find('\0') != std::string::npos) {
    abort();
  }
  return 0;
}
