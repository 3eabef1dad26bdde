/*
 * Checks, over a made-up /sys tree, that the --explain report and the service's answer agree with
 * what one lookup found. Each test gets its own tree of disks, links and serial attributes; a case
 * then writes its own mount table, runs the lookup and compares the whole report and the exit
 * status. In the first test a single outcome goes to both explainoutcome and answerforservice, so
 * the two cannot differ by having looked at different states. The device-mapper test lays mappings
 * over the same sticks and so needs those in place first.
 */
#include "client/explain.h"

#include <string>

#include <gtest/gtest.h>

#include "device/systree_fixture.h"

namespace {

// Every outcome of the lookup over one tree, as --explain tells it and as
// the service answers it: USB sticks with a serial, with none, with an
// empty one, one whose attribute is a folder, one the kernel does not
// list, a SATA disk.
class Explain : public SysTreeFixture {
 protected:
  // Each disk here gives the lookup another way to end. A partition named in the braces is one the
  // kernel lists, so sdb1 leads to sdb as its partition; sdc has none, so a table that names
  // /dev/sdc1 falls back to the string rule.
  void SetUp() override {
    SysTreeFixture::SetUp();
    // The serial has 11 bytes with its newline. Only the space is taken out before sealing, which
    // leaves "0A1B2C3D4\n".
    stick("sdb", usbdevice, "0A1B 2C3D4\n", {"sdb1"});
    // Nine bytes that test the escaping: tab, control byte, a byte above ASCII and a backslash.
    // The tab is still in the sealed text, as only the space is removed.
    stick("sdc", std::string(usbdevice) + "/2-1.1", "\tTAB\x01 \xff\\\n");
    // std::nullopt leaves the serial attribute out, which is reported as missing; the "" of the
    // next stick makes an attribute that opens but gives 0 bytes, which is reported as empty.
    stick("sdm", std::string(usbdevice) + "/2-1.4", std::nullopt, {"sdm1"});
    stick("sde", std::string(usbdevice) + "/2-1.5", "", {"sde1"});
    // The length 4 is needed: built from the literal alone, the string would end at its leading
    // zero byte. All 4 bytes are read, but the serial text ends before the first of them.
    stick("sdf", std::string(usbdevice) + "/2-1.6", std::string("\0AB\n", 4));
    // Six cuts from the end of this link take off sda, block, 0:0:0:0, target0:0:0, host0 and
    // ata1. They land on 0000:00:1f.2, which is not a USB device's name, so the report gives the
    // SATA, NVMe or virtio hint.
    blockdevice("sda", "devices/pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/"
                "0:0:0:0/block/sda", "", std::nullopt, {"sda2"});
    // The link text "a" has no separator at all, so the link can be read but the six cuts cannot
    // be made.
    link("block/sds", "a");
    stick("sdg", std::string(usbdevice) + "/2-1.7", std::nullopt);
    // A folder in the place of the attribute makes the read fail with "Is a directory" instead of
    // the attribute being missing.
    mkdirs(std::string(usbdevice) + "/2-1.7/serial");
  }

  // The report over the tree and `table`, "@" in `lines` standing for the
  // tree's root.
  void expect(const char* what, const std::string& table, int status,
              std::string lines) {
    // The table is written before the lookup, since explainlookup reads it from this path. Both
    // the status and the complete report must match, so a changed space or line order fails too.
    writefile("mounts", table);
    std::string report;
    EXPECT_EQ(explainlookup(root_ + "/mounts", root_, report), status) << what;
    EXPECT_EQ(report, rooted(lines)) << what;
  }

