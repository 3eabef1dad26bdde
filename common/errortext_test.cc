#include "common/errortext.h"

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(ErrnoText, IsTheSystemsTextForTheNumber) {
  const struct {
    int number;
    const char* text;
  } cases[] = {
      {ENOENT, "No such file or directory"},
      {EISDIR, "Is a directory"},
      {EMFILE, "Too many open files"},
      {0, "Success"},
      {99'999, "Unknown error 99999"},
  };
  for (const auto& c : cases) EXPECT_EQ(errnotext(c.number), c.text) << c.number;
}

TEST(ErrnoText, ThreadsAskingAtOnceEachGetTheirOwn) {
  std::vector<std::string> texts(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    threads.emplace_back([&texts, i] {
      for (int n = 0; n < 1000; ++n) texts[i] = errnotext(i % 2 ? 99'000 + int(i) : ENOENT);
    });
  }
  for (std::thread& t : threads) t.join();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(texts[i], i % 2 ? "Unknown error " + std::to_string(99'000 + i)
                              : "No such file or directory");
  }
}

}  // namespace
