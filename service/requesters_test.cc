/*
 * Checks who is answered for a given state of the allowed folder, without touching a real folder
 * or inotify. Tables first try the rules on names, file modes, watched paths and events one by
 * one. The admission tests then run the whole path: readrequesters takes the keys from a
 * scriptedfolder, and admitted asks it for changes, reads again if told of one, and judges the
 * key. The script is shared with the gate through pointers, so a test can edit the folder between
 * two requests.
 */
#include "service/requesters.h"

#include <sys/inotify.h>
#include <sys/stat.h>

#include <map>

#include <gtest/gtest.h>

#include "sealing/sealing.h"
#include "service/requester_keys_fixture.h"

namespace {

// Only the last four characters count, in their exact case: ".pem" alone passes, while "pem" is
// shorter than the suffix.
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
    // A failed EXPECT does not end the test, so this keeps an empty `why` from being dereferenced.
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
  // Without dropping the last slash, the climb would find an empty name after it and stop at the
  // folder itself.
  EXPECT_EQ(watchedpaths("/etc/sealed-serial/requesters/"),
            watchedpaths("/etc/sealed-serial/requesters"));
  // The climb ends at the root, so this folder has one path above it instead of two.
  EXPECT_EQ(watchedpaths("/keys"), (paths{{"/keys", ""}, {"/", "keys"}}));
}

// A key written as "alice.pem.tmp" and then renamed counts at the rename, when the name first ends
// in ".pem". In a folder above, only the one name on the way down counts, so even "alice.pem"
// there is passed over.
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

// The allowed folder as a script sets it: its listing, each file's bytes
// (nothing: it cannot be read), and whether it changed since it was read.
struct scriptedfolder {
  folderlisting listing;
  std::map<std::string, std::optional<std::string>> files;
  bool changed = false;
  // Counts failed reads too.
  int reads = 0;

  // The calls hold `this`, so the script must stay in place and outlive any gate made from it.
  foldersystem calls() {
    foldersystem s;
    s.list = [this](const std::string&) { return listing; };
    s.read = [this](const std::string&, const std::string& name, std::string& why) {
      ++reads;
      // A listed name with no entry in `files` gets an empty one here, and so reads as a file that
      // cannot be read.
      const std::optional<std::string> bytes = files[name];
      if (!bytes) why = "cannot be read: Permission denied";
      return bytes;
    };
    // A change is told once and then forgotten, so one change brings one new reading, however many
    // requests follow.
    s.changed = [this](clocktime) { return std::exchange(changed, false); };
    return s;
  }
};

// Takes the key from the request's DER bytes while the folder holds PEM, so a match shows that
// both forms give the same identity.
CryptoPP::RSAFunction keyof(const requesterkeyfiles& files) { return requesterkey(files.der); }

TEST(Admission, OnlyTheKeysOfTheFolderArePassedWhenItHoldsAPemFile) {
  const requesterkeyfiles alice = newrequesterkey(), bob = newrequesterkey();
  const struct {
    const char* what;
    folderlisting listing;
    std::map<std::string, std::optional<std::string>> files;
    bool alice, bob;
  } cases[] = {
      {"no folder, or an empty one: everyone", {}, {}, true, true},
      {"alice.pem: alice alone", {{".", "..", "alice.pem"}, ""}, {{"alice.pem", alice.pem}}, true,
       false},
      {"both", {{"bob.pem", "alice.pem"}, ""}, {{"alice.pem", alice.pem}, {"bob.pem", bob.pem}},
       true, true},
      {"a key in a file not named .pem: everyone",
       {{"alice.txt"}, ""}, {{"alice.txt", alice.pem}}, true, true},
      {"a .pem file that cannot be read: no one", {{"alice.pem"}, ""}, {{"alice.pem", {}}},
       false, false},
      {"a .pem file that is not a key: no one", {{"alice.pem"}, ""},
       {{"alice.pem", "not a key"}}, false, false},
      {"a folder that cannot be listed: no one", {{}, "cannot be read: Permission denied"}, {},
       false, false},
      {"a folder listed in part: the keys read", {{"alice.pem"}, "cannot be listed: I/O error"},
       {{"alice.pem", alice.pem}}, true, false},
  };
  for (const auto& c : cases) {
    // `changed` stays false, so the reading made by readrequesters decides both requests.
    scriptedfolder folder{c.listing, c.files};
    admission gate{readrequesters("/requesters", folder.calls()), {}};
    EXPECT_EQ(admitted(gate, keyof(alice), "10.0.0.1", clocknow()), c.alice) << c.what;
    EXPECT_EQ(admitted(gate, keyof(bob), "10.0.0.2", clocknow()), c.bob) << c.what;
  }
}

TEST(Admission, TheFolderIsReadAgainOnlyWhenItMayHaveChanged) {
  const requesterkeyfiles alice = newrequesterkey(), bob = newrequesterkey();
  scriptedfolder folder{{{"alice.pem"}, ""}, {{"alice.pem", alice.pem}}};
  admission gate{readrequesters("/requesters", folder.calls()), {}};
  EXPECT_FALSE(admitted(gate, keyof(bob), "10.0.0.2", clocknow()));
  // bob.pem added, the change not yet told: no file is read for a request.
  folder.listing.names.push_back("bob.pem");
  folder.files["bob.pem"] = bob.pem;
  EXPECT_FALSE(admitted(gate, keyof(bob), "10.0.0.2", clocknow()));
  // The one read is of alice.pem, when the gate was made.
  EXPECT_EQ(folder.reads, 1);
  folder.changed = true;
  EXPECT_TRUE(admitted(gate, keyof(bob), "10.0.0.2", clocknow()));
  EXPECT_TRUE(admitted(gate, keyof(alice), "10.0.0.1", clocknow()));
  // The change makes the next request read both files, 1 + 2 = 3; the request after it reads none.
  EXPECT_EQ(folder.reads, 3);
}

TEST(Admission, AtMost10000PemFilesAreRead) {
  const requesterkeyfiles alice = newrequesterkey();
  scriptedfolder folder;
  // None of these names has bytes in the script, so their reads fail, yet each uses up one of the
  // 10,000 places.
  for (int i = 0; i < 10'000; ++i) folder.listing.names.push_back(std::to_string(i) + ".pem");
  folder.listing.names.push_back("zz-alice.pem");
  folder.files["zz-alice.pem"] = alice.pem;
  admission gate{readrequesters("/requesters", folder.calls()), {}};
  EXPECT_EQ(folder.reads, 10'000);
  // Places go in listing order, so the 10,001st name is passed over. The folder still restricts,
  // with no key read, and alice is refused.
  EXPECT_FALSE(admitted(gate, keyof(alice), "10.0.0.1", clocknow()));
  // One fewer and alice's file is read.
  folder.listing.names.erase(folder.listing.names.begin());
  // Starts the count again, so that the last check sees the second reading alone.
  folder.reads = 0;
  // Editing the listing tells the gate nothing; without this it would go on with the first reading
  // and refuse alice again.
  folder.changed = true;
  EXPECT_TRUE(admitted(gate, keyof(alice), "10.0.0.1", clocknow()));
  EXPECT_EQ(folder.reads, 10'000);
}

}  // namespace
