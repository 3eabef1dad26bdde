#include "service/allowedfolder.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "sealing/allowedkeys.h"
#include "sealing/sealing.h"
#include "service/requester_keys_fixture.h"

namespace {

TEST(AllowedFolder, KeyFilesAreThoseEndingInPem) {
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

TEST(AllowedFolder, OnlyRegularFilesAreRead) {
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

TEST(AllowedFolder, WatchesTheFolderAndTheTwoAboveIt) {
  using paths = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(watchedpaths("/etc/sealed-serial/requesters"),
            (paths{{"/etc/sealed-serial/requesters", ""},
                   {"/etc/sealed-serial", "requesters"},
                   {"/etc", "sealed-serial"}}));
  EXPECT_EQ(watchedpaths("/etc/sealed-serial/requesters/"),
            watchedpaths("/etc/sealed-serial/requesters"));
  EXPECT_EQ(watchedpaths("/keys"), (paths{{"/keys", ""}, {"/", "keys"}}));
}

TEST(AllowedFolder, EventsThatMayChangeTheAllowedSet) {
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

// The service's own watch over a real folder in a temporary tree
// (TMP/etc/requesters, watched with the two folders above it), changed as
// an operator changes it.  Judged at one fixed time before the watch
// began, so that only what inotify tells makes the folder be read again
// (never the timed reading of a watch that could not be set).
class WatchedFolder : public ::testing::Test {
 protected:
  std::filesystem::path top, etc, folder;
  requesterkeyfiles alice = newrequesterkey(), bob = newrequesterkey();

  void SetUp() override {
    char name[] = "/tmp/allowedfolder.XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    top = name;
    etc = top / "etc";
    folder = etc / "requesters";
    std::filesystem::create_directories(folder);
  }
  void TearDown() override { std::filesystem::remove_all(top); }

  static void write(const std::filesystem::path& path, const std::string& bytes) {
    // Written aside and renamed into place, as editors and cp do it or not:
    // either way the folder tells of it.
    std::ofstream(path, std::ios::binary) << bytes;
  }

  folderchange changed;

  // The folder watched, then read, as the service does it.
  allowedrequesters watched() {
    changed = watchfolder(folder.string());
    return readrequesters(folder.string(), folderfiles());
  }

  // Who is answered now, the folder read again if the watch says it may
  // have changed: "alice", "bob", "alice bob", "everyone" or "no one".
  std::string answered(allowedrequesters& allowed, const requesterkeyfiles& a,
                       const requesterkeyfiles& b) {
    if (changed(clocktime{})) rereadrequesters(allowed);
    if (!allowed.restricted) return "everyone";
    std::string who;
    if (allowed.keys.count(keyidentity(requesterkey(a.der)))) who += "alice";
    if (allowed.keys.count(keyidentity(requesterkey(b.der)))) who += who.empty() ? "bob" : " bob";
    return who.empty() ? "no one" : who;
  }
};

TEST_F(WatchedFolder, EachChangeIsSeenByTheNextRequest) {
  allowedrequesters allowed = watched();
  // Nothing changed: nothing to read again, for a request costs no reading.
  EXPECT_FALSE(changed(clocktime{}));
  EXPECT_EQ(answered(allowed, alice, bob), "everyone");
  // A key added.
  write(folder / "alice.pem", alice.pem);
  EXPECT_EQ(answered(allowed, alice, bob), "alice");
  // Its file changed in place to another key.
  write(folder / "alice.pem", bob.pem);
  EXPECT_EQ(answered(allowed, alice, bob), "bob");
  // A file not named .pem changes nothing, and is not a change.
  write(folder / "notes.txt", alice.pem);
  EXPECT_FALSE(changed(clocktime{}));
  EXPECT_EQ(answered(allowed, alice, bob), "bob");
  // Removed.
  std::filesystem::remove(folder / "alice.pem");
  EXPECT_EQ(answered(allowed, alice, bob), "everyone");
  // The folder replaced by another, made aside and renamed over it.
  const std::filesystem::path aside = etc / "requesters.new";
  std::filesystem::create_directory(aside);
  write(aside / "alice.pem", alice.pem);
  std::filesystem::remove_all(folder);
  std::filesystem::rename(aside, folder);
  EXPECT_EQ(answered(allowed, alice, bob), "alice");
  // The new folder is watched in its turn.
  write(folder / "bob.pem", bob.pem);
  EXPECT_EQ(answered(allowed, alice, bob), "alice bob");
  // The folder removed: no .pem file, everyone.
  std::filesystem::remove_all(folder);
  EXPECT_EQ(answered(allowed, alice, bob), "everyone");
  // Made again, with a key, and watched again.
  std::filesystem::create_directory(folder);
  write(folder / "bob.pem", bob.pem);
  EXPECT_EQ(answered(allowed, alice, bob), "bob");
  std::filesystem::remove(folder / "bob.pem");
  EXPECT_EQ(answered(allowed, alice, bob), "everyone");
}

TEST_F(WatchedFolder, TheFolderAboveRemovedAndMadeAgain) {
  allowedrequesters allowed = watched();
  write(folder / "alice.pem", alice.pem);
  EXPECT_EQ(answered(allowed, alice, bob), "alice");
  std::filesystem::remove_all(etc);
  EXPECT_EQ(answered(allowed, alice, bob), "everyone");
  std::filesystem::create_directories(folder);
  write(folder / "bob.pem", bob.pem);
  EXPECT_EQ(answered(allowed, alice, bob), "bob");
}

}  // namespace
