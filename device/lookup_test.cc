#include "device/lookup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(IsTagged, MatchesTheWordAnywhereInTheMountPointOnly) {
  const struct {
    const char* mountpoint;
    bool tagged;
  } cases[] = {
      {"/mnt/KELDOMARE", true},
      {"/media/x/KELDOMARE2", true},
      {"/KELDOMAREdata", true},
      {"/mnt/keldomare", false},
      {"/mnt/KELDOMAR", false},
      {"/mnt/KELDO MARE", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(istagged(c.mountpoint), c.tagged) << c.mountpoint;
  }
}

TEST(DeviceName, DropsFiveBytesThenThePartitionByte) {
  const struct {
    const char* source;
    const char* device;
  } cases[] = {
      {"/dev/sdb1", "sdb"},
      {"/dev/sdb", "sdb"},
      {"/dev/sdc12", "sdc1"},
      {"/dev/mmcblk0p1", "mmcblk0p"},
      {"/dev/sd", "sd"},
      {"xxxxxsdb1", "sdb"},  // no particular prefix is required
      {"/dev/", ""},
      {"tmpfs", ""},
      {"none", ""},  // shorter than the five bytes to drop
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(devicename(c.source), c.device) << c.source;
  }
}

TEST(DeviceName, RefusesAnythingButOneComponentUnderSysBlock) {
  const char* sources[] = {
      "/dev/../../tmp/x1",  // would read a link and file of the mounter's choice
      "/dev/a/b1",
      "/dev/../x",
      "/dev/.",
      "/dev/..",
      "/dev//sdb1",
  };
  for (const char* source : sources) {
    EXPECT_EQ(devicename(source), "") << source;
  }
}

TEST(ParentComponent, NamesTheDiskAboveAPartition) {
  const struct {
    const char* link;
    const char* parent;
  } cases[] = {
      {"../../devices/pci0000:00/0000:00:04.0/usb1/1-1/1-1:1.0/host0/"
       "target0:0:0/0:0:0:0/block/sda/sda10",
       "sda"},
      {"../../devices/virtual/block/loop0p1/x", "loop0p1"},
      {"a/b", "a"},
      {"/b", ""},
      {"b", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parentcomponent(c.link), c.parent) << c.link;
  }
}

// A /sys/class/block laid out as the kernel lays it, in a folder of the
// test's own: links into a devices tree, a `partition` file in partitions.
class ClassBlock : public ::testing::Test {
 protected:
  std::string root_ = ::testing::TempDir() + "classblock-XXXXXX";
  std::string classblock_;

