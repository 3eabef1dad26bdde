#include "common/readatmost.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

// What readatmost gives for a file holding `bytes`.
result<std::string> readof(const std::string& bytes, std::size_t most) {
  char path[] = "/tmp/keybytes-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  lseek(fd, 0, SEEK_SET);
  result<std::string> read = readatmost(fd, most);
  close(fd);
  unlink(path);
  return read;
}

TEST(KeyBytes, AFileIsReadToItsEndOrOneBytePastTheBound) {
  const struct {
    std::size_t size;
    std::size_t read;
  } cases[] = {{0, 0}, {41, 41}, {1024, 1024}, {1025, 1025}, {1026, 1025}, {70'000, 1025}};
  for (const auto& c : cases) {
    const std::string bytes(c.size, 'k');
    const result<std::string> read = readof(bytes, 1024);
    ASSERT_TRUE(read) << c.size;
    EXPECT_EQ(*read, bytes.substr(0, c.read)) << c.size;
    EXPECT_EQ(read.why, "") << c.size;
  }
}

TEST(KeyBytes, AReaderIsAskedForNoMoreThanTheBoundAndOneAndRetriedAfterAnInterruption) {
  // Each case's reader answers with its script in order, then the end: a
  // count of bytes it gives, or -1 with the error number.
  const struct {
    const char* what;
    std::vector<std::pair<long, int>> script;
    std::optional<std::string> read;  // nothing: the read fails
    std::string why;
  } cases[] = {
      {"the end at once", {}, "", ""},
      {"in pieces", {{3, 0}, {2, 0}}, "kkkkk", ""},
      {"interrupted between pieces", {{-1, EINTR}, {3, 0}, {-1, EINTR}, {1, 0}}, "kkkk", ""},
      {"failing after data", {{3, 0}, {-1, EIO}, {2, 0}}, std::nullopt, "Input/output error"},
  };
  for (const auto& c : cases) {
    std::size_t next = 0;
    const auto scripted = [&](char* buffer, std::size_t size) -> long {
      if (next == c.script.size()) return 0;
      const auto [count, error] = c.script[next++];
      errno = error;
      if (count > 0) std::memset(buffer, 'k', std::min(size, std::size_t(count)));
      return count;
    };
    const result<std::string> read = readatmost(scripted, 1024);
    EXPECT_EQ(read.value, c.read) << c.what;
    EXPECT_EQ(read.why, c.why) << c.what;
  }
  // A source without end is asked for the bound and one byte, no more.
  std::size_t asked = 0;
  const auto endless = [&asked](char* buffer, std::size_t size) {
    std::memset(buffer, 'k', size);
    asked += size;
    return static_cast<long>(size);
  };
  const result<std::string> read = readatmost(endless, 1024);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), 1025u);
  EXPECT_EQ(asked, 1025u);
}

TEST(KeyBytes, AFailedReadSaysWhy) {
  const int fd = open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  const result<std::string> read = readatmost(fd, 1024);
  EXPECT_FALSE(read);
  EXPECT_EQ(read.why, "Is a directory");
  close(fd);
  // A file is opened without waiting (a FIFO for its writer), and one
  // that cannot be says why, without its path.
  EXPECT_EQ(readfileatmost("/nonexistent/key", 1024).why, "No such file or directory");
  EXPECT_EQ(readfileatmost("/", 1024).why, "Is a directory");
  char fifo[] = "/tmp/readfileatmost-XXXXXX";
  ASSERT_NE(mkdtemp(fifo), nullptr);
  const std::string path = std::string(fifo) + "/pipe";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  const result<std::string> nowriter = readfileatmost(path, 1024);
  EXPECT_EQ(nowriter.value, std::optional<std::string>(""));
  unlink(path.c_str());
  rmdir(fifo);
}

}  // namespace
