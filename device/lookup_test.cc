#include "device/lookup.h"
#include "device/systree_fixture.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The match is a plain substring test that respects case and needs no separator around the word,
// so "/KELDOMAREdata" counts while a single missing or inserted byte does not.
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

// Being tagged wins over the hint: "/mnt/keldomare/KELDOMARE" holds both spellings and gives
// false. Only the ASCII letters are folded, so the two bytes of an accented E do not stand in for
// a plain one.
TEST(TagWordInOtherCase, OnlyTheWordInOtherLettersAndNotTagged) {
  const struct {
    const char* mountpoint;
    bool othercase;
  } cases[] = {
      {"/mnt/keldomare", true},
      {"/media/u/Keldomare2", true},
      {"/KeLdOmArEdata", true},
      {"/mnt/KELDOMARE", false},            // tagged: not a hint
      {"/mnt/keldomare/KELDOMARE", false},  // tagged as well
      {"/mnt/keldomar", false},
      {"/mnt/keldo mare", false},
      {"/mnt/k\xc3\x89ldomare", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tagwordinothercase(c.mountpoint), c.othercase) << c.mountpoint;
  }
}

// One byte goes only when four or more remain after the first five. "/dev/sdb1" leaves "sdb1",
// which becomes "sdb", while "/dev/sdb" leaves three bytes and keeps them. "/dev/sdc12" therefore
// gives "sdc1", not "sdc". "tmpfs" is exactly five bytes long and leaves no name.
TEST(StringDiskName, DropsFiveBytesThenThePartitionByte) {
  const struct {
    const char* source;
    std::optional<std::string> disk;
  } cases[] = {
      {"/dev/sdb1", "sdb"},
      {"/dev/sdb", "sdb"},
      {"/dev/sdc12", "sdc1"},
      {"/dev/mmcblk0p1", "mmcblk0p"},
      {"/dev/sd", "sd"},
      {"xxxxxsdb1", "sdb"},  // no particular prefix is required
      {"/dev/", std::nullopt},
      {"tmpfs", std::nullopt},
      {"none", std::nullopt},  // shorter than the five bytes to drop
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stringdiskname(c.source), c.disk) << c.source;
  }
}

// What counts is the name after the cuts: "/dev/../x" leaves "../x", four bytes, which is cut to
// "../" and still holds a slash. "/dev/.." leaves two bytes, loses none and is refused as "..".
TEST(StringDiskName, RefusesAnythingButOneComponentUnderSysBlock) {
  const char* sources[] = {
      "/dev/../../tmp/x1",  // would read a link and file of the mounter's choice
      "/dev/a/b1",
      "/dev/../x",
      "/dev/.",
      "/dev/..",
      "/dev//sdb1",
  };
  for (const char* source : sources) {
    EXPECT_EQ(stringdiskname(source), std::nullopt) << source;
  }
}

// The prefix "/sys/block//" brings four separators of its own, so a link needs at least two.
// "a/b/c/d/e/f/g" makes ten in all, and six cuts leave "/sys/block//a". "a/b/c" makes exactly six
// and leaves an empty stem before "/serial". "a/b" makes five and gives nothing.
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

// Two forms pass: "usb" followed by digits, and a bus number, a dash and port numbers joined by
// single dots. The colon in "2-1:1.0" marks an interface of a device, not the device, so it is
// refused.
TEST(IsUsbDeviceName, RootHubsAndDevicesOnPortsOnly) {
  const struct {
    const char* name;
    bool usb;
  } cases[] = {
      {"usb2", true},        {"usb10", true},     {"2-1", true},
      {"3-14.4.4", true},    {"12-3.1", true},    {"2-1:1.0", false},
      {"usb", false},        {"usb2a", false},    {"2-", false},
      {"-1", false},         {"2-1.", false},     {"2-1..2", false},
      {"0000:00:1f.2", false}, {"virtio1", false}, {"host6", false},
      {"..", false},         {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isusbdevicename(c.name), c.usb) << c.name;
  }
}