  // Takes the text by value, as it edits its own copy. The search starts over at the front after
  // each replacement, so root_ must hold no "@" itself or the loop would not end.
  std::string rooted(std::string lines) {
    for (std::size_t at; (at = lines.find('@')) != std::string::npos;) {
      lines.replace(at, 1, root_);
    }
    return lines;
  }
};

// What the service does with an outcome: the serial text it seals and the
// lines it writes on standard output and error ("*": any one "read()" line,
// as an empty read tells whatever error number is current).
struct served {
  // serial is what gets sealed, which is the word "error" in the failures below where no serial
  // text was read; out and err are compared whole, newlines included.
  std::string serial, out, err;
};

// The output is compared byte for byte, so the spelling has to stay as the service writes it. It
// fits both a table with no tagged entry and a tagged entry that names no disk.
const served nostick{"error", "NoUSBdevise\n", ""};
// Expected once a disk name was found but its link cannot be read or is too short: "error" is
// sealed and neither stream gets a line.
const served silentfailure{"error", "", ""};

// The link text up to the disk's name, for the stick at 2-1 only. Sticks at 2-1.1 and the like
// have one more folder, so their cases spell the link out.
const std::string stickdisk =
    "../devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/";
// What six cuts leave of sdb's link: sdb, block, 6:0:0:0, target6:0:0, host6 and 2-1:1.0 go, and
// 2-1 is the last folder left. The link text is joined to the block folder unnormalized, so the
// double slash and the ".." belong to the expected path.
const std::string usbfolder = "@/block//../devices/pci0000:00/0000:00:14.0/usb2/2-1";

// The first case has two tagged entries, and the last one wins: sdb, not sdc. In the automount
// case the device link cannot be read, which alone would give 3, but the autofs type turns the
// status into 2 and adds the automount line, while the service fails silently. For a missing
// attribute the two sides word it differently: the report says "missing", the service's line is
// that of a read on a bad descriptor.
TEST_F(Explain, EveryOutcomeRenderedBothWays) {
  const struct {
    const char* what;
    std::string table;
    int status;
    std::string lines;
    served service;
  } cases[] = {
      {"serial found through the kernel's partition",
       "proc /proc proc rw 0 0\n/dev/sdc1 /mnt/KELDOMARE vfat ro 0 0\n"
       "/dev/sdb1 /media/alice/KELDOMARE vfat rw,nosuid 0 0\n",
       0,
       "mount table    @/mounts: 3 entries, 2 tagged (KELDOMARE)\n"
       "tagged entry   /dev/sdb1 on /media/alice/KELDOMARE (vfat), the last tagged entry\n"
       "disk           sdb (the kernel's block device sdb1 is a partition of sdb)\n"
       "device link    @/block/sdb -> " + stickdisk + "sdb\n"
       "serial file    " + usbfolder + "/serial\n"
       "serial         \"0A1B 2C3D4\\n\" (11 bytes)\n"
       "sealed text    \"0A1B2C3D4\\n\"\n",
       {"0A1B 2C3D4\n", "", ""}},
      {"a device the kernel does not list: the string rule, bytes escaped",
       "/dev/sdc1 /media/my\\011KELDOMARE vfat ro 0 0\n", 0,
       "mount table    @/mounts: 1 entry, 1 tagged (KELDOMARE)\n"
       "tagged entry   /dev/sdc1 on /media/my\\tKELDOMARE (vfat), the last tagged entry\n"
       "disk           sdc (by the string rule: the kernel has no block device sdc1)\n"
       "device link    @/block/sdc -> ../devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1.1/"
       "2-1.1:1.0/host6/target6:0:0/6:0:0:0/block/sdc\n"
       "serial file    " + usbfolder + "/2-1.1/serial\n"
       "serial         \"\\tTAB\\x01 \\xff\\\\\\n\" (9 bytes)\n"
       "sealed text    \"\\tTAB\\x01\\xff\\\\\\n\"\n",
       {"\tTAB\x01 \xff\\\n", "", ""}},
      {"no tagged entry, with the near misses",
       "proc /proc proc rw 0 0\n/dev/sdb1 /media/u/Keldomare vfat ro 0 0\n"
       "/dev/KELDOMARE1 /mnt/stick vfat ro 0 0\n/dev/sdc1 /mnt/keldomare2 vfat ro 0 0\n",
       2,
       "mount table    @/mounts: 4 entries, none tagged (KELDOMARE)\n"
       "tagged entry   none: no mount point holds KELDOMARE (in capitals)\n"
       "hint           /media/u/Keldomare holds the tag word in another letter case\n"
       "hint           /mnt/keldomare2 holds the tag word in another letter case\n",
       nostick},
      {"an empty mount table", "", 2,
       "mount table    @/mounts: 0 entries, none tagged (KELDOMARE)\n"
       "tagged entry   none: no mount point holds KELDOMARE (in capitals)\n",
       nostick},
      {"an automount not triggered yet",
       "/dev/sdb1 /mnt/KELDOMARE vfat ro 0 0\n"
       "systemd-1 /media/KELDOMARE autofs rw,relatime,fd=44,direct 0 0\n",
       2,
       "mount table    @/mounts: 2 entries, 2 tagged (KELDOMARE)\n"
       "tagged entry   systemd-1 on /media/KELDOMARE (autofs), the last tagged entry\n"
       "disk           md- (by the string rule: the kernel has no block device md-1)\n"
       "device link    @/block/md-: cannot be read (No such file or directory)\n"
       "automount      not triggered yet: open /media/KELDOMARE once (for example with "
       "ls) to have it mounted\n",
       silentfailure},
      {"a tagged entry that names no disk", "tmpfs /run/KELDOMARE tmpfs rw 0 0\n", 2,
       "mount table    @/mounts: 1 entry, 1 tagged (KELDOMARE)\n"
       "tagged entry   tmpfs on /run/KELDOMARE (tmpfs), the last tagged entry\n"
       "disk           none: the source \"tmpfs\" names no disk\n",
       nostick},
      {"a link that cannot be read", "/dev/sdq1 /mnt/KELDOMARE vfat ro 0 0\n", 3,
       "mount table    @/mounts: 1 entry, 1 tagged (KELDOMARE)\n"
       "tagged entry   /dev/sdq1 on /mnt/KELDOMARE (vfat), the last tagged entry\n"
       "disk           sdq (by the string rule: the kernel has no block device sdq1)\n"
       "device link    @/block/sdq: cannot be read (No such file or directory)\n",
       silentfailure},
      {"a link too short for the cuts", "/dev/sds /mnt/KELDOMARE vfat ro 0 0\n", 3,
       "mount table    @/mounts: 1 entry, 1 tagged (KELDOMARE)\n"
       "tagged entry   /dev/sds on /mnt/KELDOMARE (vfat), the last tagged entry\n"
       "disk           sds (by the string rule: the kernel has no block device sds)\n"
       "device link    @/block/sds -> a\n"
       "serial file    none: the link has too few separators for the six cuts\n",
       silentfailure},
      {"a USB stick with no serial", "/dev/sdm1 /mnt/KELDOMARE vfat ro 0 0\n", 3,
       "mount table    @/mounts: 1 entry, 1 tagged (KELDOMARE)\n"
       "tagged entry   /dev/sdm1 on /mnt/KELDOMARE (vfat), the last tagged entry\n"
       "disk           sdm (the kernel's block device sdm1 is a partition of sdm)\n"
       "device link    @/block/sdm -> ../devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1.4/"
       "2-1.4:1.0/host6/target6:0:0/6:0:0:0/block/sdm\n"
       "serial file    " + usbfolder + "/2-1.4/serial: missing: the USB device 2-1.4 has "
       "no serial\n",
       {"error", "", "read(): Bad file descriptor\n"}},
      {"a serial attribute that cannot be read", "/dev/sdg1 /mnt/KELDOMARE vfat ro 0 0\n", 3,
       "mount table    @/mounts: 1 entry, 1 tagged (KELDOMARE)\n"
       "tagged entry   /dev/sdg1 on /mnt/KELDOMARE (vfat), the last tagged entry\n"
       "disk           sdg (by the string rule: the kernel has no block device sdg1)\n"
       "device link    @/block/sdg -> ../devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1.7/"
       "2-1.7:1.0/host6/target6:0:0/6:0:0:0/block/sdg\n"
       "serial file    " + usbfolder + "/2-1.7/serial: cannot be read (Is a directory): "
       "the USB device 2-1.7 has no serial\n",
       {"error", "", "read(): Is a directory\n"}},
      {"an empty serial", "/dev/sde1 /mnt/KELDOMARE vfat ro 0 0\n", 3,
       "mount table    @/mounts: 1 entry, 1 tagged (KELDOMARE)\n"
       "tagged entry   /dev/sde1 on /mnt/KELDOMARE (vfat), the last tagged entry\n"
       "disk           sde (the kernel's block device sde1 is a partition of sde)\n"
       "device link    @/block/sde -> ../devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1.5/"
       "2-1.5:1.0/host6/target6:0:0/6:0:0:0/block/sde\n"
       "serial file    " + usbfolder + "/2-1.5/serial\n"
       "serial         \"\" (0 bytes: the serial attribute is empty)\n"
       "sealed text    \"\": no serial, the service seals an empty text\n",
       {"", "", "*"}},
      {"a serial that starts with a zero byte", "/dev/sdf /mnt/KELDOMARE vfat ro 0 0\n", 3,
       "mount table    @/mounts: 1 entry, 1 tagged (KELDOMARE)\n"
       "tagged entry   /dev/sdf on /mnt/KELDOMARE (vfat), the last tagged entry\n"
       "disk           sdf (by the string rule: the kernel has no block device sdf)\n"
       "device link    @/block/sdf -> ../devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1.6/"
       "2-1.6:1.0/host6/target6:0:0/6:0:0:0/block/sdf\n"
       "serial file    " + usbfolder + "/2-1.6/serial\n"
       "serial         \"\" (0 bytes, up to a zero byte; 4 read)\n"
       "sealed text    \"\": no serial, the service seals an empty text\n",
       {"", "", ""}},
      {"a SATA disk: not a USB device", "/dev/sda2 /mnt/KELDOMARE ext4 rw 0 0\n", 3,
       "mount table    @/mounts: 1 entry, 1 tagged (KELDOMARE)\n"
       "tagged entry   /dev/sda2 on /mnt/KELDOMARE (ext4), the last tagged entry\n"
       "disk           sda (the kernel's block device sda2 is a partition of sda)\n"
       "device link    @/block/sda -> ../devices/pci0000:00/0000:00:1f.2/ata1/host0/"
       "target0:0:0/0:0:0:0/block/sda\n"
       "serial file    @/block//../devices/pci0000:00/0000:00:1f.2/serial: missing: the "
       "six cuts do not land on a USB device (a disk on SATA, NVMe or virtio has no USB "
       "serial)\n",
       {"error", "", "read(): Bad file descriptor\n"}},
  };
  for (const auto& c : cases) {
    writefile("mounts", c.table);
    // The true asks for the near misses, without which the hint lines of the third case would be
    // absent.
    const lookupoutcome outcome = lookuptagged(root_ + "/mounts", root_, true);
    // Has to start empty for each case, as explainoutcome appends to it.
    std::string report;
    // The cases hold plain numbers, so changing a value in exitstatus.h shows up here.
    EXPECT_EQ(explainoutcome(outcome, root_ + "/mounts", report), c.status) << c.what;
    EXPECT_EQ(report, rooted(c.lines)) << c.what;

    const serviceanswer answer = answerforservice(outcome);
    EXPECT_EQ(answer.serial, c.service.serial) << c.what;
    EXPECT_EQ(answer.out, c.service.out) << c.what;
    if (c.service.err == "*") {
      // rfind from position 0 can match only at the front, so a result of 0 means that the text
      // starts with "read(): ".
      EXPECT_EQ(answer.err.rfind("read(): ", 0), 0u) << c.what << ": " << answer.err;
      // The first newline being the last character means exactly one line. An empty text would
      // satisfy this too, as both sides become npos, but it fails the check above.
      EXPECT_EQ(answer.err.find('\n'), answer.err.size() - 1) << c.what << ": " << answer.err;
    } else {
      EXPECT_EQ(answer.err, c.service.err) << c.what;
    }
    // None of these outcomes ends the service; a mount table that cannot be opened does, as
    // MountTableThatCannotBeOpened checks.
    EXPECT_FALSE(answer.endsprocess) << c.what;
    // The service's lookup keeps no near misses; its answer is the same.
    const serviceanswer plain = answerforservice(lookuptagged(root_ + "/mounts", root_));
    // The error text is not compared between the two lookups, since the number told after an empty
    // read may differ from one to the other.
    EXPECT_EQ(plain.serial, answer.serial) << c.what;
    EXPECT_EQ(plain.out, answer.out) << c.what;
  }
}

// Ten mount points hold the tag word in small letters. The scan counts all ten but keeps only
// eight to name, so the report has eight hints and one line for the other 10 - 8 = 2.
TEST_F(Explain, ManyNearMissesAreCounted) {
  std::string table;
  for (int n = 0; n < 10; ++n) {
    table += "tmpfs /run/keldomare" + std::to_string(n) + " tmpfs rw 0 0\n";
  }
  std::string lines = "mount table    @/mounts: 10 entries, none tagged (KELDOMARE)\n"
                      "tagged entry   none: no mount point holds KELDOMARE (in capitals)\n";
  // The mount points named are the first eight of the table, in its order; a change to how many
  // the scan keeps must change this 8 and the 2 below.
  for (int n = 0; n < 8; ++n) {
    lines += "hint           /run/keldomare" + std::to_string(n) +
             " holds the tag word in another letter case\n";
  }
  lines += "hint           and 2 more mount points like it\n";
  expect("ten near misses", table, 2, lines);
}

TEST_F(Explain, MountTableThatCannotBeOpened) {
  // Doesn't go through expect(), which would write a table first; no file named "none" exists in
  // the tree.
  const serviceanswer answer = answerforservice(lookuptagged(root_ + "/none", root_));
  EXPECT_EQ(answer.err, "setmntent: No such file or directory\n");
  EXPECT_TRUE(answer.endsprocess);
  std::string report;
  // Status 3, not 2: without the table nothing is known about a stick. The report stops after its
  // first line.
  EXPECT_EQ(explainlookup(root_ + "/none", root_, report), 3);
  EXPECT_EQ(report, "mount table    " + root_ +
                        "/none: cannot be opened (No such file or directory)\n");
}

// Mount sources that are device-mapper devices over the same tree.
class ExplainMapped : public Explain {
 protected:
  void SetUp() override {
    // Comes first because the mappings below lie over sdb1 and sdm1, which that tree lists.
    Explain::SetUp();
    mapper("dm-0", "luks-0f1e2d3c", {"sdb1"});
    mapper("dm-2", "vg-lv", {"sdm1"});
    // A mapping over a mapping: dm-3 leads to dm-2, then to sdm1 and its disk sdm, which has no
    // serial. The walk succeeds and the failure comes only at the attribute.
    mapper("dm-3", "luks-inner", {"dm-2"});
    // The two partitions lie on different disks, sdb and sdm, so no single disk can be chosen and
    // both are named.
    mapper("dm-4", "span", {"sdb1", "sdm1"});
    mapper("dm-5", "empty", {});
    // dm-6 and dm-7 lie over each other, so the walk down never meets a disk and must be stopped
    // by its limit on levels.
    mapper("dm-6", "round-a", {"dm-7"});
    // The tab in the name checks that device-mapper names are escaped in the report as well.
    mapper("dm-7", "round\tb", {"dm-6"});
  }
};

// Mappings that lead to no single disk give 2, as if no stick were there; the one that reaches sdm
// gives 3, as a disk was found but no serial. The cycle's report names dm-7 and dm-6 once each
// before the dots.
TEST_F(ExplainMapped, TheChainDownToTheDiskOrWhyThereIsNone) {
  // Shared by the cases, as each table has exactly one entry and that entry is tagged.
  const std::string tagged = "mount table    @/mounts: 1 entry, 1 tagged (KELDOMARE)\n";
  const struct {
    const char* what;
    std::string table;
    int status;
    std::string lines;
  } cases[] = {
      {"LUKS over a partition", "/dev/mapper/luks-0f1e2d3c /media/user/KELDOMARE vfat rw 0 0\n",
       0,
       tagged +
           "tagged entry   /dev/mapper/luks-0f1e2d3c on /media/user/KELDOMARE (vfat), "
           "the last tagged entry\n"
           "disk           sdb (the kernel's dm-0 \"luks-0f1e2d3c\" is a mapping over sdb1, "
           "a partition of sdb)\n"
           "device link    @/block/sdb -> " + stickdisk + "sdb\n"
           "serial file    " + usbfolder + "/serial\n"
           "serial         \"0A1B 2C3D4\\n\" (11 bytes)\n"
           "sealed text    \"0A1B2C3D4\\n\"\n"},
      {"LUKS inside LVM, mounted as dm-3, on a stick with no serial",
       "/dev/dm-3 /mnt/KELDOMARE vfat rw 0 0\n", 3,
       tagged +
           "tagged entry   /dev/dm-3 on /mnt/KELDOMARE (vfat), the last tagged entry\n"
           "disk           sdm (the kernel's dm-3 \"luks-inner\" is a mapping over dm-2 "
           "\"vg-lv\", a mapping over sdm1, a partition of sdm)\n"
           "device link    @/block/sdm -> ../devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1.4/"
           "2-1.4:1.0/host6/target6:0:0/6:0:0:0/block/sdm\n"
           "serial file    " + usbfolder + "/2-1.4/serial: missing: the USB device 2-1.4 has "
           "no serial\n"},
      {"over two disks", "/dev/mapper/span /mnt/KELDOMARE vfat rw 0 0\n", 2,
       tagged +
           "tagged entry   /dev/mapper/span on /mnt/KELDOMARE (vfat), the last tagged entry\n"
           "disk           none: the source \"/dev/mapper/span\" names no disk: the kernel's "
           "dm-4 \"span\" maps over more than one disk (sdb, sdm)\n"},
      {"over nothing", "/dev/mapper/empty /mnt/KELDOMARE vfat rw 0 0\n", 2,
       tagged +
           "tagged entry   /dev/mapper/empty on /mnt/KELDOMARE (vfat), the last tagged entry\n"
           "disk           none: the source \"/dev/mapper/empty\" names no disk: the kernel's "
           "dm-5 \"empty\" maps over no disk\n"},
      {"a name the kernel does not know", "/dev/mapper/luks-gone /mnt/KELDOMARE vfat rw 0 0\n",
       2,
       tagged +
           "tagged entry   /dev/mapper/luks-gone on /mnt/KELDOMARE (vfat), the last tagged "
           "entry\n"
           "disk           none: the source \"/dev/mapper/luks-gone\" names no disk: the "
           "kernel has no device-mapper device named \"luks-gone\"\n"},
      {"a cycle, a name escaped", "/dev/dm-7 /mnt/KELDOMARE vfat rw 0 0\n", 2,
       tagged +
           "tagged entry   /dev/dm-7 on /mnt/KELDOMARE (vfat), the last tagged entry\n"
           "disk           none: the source \"/dev/dm-7\" names no disk: the kernel's dm-7 "
           "\"round\\tb\" goes down through more than 8 levels of mappings, or round in a "
           "cycle (dm-7, dm-6, ...)\n"},
  };
  for (const auto& c : cases) {
    expect(c.what, c.table, c.status, c.lines);
  }
}

}  // namespace
