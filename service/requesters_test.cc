#include "service/requesters.h"

#include <map>

#include <gtest/gtest.h>

#include "sealing/sealing.h"
#include "service/requester_keys_fixture.h"

namespace {

// The allowed folder as a script sets it: its listing, each file's bytes
// (nothing: it cannot be read), and the files read.
struct scriptedfolder final : foldersystem {
  folderlisting listing;
  std::map<std::string, std::optional<std::string>> files;
  mutable int reads = 0;

  scriptedfolder(folderlisting l = {}, std::map<std::string, std::optional<std::string>> f = {})
      : listing(std::move(l)), files(std::move(f)) {}
  folderlisting list(const std::string&) const override { return listing; }
  std::optional<std::string> read(const std::string&, const std::string& name,
                                  std::string& why) const override {
    ++reads;
    const auto found = files.find(name);
    const std::optional<std::string> bytes =
        found == files.end() ? std::nullopt : found->second;
    if (!bytes) why = "cannot be read: Permission denied";
    return bytes;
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
    scriptedfolder folder{c.listing, c.files};
    admission gate{readrequesters("/requesters", folder), {}};
    EXPECT_EQ(admitted(gate, keyof(alice), "10.0.0.1", clocknow()), c.alice) << c.what;
    EXPECT_EQ(admitted(gate, keyof(bob), "10.0.0.2", clocknow()), c.bob) << c.what;
  }
}

TEST(Admission, NoFileIsReadForARequestOnlyWhenReadAgain) {
  const requesterkeyfiles alice = newrequesterkey(), bob = newrequesterkey();
  scriptedfolder folder{{{"alice.pem"}, ""}, {{"alice.pem", alice.pem}}};
  admission gate{readrequesters("/requesters", folder), {}};
  EXPECT_FALSE(admitted(gate, keyof(bob), "10.0.0.2", clocknow()));
  // bob.pem added, the folder not yet read again: no file is read for a
  // request.
  folder.listing.names.push_back("bob.pem");
  folder.files["bob.pem"] = bob.pem;
  EXPECT_FALSE(admitted(gate, keyof(bob), "10.0.0.2", clocknow()));
  EXPECT_EQ(folder.reads, 1);
  rereadrequesters(gate.allowed);
  EXPECT_TRUE(admitted(gate, keyof(bob), "10.0.0.2", clocknow()));
  EXPECT_TRUE(admitted(gate, keyof(alice), "10.0.0.1", clocknow()));
  EXPECT_EQ(folder.reads, 3);
}

TEST(Admission, AtMost10000PemFilesAreRead) {
  const requesterkeyfiles alice = newrequesterkey();
  scriptedfolder folder;
  for (int i = 0; i < 10'000; ++i) folder.listing.names.push_back(std::to_string(i) + ".pem");
  folder.listing.names.push_back("zz-alice.pem");
  folder.files["zz-alice.pem"] = alice.pem;
  admission gate{readrequesters("/requesters", folder), {}};
  EXPECT_EQ(folder.reads, 10'000);
  EXPECT_FALSE(admitted(gate, keyof(alice), "10.0.0.1", clocknow()));
  // One fewer and alice's file is read.
  folder.listing.names.erase(folder.listing.names.begin());
  folder.reads = 0;
  rereadrequesters(gate.allowed);
  EXPECT_TRUE(admitted(gate, keyof(alice), "10.0.0.1", clocknow()));
  EXPECT_EQ(folder.reads, 10'000);
}

}  // namespace
