/*
 * Checks, table by table, how block device names and /sys links are taken apart and how lookups
 * report failure. The first three tests hand bare strings to the parsers and need no files. The
 * others lay out a small tree under `root_`, which the fixture makes before a test and removes
 * after it, and run the lookups there. A lookup's result holds a value or, in `why`, the error
 * number, step and path of the failure; where both are checked, a value goes with error 0.
 */
#include "device/sysblock.h"
#include "device/systree_fixture.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Empty, ".", ".." and names with a slash are refused, while "..." and ".x" are ordinary names.
// One flag drives both functions, so they must agree.
TEST(SingleComponent, OnlyANameThatStaysInItsFolder) {
  const struct {
    const char* name;
    bool single;
  } cases[] = {
      {"sdb1", true}, {"dm-0", true}, {"...", true}, {".x", true},
      {"", false},    {".", false},   {"..", false}, {"a/b", false},
      {"/", false},   {"sdb/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(issinglecomponent(c.name), c.single) << c.name;
    EXPECT_EQ(singlecomponent(c.name).has_value(), c.single) << c.name;
  }
}

// The five bytes are dropped without being compared to "/dev/": "systemd-1" loses "syste" and
// gives "md-1". What is left must be a single component, so "/dev/" (nothing left) and "/dev/a/b"
// give no name.
TEST(SourceDeviceName, TheSourceLessFiveBytesAsOneComponent) {
  const struct {
    const char* source;
    std::optional<std::string> device;
  } cases[] = {
      {"/dev/sdb1", "sdb1"},
      {"/dev/sdz10", "sdz10"},
      {"systemd-1", "md-1"},
      {"/dev/", std::nullopt},
      {"none", std::nullopt},
      {"/dev/../x", std::nullopt},
      {"/dev/a/b", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sourcedevicename(c.source), c.device) << c.source;
  }
}

// The parent is the next-to-last component of the link's text: "a/b" gives "a", while "/b" has an
// empty one there and "b" has none.
TEST(ParentComponent, NamesTheDiskAboveAPartition) {
  const struct {
    const char* link;
    std::optional<std::string> parent;
  } cases[] = {
      {"../../devices/pci0000:00/0000:00:04.0/usb1/1-1/1-1:1.0/host0/"
       "target0:0:0/0:0:0:0/block/sda/sda10",
       "sda"},
      {"../../devices/virtual/block/loop0p1/x", "loop0p1"},
      {"a/b", "a"},
      {"block/../sda1", std::nullopt},  // would name no entry of its own
      {"block/./sda1", std::nullopt},
      {"block//sda1", std::nullopt},
      {"/b", std::nullopt},
      {"b", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parentcomponent(c.link), c.parent) << c.link;
  }
}

using SysBlockTree = SysTreeFixture;

// What the kernel lists of a block device: its link, and the disk it is
// or is a partition of; each failure with its own error number.
TEST_F(SysBlockTree, DiskOfABlockDeviceAsTheKernelListsIt) {
  const std::string disklink = stick("sdb", usbdevice, "S\n", {"sdb1", "sdb10"});
  // A partition whose entry names no disk above it (the parent is "..").
  mkdirs("sdx1");
  writefile("sdx1/partition", "1\n");
  // Resolves to `sdx1` under the root only because `stick` has already made `devices`: a path
  // through "devices/.." needs that folder to exist.
  link("class/block/sdx1", "../../devices/../sdx1");
  // Entries in class/block lie one folder deeper than those in block/, so the "../" that starts
  // the text from `stick` is cut off and "../../" put in its place.
  const struct {
    const char* device;
    std::optional<std::string> target;  // of its class/block entry
    std::optional<std::string> disk;
    bool partition;
    int error;
  } cases[] = {
      {"sdb", "../../" + disklink.substr(3), "sdb", false, 0},
      {"sdb1", "../../" + disklink.substr(3) + "/sdb1", "sdb", true, 0},
      {"sdb10", "../../" + disklink.substr(3) + "/sdb10", "sdb", true, 0},
      {"sdx1", "../../devices/../sdx1", std::nullopt, false, nodisk},
      {"sdc", std::nullopt, std::nullopt, false, ENOENT},
  };
  for (const auto& c : cases) {
    const lookupresult<std::string> target = kernelblocklink(c.device, root_);
    EXPECT_EQ(target.value, c.target) << c.device;
    const lookupresult<blockdisk> disk = diskofblockdevice(c.device, root_);
    // Stops the test on a mismatch, since the lines below dereference both the result and
    // `c.disk`.
    ASSERT_EQ(disk.value.has_value(), c.disk.has_value()) << c.device;
    EXPECT_EQ(disk.why.error, c.error) << c.device;
    if (!disk) continue;
    EXPECT_EQ(disk->disk, *c.disk) << c.device;
    EXPECT_EQ(disk->partition, c.partition) << c.device;
  }
}

TEST_F(SysBlockTree, ReadsGiveTheirValueOrTheirErrorNumber) {
  mkdirs("folder");
  writefile("name", "luks-0f1e\n");
  writefile("long", std::string(smallfilebytes + 10, 'x'));
  // The link dangles: its text can still be read, but reading through it gives ENOENT.
  link("link", "../devices/x");
  const struct {
    const char* path;
    std::optional<std::string> target;
    int linkerror;
    std::optional<std::string> bytes;
    int readerror;
  } cases[] = {
      {"link", "../devices/x", 0, std::nullopt, ENOENT},
      {"name", std::nullopt, EINVAL, "luks-0f1e\n", 0},
      {"long", std::nullopt, EINVAL, std::string(smallfilebytes, 'x'), 0},
      {"folder", std::nullopt, EINVAL, std::nullopt, EISDIR},
      {"missing", std::nullopt, ENOENT, std::nullopt, ENOENT},
  };
  for (const auto& c : cases) {
    const std::string path = root_ + "/" + c.path;
    // The two reads are given different steps, so that a failure shows it carries back its own
    // caller's step.
    const lookupresult<std::string> target = readlinkwhole(path, lookupstep::devicelink);
    EXPECT_EQ(target.value, c.target) << c.path;
    EXPECT_EQ(target.why.error, c.linkerror) << c.path;
    EXPECT_EQ(target.why.step,
              c.linkerror == 0 ? lookupstep::found : lookupstep::devicelink) << c.path;
    EXPECT_EQ(target.why.path, c.linkerror == 0 ? "" : path) << c.path;
    const lookupresult<std::string> bytes = readsmallfile(path, AT_FDCWD, lookupstep::disk);
    EXPECT_EQ(bytes.value, c.bytes) << c.path;
    EXPECT_EQ(bytes.why.error, c.readerror) << c.path;
    EXPECT_EQ(bytes.why.step, c.readerror == 0 ? lookupstep::found : lookupstep::disk)
        << c.path;
    EXPECT_EQ(bytes.why.path, c.readerror == 0 ? "" : path) << c.path;
  }
}

// A folder's names, or why it cannot be listed: never "none" for an
// error.
TEST_F(SysBlockTree, FolderNamesOrWhyNot) {
  mkdirs("slaves/sdb1");
  mkdirs("slaves/sdc");
  mkdirs("empty");
  writefile("file", "");
  const struct {
    const char* path;
    std::optional<std::vector<std::string>> names;
    int error;
  } cases[] = {
      {"slaves", std::vector<std::string>{"sdb1", "sdc"}, 0},
      {"empty", std::vector<std::string>{}, 0},
      {"file", std::nullopt, ENOTDIR},
      {"missing", std::nullopt, ENOENT},
  };
  for (const auto& c : cases) {
    const std::string path = root_ + "/" + c.path;
    lookupresult<std::vector<std::string>> names = foldernames(path, lookupstep::disk);
    // A folder is listed in no set order, so the names are sorted before they are compared; a
    // failed listing has none to sort.
    if (names.value) std::sort(names.value->begin(), names.value->end());
    EXPECT_EQ(names.value, c.names) << c.path;
    EXPECT_EQ(names.why.error, c.error) << c.path;
    EXPECT_EQ(names.why.path, c.error == 0 ? "" : path) << c.path;
  }
}

}  // namespace
