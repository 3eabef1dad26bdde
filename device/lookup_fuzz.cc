// libFuzzer target for the lookup's pure rules: the first line of the input
// is a mount source (and mount point), the rest a /sys/block link text (and
// the bytes of an attribute read).  Each rule is checked against what it
// must give, worked out here another way.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "device/lookup.h"

namespace {

void check(bool holds) {
  if (!holds) abort();
}

// The tag word at some position, by comparing every window.
bool containstag(std::string_view text) {
  for (std::size_t at = 0; at + tagword.size() <= text.size(); ++at) {
    if (text.compare(at, tagword.size(), tagword) == 0) return true;
  }
  return false;
}

void checktag(std::string_view text) {
  check(istagged(text) == containstag(text));
}

// A disk name is one component under /sys/block, and is the source less
// five bytes, less one more exactly when four or more remain.
void checkstringdiskname(std::string_view source) {
  const auto disk = stringdiskname(source);
  if (!disk) {
    if (source.size() < 5) return;
    std::string_view rest = source.substr(5);
    if (rest.size() >= 4) rest.remove_suffix(1);
    // Refused only when the name would not be one plain component.
    check(rest.empty() || rest == "." || rest == ".." ||
          rest.find('/') != std::string_view::npos);
    return;
  }
  check(!disk->empty() && *disk != "." && *disk != ".." &&
        disk->find('/') == std::string::npos);
  check(source.size() >= 5 && source.compare(5, disk->size(), *disk) == 0);
  const std::size_t dropped = source.size() - 5 - disk->size();
  check(dropped == (source.size() - 5 >= 4 ? 1u : 0u));
}

// The attribute path is the link after "/sys/block//" less exactly six
// components, then "/serial"; nothing only when six cuts are impossible.
void checkattributepath(std::string_view link) {
  const std::string whole = "/sys/block//" + std::string(link);
  const auto separators = std::count(whole.begin(), whole.end(), '/');
  const auto path = attributepath(link);
  check(path.has_value() == (separators >= 6));
  if (!path) return;
  const std::string_view tail = "/serial";
  check(path->size() >= tail.size() &&
        path->compare(path->size() - tail.size(), tail.size(), tail) == 0);
  const std::string stem = path->substr(0, path->size() - tail.size());
  check(whole.compare(0, stem.size(), stem) == 0);
  check(whole.size() > stem.size() && whole[stem.size()] == '/');
  check(separators - std::count(stem.begin(), stem.end(), '/') == 6);
}

// The serial text is the bytes up to the first zero byte.
void checkserialtext(std::string_view bytes) {
  const std::string serial = serialtext(bytes);
  check(bytes.compare(0, serial.size(), serial) == 0);
  check(serial.find('\0') == std::string::npos);
  check(serial.size() == bytes.size() || bytes[serial.size()] == '\0');
}

// A partition's disk is the component before the last.
void checkparentcomponent(std::string_view link) {
  const auto parent = parentcomponent(link);
  const std::size_t last = link.rfind('/');
  if (!parent) {
    check(last == std::string_view::npos || last == 0 || link[last - 1] == '/');
    return;
  }
  check(!parent->empty() && parent->find('/') == std::string::npos);
  check(last != std::string_view::npos && last >= parent->size());
  const std::size_t start = last - parent->size();
  check(link.compare(start, parent->size(), *parent) == 0);
  check(start == 0 || link[start - 1] == '/');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string_view source = input.substr(0, newline);
  const std::string_view link =
      newline == std::string_view::npos ? "" : input.substr(newline + 1);

  checktag(source);
  checkstringdiskname(source);
  checkattributepath(link);
  checkparentcomponent(link);
  checkserialtext(link);
  return 0;
}