// A newline does not end the text and is kept; bytes without a zero byte come back whole.
TEST(SerialText, KeepsBytesUpToTheFirstZeroByte) {
  using namespace std::string_literals;
  const struct {
    // A std::string, because a char pointer would lose what follows an embedded zero byte. The s
    // suffix on those literals keeps their full length.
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

// EMFILE is the process's own limit and ENFILE the system's. Running out of memory is not treated
// like them and does end the process.
TEST(TableFailure, OnlyLackOfDescriptorsSparesTheProcess) {
  const struct {
    int error;
    bool ends;
  } cases[] = {
      {EMFILE, false}, {ENFILE, false}, {ENOENT, true},
      {EACCES, true},  {ENOMEM, true},  {EIO, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tablefailureendsprocess(c.error), c.ends) << c.error;
  }
}

// The lookup over a fixture tree, as the service answers it.
class SysTree : public SysTreeFixture {
 protected:
  // Overwritten by each call of lookup(), so a test must look at them before its next call.
  std::string stdout_, stderr_;

  // The serial text the service seals for this tree and the mount table
  // `table`; what it would write on standard output and error is kept in
  // stdout_ and stderr_.
  std::string lookup(const std::string& table) {
    writefile("mounts", table);
    const serviceanswer answer = answerforservice(lookuptagged(root_ + "/mounts", root_));
    // The table has just been written, so no case here should reach the one failure that ends the
    // process. EXPECT rather than ASSERT, since ASSERT can only be used in functions that return
    // void.
    EXPECT_FALSE(answer.endsprocess);
    stdout_ = answer.out;
    stderr_ = answer.err;
    return answer.serial;
  }
};

// Each disk has its own serial text, so a lookup that lands on another disk shows up by the text
// it returns.
TEST_F(SysTree, SerialOfTheLastTaggedEntrysDisk) {
  using namespace std::string_literals;
  stick("sdb", usbdevice, "0A1 B2C 3D4\n");
  // The string rule alone would turn "sdz10" into "sdz1", which is no disk here; the right serial
  // is reached only through the partition's kernel entry.
  stick("sdz", std::string(usbdevice) + "/2-1.1", "PART TEN\n", {"sdz10"});
  stick("sdaa", std::string(usbdevice) + "/2-1.2", "FOUR LETTERS\n", {"sdaa1"});
  // This is the disk the string rule would make of "sdaa", four bytes cut to three. Reading its
  // serial would show that the kernel's entry for sdaa was passed over.
  stick("sda", std::string(usbdevice) + "/2-1.3", "WRONG DISK\n");
  stick("sdm", std::string(usbdevice) + "/2-1.4", std::nullopt);
  stick("sde", std::string(usbdevice) + "/2-1.5", "");
  stick("sdn", std::string(usbdevice) + "/2-1.6", "AB\0CD\n"s);
  // The link text "a" has no separator, so with the prefix there are four, too few for the six
  // cuts.
  EXPECT_EQ(symlink("a", (root_ + "/block/sds").c_str()), 0);
  // Planted outside block/: a source that climbs out must not reach it.
  mkdirs("planted/a/b/c/d/e/f/g");
  writefile("planted/a/serial", "PLANTED\n");
  // Without the refusal, "/dev/../x1" would become "../x" and lead from block/ to this link. Six
  // cuts from its text leave "../planted/a", whose serial file is the planted one.
  EXPECT_EQ(symlink("../planted/a/b/c/d/e/f/g", (root_ + "/x").c_str()), 0);

  // The failures differ in what is written. No usable disk gives this line on standard output, a
  // missing or too short link gives no text at all, and a missing attribute gives a line on
  // standard error. An empty attribute gives an empty serial instead of "error".
  const std::string nostick = "NoUSBdevise\n";
  const std::string badfd = "read(): Bad file descriptor\n";
  const struct {
    const char* what;
    std::string table;
    std::string serial;
    std::string out;
    std::string err;  // "*" for any one "read()" line
  } cases[] = {
      {"partition", "/dev/sdb1 /mnt/KELDOMARE vfat ro 0 0\n", "0A1 B2C 3D4\n", "", ""},
      {"whole disk", "/dev/sdb /KELDOMAREdata vfat ro 0 0\n", "0A1 B2C 3D4\n", "", ""},
      {"partition 10 through the kernel's block devices",
       "/dev/sdz10 /mnt/KELDOMARE vfat ro 0 0\n", "PART TEN\n", "", ""},
      {"four-letter disk through the kernel's block devices",
       "/dev/sdaa /mnt/KELDOMARE vfat ro 0 0\n", "FOUR LETTERS\n", "", ""},
      {"partition of a four-letter disk",
       "/dev/sdaa1 /mnt/KELDOMARE vfat ro 0 0\n", "FOUR LETTERS\n", "", ""},
      {"last tagged entry decides",
       "sysfs /sys sysfs rw 0 0\n/dev/sdb1 /mnt/KELDOMARE vfat ro 0 0\n"
       "/dev/sdz10 /media/u/KELDOMARE2 vfat ro 0 0\n/dev/sda1 /mnt/other vfat ro 0 0\n",
       "PART TEN\n", "", ""},
      {"escaped mount point matched decoded",
       "/dev/sdb1 /media/my\\040KELDOMARE vfat ro 0 0\n", "0A1 B2C 3D4\n", "", ""},
      {"serial up to its zero byte", "/dev/sdn1 /mnt/KELDOMARE vfat ro 0 0\n",
       "AB", "", ""},
      {"no tagged entry", "/dev/sdb1 /mnt/keldomare vfat ro 0 0\n", "error", nostick, ""},
      {"tag in the source only", "/dev/KELDOMARE1 /mnt/stick vfat ro 0 0\n",
       "error", nostick, ""},
      {"later tagged entry without a disk hides an earlier one",
       "/dev/sdb1 /mnt/KELDOMARE vfat ro 0 0\ntmpfs /run/KELDOMARE tmpfs rw 0 0\n",
       "error", nostick, ""},
      {"source climbing out of block/", "/dev/../x1 /mnt/KELDOMARE vfat ro 0 0\n",
       "error", nostick, ""},
      {"empty table", "", "error", nostick, ""},
      {"no block/ link", "/dev/sdq1 /mnt/KELDOMARE vfat ro 0 0\n", "error", "", ""},
      {"link with too few separators", "/dev/sds1 /mnt/KELDOMARE vfat ro 0 0\n",
       "error", "", ""},
      {"no serial attribute", "/dev/sdm1 /mnt/KELDOMARE vfat ro 0 0\n", "error", "",
       badfd},
      {"empty serial attribute", "/dev/sde1 /mnt/KELDOMARE vfat ro 0 0\n", "", "",
       "*"},
  };
  for (const auto& c : cases) {
    // Must come first in the loop body: it fills stdout_ and stderr_, which the checks below read.
    EXPECT_EQ(lookup(c.table), c.serial) << c.what;
    EXPECT_EQ(stdout_, c.out) << c.what;
    if (c.err == "*") {
      // Searching backwards from position 0 can only match at the start, so this tests for the
      // prefix. The next check wants the first newline to be the last byte, which means exactly
      // one line.
      EXPECT_EQ(stderr_.rfind("read(): ", 0), 0u) << c.what << ": " << stderr_;
      EXPECT_EQ(stderr_.find('\n'), stderr_.size() - 1) << c.what << ": " << stderr_;
    } else {
      EXPECT_EQ(stderr_, c.err) << c.what;
    }
  }
}

TEST_F(SysTree, DeepUsbTreeGivesTheSticksOwnSerial) {
  // A stick behind PCI bridges and five hubs, on root port 14 of an xHCI
  // controller, SCSI host 33.  Every USB device on the way has a serial (a
  // root hub's is its controller's address): a link cut short would make
  // the six cuts land on a hub or the root hub and read theirs.
  const struct {
    int bridges;
    std::size_t longerthan;
  } cases[] = {{8, 256}, {13, 317}, {40, 600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.bridges << " bridges");
    // GoogleTest calls SetUp and TearDown once around the whole body. Swapping them here gives
    // each case a fresh tree and keeps the calls paired.
    TearDown();
    SetUp();
    std::string usb = "devices/pci0000:00";
    // Declared outside the loop because its last value, the controller's address, becomes the root
    // hub's serial. With 8 bridges the loop runs for bus 0 to 8 and ends on "0000:08:00.0".
    char address[32];
    for (int bus = 0; bus <= c.bridges; ++bus) {  // the bridges, then the controller
      snprintf(address, sizeof address, "0000:%02x:%s", bus, bus == 0 ? "1c.0" : "00.0");
      usb += std::string("/") + address;
    }
    usb += "/usb3";
    usbserial(usb, std::string(address) + "\n");
    std::string port = "3-14";
    // Each hub adds one ".4" to the port path: the first hub is "3-14", the fifth "3-14.4.4.4.4",
    // and the stick behind it has one more.
    for (int hub = 1; hub <= 5; ++hub) {
      usb += "/" + port;
      usbserial(usb, "HUB" + std::to_string(hub) + "\n");
      port += ".4";
    }
    usb += "/" + port;
    const std::string link = stick("sdb", usb, "THE STICK\n", {}, "33");
    EXPECT_GT(link.size(), c.longerthan);
    EXPECT_EQ(lookup("/dev/sdb1 /mnt/KELDOMARE vfat ro 0 0\n"), "THE STICK\n");
    // Runs the lookup again on the table that lookup() has just written, since that helper drops
    // the link text. Comparing the whole text shows a shortened link directly, not just through
    // the serial.
    EXPECT_EQ(lookuptagged(root_ + "/mounts", root_).linktext, link);
    EXPECT_EQ(stderr_, "");
  }
}

TEST_F(SysTree, LongMountLinesAreReadWhole) {
  stick("sdb", usbdevice, "0A1B2C3D4\n");
  const auto spaces = [](std::size_t n) {
    std::string escaped;
    for (std::size_t i = 0; i < n; ++i) escaped += "\\040";
    return escaped;
  };
  const auto tagged = [](const std::string& source, const std::string& point) {
    return source + " " + point + " vfat ro,nosuid,nodev 0 0\n";
  };
  // The longest mount point: 4,095 bytes, every one escaped but the tag.
  const std::string longest = "/" + spaces(4095 - 1 - tagword.size()) + "KELDOMARE";
  const struct {
    const char* what;
    std::string table;
    std::size_t mountpoint;  // its decoded length
  } cases[] = {
      {"3.9 KB mount point of spaces", tagged("/dev/sdb1", "/" + spaces(3890) + "KELDOMARE"),
       3900},
      {"the longest mount point", tagged("/dev/sdb1", longest), 4095},
      {"after a line as long", tagged("/dev/sdb1", longest) +
                                   tagged("/dev/sdq1", "/" + spaces(4094)), 4095},
      {"after a line long in every field",
       "/dev/" + spaces(4090) + " /" + spaces(4094) + " fuse rw," + spaces(4000) +
           " 0 0\n" + tagged("/dev/sdb1", longest),
       4095},
  };
  for (const auto& c : cases) {
    EXPECT_GT(c.table.size(), 4096u) << c.what;
    EXPECT_EQ(lookup(c.table), "0A1B2C3D4\n") << c.what;
    const lookupresult<mountscan> scan = scanmounttable(root_ + "/mounts", false);
    ASSERT_TRUE(scan) << c.what;
    EXPECT_EQ(scan->source, "/dev/sdb1") << c.what;
    EXPECT_EQ(scan->mountpoint.size(), c.mountpoint) << c.what;
  }
}

TEST_F(SysTree, ScanCountsEntriesAndKeepsTheLastTaggedOnesType) {
  std::string table =
      "sysfs /sys sysfs rw 0 0\n"
      "/dev/sdb1 /mnt/KELDOMARE vfat ro 0 0\n"
      "/dev/sdc1 /mnt/keldomare ext4 rw 0 0\n"
      "systemd-1 /media/KELDOMARE autofs rw 0 0\n";
  writefile("mounts", table);
  lookupresult<mountscan> found = scanmounttable(root_ + "/mounts", false);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->othercase, 0u);  // not asked for
  found = scanmounttable(root_ + "/mounts", true);
  ASSERT_TRUE(found);
  mountscan scan = *found;
  EXPECT_EQ(scan.entries, 4u);
  EXPECT_EQ(scan.taggedentries, 2u);
  EXPECT_EQ(scan.source, "systemd-1");
  EXPECT_EQ(scan.type, "autofs");
  EXPECT_EQ(scan.othercase, 1u);
  EXPECT_EQ(scan.othercasepoints, std::vector<std::string>{"/mnt/keldomare"});

  // However many there are, the scan keeps only the first few.
  for (std::size_t n = 0; n < othercasekept + 5; ++n) {
    table += "tmpfs /run/keldomare" + std::to_string(n) + " tmpfs rw 0 0\n";
  }
  writefile("mounts", table);
  found = scanmounttable(root_ + "/mounts", true);
  ASSERT_TRUE(found);
  scan = *found;
  EXPECT_EQ(scan.entries, 4 + othercasekept + 5);
  EXPECT_EQ(scan.othercase, 1 + othercasekept + 5);
  ASSERT_EQ(scan.othercasepoints.size(), othercasekept);
  EXPECT_EQ(scan.othercasepoints.back(),
            "/run/keldomare" + std::to_string(othercasekept - 2));
}

TEST_F(SysTree, UnreadableBlockLinkLeavesItsReason) {
  mkdirs("block/sdf");  // a folder, not a link
  const struct {
    const char* disk;
    int error;
  } cases[] = {{"sdq", ENOENT}, {"sdf", EINVAL}};
  // readlink gives ENOENT for a name that does not exist and EINVAL for one that is not a symbolic
  // link. The outcome must keep that error, and the path that was tried, even though no link text
  // was read.
  for (const auto& c : cases) {
    writefile("mounts", std::string("/dev/") + c.disk + " /mnt/KELDOMARE vfat ro 0 0\n");
    const lookupoutcome outcome = lookuptagged(root_ + "/mounts", root_);
    EXPECT_EQ(outcome.why.step, lookupstep::devicelink) << c.disk;
    EXPECT_EQ(outcome.why.error, c.error) << c.disk;
    EXPECT_EQ(outcome.linkpath, root_ + "/block/" + c.disk);
  }
}

TEST_F(SysTree, DiskResolutionRecordsItsHops) {
  stick("sdb", usbdevice, "S\n", {"sdb1"});
  // A partition whose entry names no disk above it (the parent is "..").
  mkdirs("sdx1");
  writefile("sdx1/partition", "1\n");
  // The component before the last is "..", which names no entry, so the kernel's side yields no
  // disk and the string rule makes "sdx" of "sdx1".
  link("class/block/sdx1", "../../devices/../sdx1");
  // The chain lists the hops in the order they were tried, with the string rule as the fallback.
  // "systemd-1" loses "syste" and is looked up as "md-1", then cut to "md-". Sources that leave no
  // plain name, such as "tmpfs", are never looked up and have an empty chain.
  const struct {
    const char* source;
    std::vector<diskhop> chain;
    std::string disk;
  } cases[] = {
      {"/dev/sdb1",
       {{diskhopkind::kernelentry, "sdb1"}, {diskhopkind::partitionparent, "sdb"}},
       "sdb"},
      {"/dev/sdb", {{diskhopkind::kernelentry, "sdb"}}, "sdb"},
      {"/dev/sdc1",
       {{diskhopkind::kernelunlisted, "sdc1"}, {diskhopkind::stringrule, "sdc"}},
       "sdc"},
      {"/dev/sdx1",
       {{diskhopkind::kernelnodisk, "sdx1"}, {diskhopkind::stringrule, "sdx"}},
       "sdx"},
      {"systemd-1",
       {{diskhopkind::kernelunlisted, "md-1"}, {diskhopkind::stringrule, "md-"}},
       "md-"},
      {"tmpfs", {}, ""},
      {"/dev/../x1", {}, ""},
  };
  for (const auto& c : cases) {
    const diskresolution found = resolvedisk(c.source, root_);
    EXPECT_EQ(found.disk.value.value_or(""), c.disk) << c.source;
    EXPECT_EQ(found.disk.why.error, c.disk.empty() ? nodisk : 0) << c.source;
    // Stops the test on a length mismatch, so the loop below cannot index past the end of either
    // chain.
    ASSERT_EQ(found.chain.size(), c.chain.size()) << c.source;
    for (std::size_t i = 0; i < c.chain.size(); ++i) {
      EXPECT_EQ(found.chain[i].kind, c.chain[i].kind) << c.source << " hop " << i;
      EXPECT_EQ(found.chain[i].name, c.chain[i].name) << c.source << " hop " << i;
    }
  }
}

TEST(MountTable, OneThatCannotBeOpenedGivesItsError) {
  const lookupresult<mountscan> scan = scanmounttable("/nonexistent/mounts", false);
  EXPECT_FALSE(scan);
  EXPECT_EQ(scan.why.error, ENOENT);
  const lookupoutcome outcome = lookuptagged("/nonexistent/mounts", "/nonexistent");
  EXPECT_EQ(outcome.why.step, lookupstep::mounttable);
  EXPECT_EQ(outcome.why.error, ENOENT);
}

// What the service does when the mount table cannot be opened: only want
// of descriptors spares the process.
TEST(ServiceAnswer, MountTableFailureEndsTheProcessUnlessDescriptorsRanOut) {
  const struct {
    int error;
    bool ends;
    const char* err;
  } cases[] = {
      {ENOENT, true, "setmntent: No such file or directory\n"},
      {EACCES, true, "setmntent: Permission denied\n"},
      {EMFILE, false, "setmntent: Too many open files\n"},
      {ENFILE, false, "setmntent: Too many open files in system\n"},
  };
  for (const auto& c : cases) {
    // Built by hand, so the descriptor limits need not really be reached. The texts expected are
    // the system's own messages for each error after "setmntent: ".
    lookupoutcome outcome;
    outcome.why.step = lookupstep::mounttable;
    outcome.why.error = c.error;
    const serviceanswer answer = answerforservice(outcome);
    EXPECT_EQ(answer.endsprocess, c.ends) << c.error;
    EXPECT_EQ(answer.err, c.err) << c.error;
    EXPECT_EQ(answer.out, "") << c.error;
    EXPECT_EQ(answer.serial, "error") << c.error;
  }
}

}  // namespace
