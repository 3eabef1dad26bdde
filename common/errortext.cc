#include "common/errortext.h"

#include <cstring>

std::string errnotext(int number) {
  char buffer[128];
  // The GNU strerror_r: its text, in `buffer` or a static one.
  return strerror_r(number, buffer, sizeof buffer);
}
