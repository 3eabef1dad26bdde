#include "service/requesters.h"

#include <sys/inotify.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

namespace {

TEST(Requesters, KeyFilesAreThoseEndingInPem) {
  const struct {
    const char* name;
    bool pem;
  } cases[] = {
      {"alice.pem", true},  {".pem", true},        {"a.b.pem", true},  {"alice.PEM", false},
      {"alice.pem~", false}, {".alice.pem.swp", false}, {"alice", false}, {"pem", false},
      {"alice.pub", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ispemname(c.name), c.pem) << c.name;
}

TEST(Requesters, OnlyRegularFilesAreRead) {
  const struct {
    mode_t mode;
    const char* why;  // nullptr: read
  } cases[] = {
      {S_IFREG | 0644, nullptr},
      {S_IFREG | 0000, nullptr},  // its read says why
      {S_IFDIR | 0755, "a folder, not a file"},
      {S_IFIFO | 0644, "a FIFO, not a file"},
      {S_IFCHR | 0666, "a device, not a file"},
      {S_IFBLK | 0660, "a device, not a file"},
      {S_IFSOCK | 0777, "a socket, not a file"},
  };
  for (const auto& c : cases) {
    const auto why = notregularwhy(c.mode);
    EXPECT_EQ(why.has_value(), c.why != nullptr) << std::oct << c.mode;
    if (why && c.why) {
      EXPECT_EQ(*why, c.why);
    }
  }
}

TEST(Requesters, WatchesTheFolderAndTheTwoAboveIt) {
  using paths = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(watchedpaths("/etc/sealed-serial/requesters"),
            (paths{{"/etc/sealed-serial/requesters", ""},
                   {"/etc/sealed-serial", "requesters"},
                   {"/etc", "sealed-serial"}}));
  EXPECT_EQ(watchedpaths("/etc/sealed-serial/requesters/"),
            watchedpaths("/etc/sealed-serial/requesters"));
  EXPECT_EQ(watchedpaths("/keys"), (paths{{"/keys", ""}, {"/", "keys"}}));
}

TEST(Requesters, EventsThatMayChangeTheAllowedSet) {
  const watchedfolder folder{1, ""};
  const watchedfolder above{2, "requesters"};
  const struct {
    const watchedfolder& watch;
    uint32_t mask;
    const char* name;
    bool matters;
  } cases[] = {
      {folder, IN_CLOSE_WRITE, "alice.pem", true},
      {folder, IN_MOVED_TO, "alice.pem", true},
      {folder, IN_DELETE, "alice.pem", true},
      {folder, IN_ATTRIB, "alice.pem", true},
      {folder, IN_CREATE, "alice.pem.tmp", false},
      {folder, IN_CLOSE_WRITE, "notes.txt", false},
      {folder, IN_DELETE_SELF, "", true},
      {folder, IN_MOVE_SELF, "", true},
      {folder, IN_IGNORED, "", true},
      {above, IN_CREATE | IN_ISDIR, "requesters", true},
      {above, IN_DELETE | IN_ISDIR, "requesters", true},
      {above, IN_MOVED_FROM | IN_ISDIR, "requesters", true},
      {above, IN_CLOSE_WRITE, "service.key", false},
      {above, IN_CREATE, "alice.pem", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(eventmatters(c.watch, c.mask, c.name), c.matters)
        << c.watch.onlyname << " " << std::hex << c.mask << " " << c.name;
  }
}

}  // namespace
