#include "common/counted.h"

#include <gtest/gtest.h>

namespace {

TEST(Counted, TheNounInTheFormForTheCount) {
  const struct {
    std::size_t count;
    const char* one;
    const char* many;
    const char* text;
  } cases[] = {
      {0, "entry", "entries", "0 entries"},
      {1, "entry", "entries", "1 entry"},
      {2, "entry", "entries", "2 entries"},
      {11, "byte", "bytes", "11 bytes"},
      {1000000, "connection held", "connections held", "1000000 connections held"},
      {1, "answered", "answered", "1 answered"},
      {21, "more mount point", "more mount points", "21 more mount points"},
      {4294967295u, "dropped", "dropped", "4294967295 dropped"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(counted(c.count, c.one, c.many), c.text) << c.count << " " << c.one;
  }
}

}  // namespace