  void SetUp() override {
    ASSERT_NE(mkdtemp(root_.data()), nullptr);
    classblock_ = root_ + "/class/block/";
    mkdirs("class/block");
    device("sdz", false);
    device("sdz/sdz10", true);
    device("sdaa", false);
    device("sdaa/sdaa1", true);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  void mkdirs(const std::string& relative) {
    std::filesystem::create_directories(root_ + "/" + relative);
  }
  // A block device under devices/usb/block/, linked from class/block/.
  void device(const std::string& path, bool partition) {
    mkdirs("devices/usb/block/" + path);
    const std::string name = path.substr(path.rfind('/') + 1);
    ASSERT_EQ(symlink(("../../devices/usb/block/" + path).c_str(),
                      (classblock_ + name).c_str()), 0);
    if (partition) {
      std::ofstream(root_ + "/devices/usb/block/" + path + "/partition") << "1\n";
    }
  }
};

TEST_F(ClassBlock, KernelKnownDevicesGiveTheirDisk) {
  const struct {
    const char* source;
    const char* disk;
  } cases[] = {
      {"/dev/sdz10", "sdz"},   // the string rule would give "sdz1"
      {"/dev/sdaa", "sdaa"},   // the string rule would give "sda"
      {"/dev/sdaa1", "sdaa"},
      {"/dev/sdz", "sdz"},
      // Unknown to the kernel: the string rule.
      {"/dev/sdy1", "sdy"},
      {"/dev/sdy12", "sdy1"},
      {"/dev/../../tmp/x1", ""},
      {"tmpfs", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(diskname(c.source, classblock_), c.disk) << c.source;
  }
}

TEST(AttributePath, CutsSixSeparatorsFromLinkOnward) {
  const struct {
    const char* link;
    std::optional<std::string> path;
  } cases[] = {
      {"../devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/"
       "target6:0:0/6:0:0:0/block/sdb",
       "/sys/block//../devices/pci0000:00/0000:00:14.0/usb2/2-1/serial"},
      // Behind a hub the USB device is one level deeper; the cuts are the same.
      {"../devices/pci0000:00/0000:00:04.0/usb1/1-1/1-1.2/1-1.2:1.0/host2/"
       "target2:0:0/2:0:0:0/block/sda",
       "/sys/block//../devices/pci0000:00/0000:00:04.0/usb1/1-1/1-1.2/serial"},
      // Six separators: the cuts end at the link's first byte.
      {"a/b/c/d/e/f/g", "/sys/block//a/serial"},
      // Fewer: the cuts reach into the fixed prefix.
      {"a/b/c/d/e/f", "/sys/block//serial"},
      {"a/b/c/d/e", "/sys/block/serial"},
      {"a/b/c/d", "/sys/serial"},
      {"a/b/c", "/serial"},
      // Too few separators for six cuts.
      {"a/b", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(attributepath(c.link), c.path) << c.link;
  }
}

TEST(SerialText, KeepsBytesUpToTheFirstZeroByte) {
  using namespace std::string_literals;
  const struct {
    std::string bytes;
    std::string serial;
  } cases[] = {
      {"0123456789AB\n", "0123456789AB\n"},
      {"AB C\tD\n", "AB C\tD\n"},
      {"AB\0CD\n"s, "AB"},
      {"\0AB"s, ""},
      {"", ""},
      {std::string(256, 'x'), std::string(256, 'x')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serialtext(c.bytes), c.serial);
  }
}

// A mount table laid out as /proc/mounts, in a file of the test's own.
class MountTable : public ::testing::Test {
 protected:
  std::string path_ = ::testing::TempDir() + "mounts-XXXXXX";
  // No kernel block devices: the mount sources' string rule decides.
  const std::string noclassblock_ = ::testing::TempDir() + "no-such-dir/";

  void write(const std::string& content) {
    const int fd = mkstemp(path_.data());
    ASSERT_GE(fd, 0);
    close(fd);
    std::ofstream(path_) << content;
  }
  void TearDown() override { unlink(path_.c_str()); }
};

TEST_F(MountTable, LastTaggedEntryDecides) {
  write(
      "sysfs /sys sysfs rw,nosuid 0 0\n"
      "/dev/sdb1 /mnt/KELDOMARE vfat ro 0 0\n"
      "/dev/sdc1 /media/u/KELDOMARE2 vfat ro 0 0\n"
      "/dev/sdd1 /mnt/other vfat ro 0 0\n");
  EXPECT_EQ(taggeddevice(path_.c_str(), noclassblock_), "sdc");
}

TEST_F(MountTable, LaterTaggedEntryWithoutNameHidesAnEarlierOne) {
  write(
      "/dev/sdb1 /mnt/KELDOMARE vfat ro 0 0\n"
      "tmpfs /run/KELDOMARE tmpfs rw 0 0\n");
  EXPECT_EQ(taggeddevice(path_.c_str(), noclassblock_), "");
}

TEST_F(MountTable, SourceHoldingTheTagDoesNotTag) {
  write("/dev/KELDOMARE1 /mnt/stick vfat ro 0 0\n");
  EXPECT_EQ(taggeddevice(path_.c_str(), noclassblock_), "");
}

TEST_F(MountTable, EscapedMountPointIsMatchedDecoded) {
  write("/dev/sdb1 /media/my\\040KELDOMARE vfat ro 0 0\n");
  EXPECT_EQ(taggeddevice(path_.c_str(), noclassblock_), "sdb");
}

TEST(MountTableMissing, EndsTheProcessWithStatusOne) {
  EXPECT_EXIT(taggeddevice("/nonexistent/mounts", "/nonexistent/"),
              ::testing::ExitedWithCode(1), "setmntent: No such file");
}

}  // namespace
