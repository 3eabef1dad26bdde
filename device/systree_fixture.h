// A test fixture: a /sys tree and a mount table laid out as the kernel lays
// them, in a folder of the test's own, so that the lookup's reading steps
// run over them without root.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// A USB device's folder in the tree: a stick on port 1 of bus 2.
inline constexpr const char* usbdevice = "devices/pci0000:00/0000:00:14.0/usb2/2-1";

// <root>/block/<disk> links into <root>/devices, serial attributes in the
// USB devices, <root>/class/block entries with a `partition` file in
// partitions, device-mapper devices, and the mount table in <root>/mounts.
class SysTreeFixture : public ::testing::Test {
 protected:
  std::string root_;

  void SetUp() override {
    root_ = ::testing::TempDir() + "systree-XXXXXX";
    ASSERT_NE(mkdtemp(root_.data()), nullptr);
    mkdirs("block");
    mkdirs("class/block");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  void mkdirs(const std::string& relative) {
    std::filesystem::create_directories(root_ + "/" + relative);
  }
  void writefile(const std::string& relative, const std::string& bytes) {
    std::ofstream(root_ + "/" + relative, std::ios::binary) << bytes;
  }
  // A link at `relative` whose target is `target`, as given.
  void link(const std::string& relative, const std::string& target) {
    EXPECT_EQ(symlink(target.c_str(), (root_ + "/" + relative).c_str()), 0)
        << relative;
  }

  // A USB stick: the disk under an interface of `usb` (a USB device's
  // folder), linked from block/; the device's serial attribute holds
  // `serial` (none when nothing); with `partitions`, the class/block
  // entries of the disk and of those partitions.  Gives the link text.
  std::string stick(const std::string& disk, const std::string& usb,
                    const std::optional<std::string>& serial,
                    const std::vector<std::string>& partitions = {},
                    const std::string& host = "6") {
    const std::string usbname = usb.substr(usb.rfind('/') + 1);
    const std::string diskdir = usb + "/" + usbname + ":1.0/host" + host + "/target" +
                                host + ":0:0/" + host + ":0:0:0/block/" + disk;
    return blockdevice(disk, diskdir, serial ? usb : "", serial, partitions);
  }

  // A disk at `diskdir` (under devices/), linked from block/; with
  // `serialdir`, a serial attribute there holding `serial`; with
  // `partitions`, the class/block entries of the disk and of those
  // partitions.  Gives the link text.
  std::string blockdevice(const std::string& disk, const std::string& diskdir,
                          const std::string& serialdir,
                          const std::optional<std::string>& serial,
                          const std::vector<std::string>& partitions = {}) {
    mkdirs(diskdir);
    const std::string target = "../" + diskdir;
    link("block/" + disk, target);
    if (serial) writefile(serialdir + "/serial", *serial);
    if (!partitions.empty()) classblock(diskdir, disk);
    for (const std::string& part : partitions) {
      mkdirs(diskdir + "/" + part);
      writefile(diskdir + "/" + part + "/partition", part.substr(disk.size()) + "\n");
      classblock(diskdir + "/" + part, part);
    }
    return target;
  }
  void usbserial(const std::string& usb, const std::string& serial) {
    mkdirs(usb);
    writefile(usb + "/serial", serial);
  }
  void classblock(const std::string& dir, const std::string& name) {
    link("class/block/" + name, "../../" + dir);
  }

  // A device-mapper device `device` ("dm-0") named `name`, mapping over
  // `slaves` (block devices by their kernel names), laid out as the kernel
  // lays it: devices/virtual/block/<device> with dm/name and slaves/,
  // linked from class/block/ and block/.
  void mapper(const std::string& device, const std::string& name,
              const std::vector<std::string>& slaves) {
    const std::string dir = "devices/virtual/block/" + device;
    mkdirs(dir + "/dm");
    mkdirs(dir + "/slaves");
    writefile(dir + "/dm/name", name + "\n");
    for (const std::string& slave : slaves) {
      link(dir + "/slaves/" + slave, "../../../../../class/block/" + slave);
    }
    classblock(dir, device);
    link("block/" + device, "../" + dir);
  }
};
