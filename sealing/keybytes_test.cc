#include "sealing/keybytes.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace {

// What readatmost gives for a file holding `bytes`.
std::optional<std::string> readof(const std::string& bytes, std::size_t most, std::string& why) {
  char path[] = "/tmp/keybytes-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  // The write left the offset at the end of the file; without going back, the read would find no
  // bytes.
  lseek(fd, 0, SEEK_SET);
  std::optional<std::string> read = readatmost(fd, most, why);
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
    std::string why;
    const std::string bytes(c.size, 'k');
    const std::optional<std::string> read = readof(bytes, 1024, why);
    ASSERT_TRUE(read) << c.size;
    EXPECT_EQ(*read, bytes.substr(0, c.read)) << c.size;
    EXPECT_EQ(why, "") << c.size;
  }
}

TEST(KeyBytes, AFailedReadSaysWhy) {
  std::string why;
  // A directory opens for reading but refuses read itself, so the failure arises inside readatmost
  // and not in open.
  const int fd = open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(readatmost(fd, 1024, why));
  EXPECT_EQ(why, "Is a directory");
  close(fd);
}

}  // namespace
