#include "device/mapper.h"

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/lookup.h"
#include "device/systree_fixture.h"

namespace {

// A slash or a ".." after the prefix would lead out of /dev/mapper, so such a name is refused,
// while a space is an ordinary byte of a name. The last source has "mapper/" from its sixth byte
// on, so it would pass a rule that merely skipped five bytes, as sourcedevicename does.
TEST(MapperSourceName, OnlyOneComponentUnderDevMapper) {
  const struct {
    const char* source;
    std::optional<std::string> name;
  } cases[] = {
      {"/dev/mapper/luks-0f1e2d3c-aaaa-bbbb-cccc-123456789abc",
       "luks-0f1e2d3c-aaaa-bbbb-cccc-123456789abc"},
      {"/dev/mapper/stick-data", "stick-data"},
      {"/dev/mapper/a b", "a b"},
      {"/dev/mapper/", std::nullopt},
      {"/dev/mapper/..", std::nullopt},
      {"/dev/mapper/../sdb1", std::nullopt},
      {"/dev/mapper/vg/lv", std::nullopt},
      {"/dev/mapperx", std::nullopt},
      {"/dev/dm-0", std::nullopt},
      {"/dev/sdb1", std::nullopt},
      {"xxxxxmapper/a", std::nullopt},  // the prefix itself, not any five bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mappersourcename(c.source), c.name) << c.source;
  }
}

// "dm-1a" fails because only digits may follow the dash, and "dm-" because at least one must.
TEST(IsDmDeviceName, DmDashAndANumber) {
  const struct {
    const char* name;
    bool dm;
  } cases[] = {
      {"dm-0", true}, {"dm-17", true}, {"dm-", false},  {"dm-1a", false},
      {"dm0", false}, {"md-1", false}, {"sdb1", false}, {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isdmdevicename(c.name), c.dm) << c.name;
  }
}

// Just one newline goes: "a\n\n" keeps its first. Bytes without a newline, or no bytes at all,
// come back as they are.
TEST(DmNameText, DropsTheEndingNewlineOnly) {
  EXPECT_EQ(dmnametext("luks-x\n"), "luks-x");
  EXPECT_EQ(dmnametext("luks-x"), "luks-x");
  EXPECT_EQ(dmnametext("a\n\n"), "a\n");
  EXPECT_EQ(dmnametext(""), "");
}

// A graph of block devices for the walk: mappings by their slaves, other
// devices by their disk.  Counts the reads.
struct graph {
  // A device found here is a mapping even if disks lists it too, since read looks here first. The
  // slaves keep the order given, which sets the order of the walk's reads.
  std::map<std::string, std::vector<std::string>> mappings;
  std::map<std::string, std::string> disks;  // device -> disk
  // In call order, with a repeated read listed again, so that a device read twice shows up against
  // the expected list.
  std::vector<std::string> reads;

  lookupresult<blocknode> read(const std::string& device) {
    reads.push_back(device);
    blocknode node;
    const auto mapped = mappings.find(device);
    if (mapped != mappings.end()) {
      node.ismapping = true;
      node.name = "name of " + device;
      node.slaves = mapped->second;
    } else if (disks.count(device) != 0) {
      node.disk = disks[device];
    } else {
      return failed(because(lookupstep::disk, ENOENT));
    }
    return succeeded(std::move(node));
  }
};

// dm-0 over dm-1 over ... over dm-<levels - 1> over sdb1.
graph chainof(int levels) {
  graph g;
  for (int level = 0; level < levels; ++level) {
    // For chainof(2), level 0 gives dm-0 over dm-1; at level 1 the test 1 + 1 < 2 fails, so dm-1
    // lies over sdb1 and the chain ends.
    const std::string under =
        level + 1 < levels ? "dm-" + std::to_string(level + 1) : "sdb1";
    g.mappings["dm-" + std::to_string(level)] = {under};
  }
  g.disks["sdb1"] = "sdb";
  return g;
}

// The expected reads pin the walk's order: depth first, slaves as listed. For twodown this is
// dm-1, dm-0, sdb1, then sdc1, so the disk under dm-0 is found before the second slave is looked
// at.
TEST(WalkMapping, OneDiskUnderEveryPathOrWhichFailure) {
  graph diamond;  // two mappings over one partition, one over both
  // sdb1 is reached through dm-0 and again through dm-1. The expected reads end with dm-1, so the
  // second visit must use what the first one read.
  diamond.mappings = {{"dm-2", {"dm-0", "dm-1"}}, {"dm-0", {"sdb1"}}, {"dm-1", {"sdb1"}}};
  diamond.disks = {{"sdb1", "sdb"}};
  graph crosscycle;
  // After dm-0 and dm-1 the walk meets dm-0 again, already on its path, and must stop there
  // without reading it a second time.
  crosscycle.mappings = {{"dm-0", {"dm-1"}}, {"dm-1", {"dm-0"}}};
  graph longwayround;  // dm-9 straight under dm-0, and nine levels down
  // The short way puts dm-9 on the second level. The long way is dm-0, dm-1 to dm-7, then dm-9: 1
  // + 7 + 1 = 9 levels, one over mappinglevels. A walk that skipped dm-9 as already seen would
  // miss this and answer sdb.
  longwayround.mappings = {{"dm-0", {"dm-9", "dm-1"}}, {"dm-9", {"sdb1"}}};
  for (int n = 1; n <= 7; ++n) {
    longwayround.mappings["dm-" + std::to_string(n)] = {n < 7 ? "dm-" + std::to_string(n + 1)
                                                              : "dm-9"};
  }
  longwayround.disks = {{"sdb1", "sdb"}};
  graph twodown;
  twodown.mappings = {{"dm-1", {"dm-0", "sdc1"}}, {"dm-0", {"sdb1"}}};
  twodown.disks = {{"sdb1", "sdb"}, {"sdc1", "sdc"}};
  const struct {
    const char* what;
    graph g;
    std::string top;
    int error;  // 0: the disk
    std::string disk;
    std::vector<std::string> reads;  // in order; empty: not checked
  } cases[] = {
      {"LUKS over a partition", {{{"dm-0", {"sdb1"}}}, {{"sdb1", "sdb"}}, {}}, "dm-0",
       0, "sdb", {"dm-0", "sdb1"}},
      {"LVM over a whole disk", {{{"dm-0", {"sdc"}}}, {{"sdc", "sdc"}}, {}}, "dm-0",
       0, "sdc", {"dm-0", "sdc"}},
      {"LUKS inside LVM", chainof(2), "dm-0", 0, "sdb",
       {"dm-0", "dm-1", "sdb1"}},
      {"LVM over two partitions of one disk",
       {{{"dm-0", {"sdb1", "sdb2"}}}, {{"sdb1", "sdb"}, {"sdb2", "sdb"}}, {}}, "dm-0",
       0, "sdb", {"dm-0", "sdb1", "sdb2"}},
      {"a partition reached twice is read once", diamond, "dm-2", 0,
       "sdb", {"dm-2", "dm-0", "sdb1", "dm-1"}},
      {"the most levels", chainof(mappinglevels), "dm-0", 0, "sdb", {}},
      {"over two disks: the walk stops at the second",
       {{{"dm-0", {"sdb1", "sdc1", "sdd1"}}},
        {{"sdb1", "sdb"}, {"sdc1", "sdc"}, {"sdd1", "sdd"}},
        {}},
       "dm-0", mappingseveraldisks, "", {"dm-0", "sdb1", "sdc1"}},
      {"over two disks a level down", twodown, "dm-1", mappingseveraldisks, "",
       {"dm-1", "dm-0", "sdb1", "sdc1"}},
      {"no slaves", {{{"dm-0", {}}}, {}, {}}, "dm-0", nodisk, "",
       {"dm-0"}},
      {"a top that is no longer a mapping", {{}, {{"dm-0", "dm-0"}}, {}}, "dm-0",
       nodisk, "", {"dm-0"}},
      {"over a device the kernel names no disk for", {{{"dm-0", {"zz"}}}, {}, {}}, "dm-0",
       nodisk, "", {"dm-0", "zz"}},
      {"one level too many", chainof(mappinglevels + 1), "dm-0", mappingtoodeep,
       "", {}},
      {"a long way round to a mapping met before", longwayround, "dm-0",
       mappingtoodeep, "", {}},
      {"a mapping over itself", {{{"dm-0", {"dm-0"}}}, {}, {}}, "dm-0",
       mappingtoodeep, "", {"dm-0"}},
      {"a cycle of two", crosscycle, "dm-0", mappingtoodeep, "",
       {"dm-0", "dm-1"}},
  };
  // A copy, not a reference: read appends to the graph's reads, and the table is const.
  for (auto c : cases) {
    const mapping m =
        walkmapping(c.top, [&c](const std::string& device) { return c.g.read(device); });
    // A success carries the default reason, whose error is 0, so one comparison serves both
    // outcomes. The next line likewise takes a missing disk as the empty string.
    EXPECT_EQ(m.disk.why.error, c.error) << c.what;
    EXPECT_EQ(m.disk.value.value_or(""), c.disk) << c.what;
    if (!c.reads.empty()) {
      EXPECT_EQ(c.g.reads, c.reads) << c.what;
    }
  }
}

TEST(WalkMapping, KeepsTheChainAndTheDevicesUnderIt) {
  graph g = chainof(2);
  const mapping m =
      walkmapping("dm-0", [&g](const std::string& device) { return g.read(device); });
  // ASSERT rather than EXPECT, because the lines below index into the chain and would read past
  // its end if it were shorter.
  ASSERT_EQ(m.chain.size(), 2u);
  EXPECT_EQ(m.name, "name of dm-0");
  EXPECT_EQ(m.chain[0].device, "dm-0");
  EXPECT_EQ(m.chain[0].slaves, std::vector<std::string>{"dm-1"});
  EXPECT_EQ(m.chain[1].device, "dm-1");
  EXPECT_EQ(m.chain[1].name, "name of dm-1");
  // sdb1 is a leaf and not a third entry of the chain, which holds mappings only.
  ASSERT_EQ(m.leaves.size(), 1u);
  EXPECT_EQ(m.leaves[0].device, "sdb1");
  EXPECT_EQ(m.leaves[0].disk, "sdb");
  EXPECT_EQ(m.disks, std::vector<std::string>{"sdb"});
}

// Device-mapper devices over USB sticks, as the kernel lays them out in
// /sys: LUKS over a partition, LVM over a whole disk, LUKS inside LVM, and
// the faults: a mapping over two disks, over none, and corrupt trees with
// a cycle and with a chain one level too deep.
class MapperTree : public SysTreeFixture {
 protected:
  // The faults share one tree with the good mappings, so each lookup also shows that the others do
  // not disturb it. dm-4 reaches its two disks in different ways: sdc directly, and sdd through
  // its partition sdd1.
  void SetUp() override {
    SysTreeFixture::SetUp();
    stick("sdb", usbdevice, "LUKS 0001\n", {"sdb1"});
    const std::string sdc = stick("sdc", std::string(usbdevice) + "/2-1.1", "LVM 0002\n");
    classblock(sdc.substr(3), "sdc");  // a whole disk with no partitions
    stick("sdd", std::string(usbdevice) + "/2-1.2", "NESTED 0003\n", {"sdd1"});
    mapper("dm-0", "luks-0f1e2d3c", {"sdb1"});
    mapper("dm-1", "stick-data", {"sdc"});
    mapper("dm-2", "vg-lv", {"sdd1"});
    mapper("dm-3", "luks-inner", {"dm-2"});
    mapper("dm-4", "span", {"sdc", "sdd1"});
    mapper("dm-5", "empty", {});
    mapper("dm-6", "round-a", {"dm-7"});
    mapper("dm-7", "round-b", {"dm-6"});
    // dm-10 over dm-11 ... over dm-18 over sdb1: nine levels.
    for (int level = 0; level <= 8; ++level) {
      const int device = 10 + level;
      mapper("dm-" + std::to_string(device), "deep-" + std::to_string(level),
             {level < 8 ? "dm-" + std::to_string(device + 1) : "sdb1"});
    }
    // dm-20 over dm-21 ... over dm-27 over sdb1: eight levels.
    for (int level = 0; level <= 7; ++level) {
      const int device = 20 + level;
      mapper("dm-" + std::to_string(device), "eight-" + std::to_string(level),
             {level < 7 ? "dm-" + std::to_string(device + 1) : "sdb1"});
    }
  }
};

// The levels column is the length of the chain left behind, which shows where a failed walk
// stopped. round-a keeps 2, dm-6 and dm-7, as the return to dm-6 is not added; deep-0 keeps 8, as
// the ninth mapping is not added either. An unknown mapper name yields a mapping with an error and
// an empty chain, whereas /dev/dm-9 yields nothing at all.
TEST_F(MapperTree, SourcesResolveToTheOneDiskOrSayWhyNot) {
  const struct {
    const char* source;
    std::optional<int> error;  // nothing: not a mapping; 0: the disk
    std::string disk;
    std::size_t levels;
  } cases[] = {
      {"/dev/mapper/luks-0f1e2d3c", 0, "sdb", 1},
      {"/dev/dm-0", 0, "sdb", 1},
      {"/dev/mapper/stick-data", 0, "sdc", 1},
      {"/dev/mapper/luks-inner", 0, "sdd", 2},
      {"/dev/dm-3", 0, "sdd", 2},
      {"/dev/mapper/eight-0", 0, "sdb", 8},
      {"/dev/mapper/span", mappingseveraldisks, "", 1},
      {"/dev/mapper/empty", nodisk, "", 1},
      {"/dev/mapper/luks-0f1e2d3", mappingunknown, "", 0},
      {"/dev/mapper/round-a", mappingtoodeep, "", 2},
      {"/dev/mapper/deep-0", mappingtoodeep, "", 8},
      {"/dev/dm-10", mappingtoodeep, "", 8},
      // Not mappings: the lookup resolves them as block devices.
      {"/dev/sdb1", std::nullopt, "", 0},
      {"/dev/sdc", std::nullopt, "", 0},
      {"/dev/dm-9", std::nullopt, "", 0},  // the kernel has no such device
      {"/dev/sdb", std::nullopt, "", 0},
      {"tmpfs", std::nullopt, "", 0},
  };
  for (const auto& c : cases) {
    const std::optional<mapping> m = sourcemapping(c.source, root_);
    // Once both sides agree on having a value, *c.error can be read below: a case without an
    // expected error leaves at the continue.
    ASSERT_EQ(m.has_value(), c.error.has_value()) << c.source;
    if (!m) continue;
    EXPECT_EQ(m->disk.why.error, *c.error) << c.source;
    EXPECT_EQ(m->disk.value.value_or(""), c.disk) << c.source;
    EXPECT_EQ(m->chain.size(), c.levels) << c.source;
  }
}

TEST_F(MapperTree, ReadsTheKernelsNamesAndSlaves) {
  const struct {
    const char* name;
    std::optional<std::string> device;
    int error;
  } names[] = {{"luks-inner", "dm-3", 0}, {"luks-inne", std::nullopt, ENOENT},
               {"", std::nullopt, ENOENT}};
  for (const auto& c : names) {
    const lookupresult<std::string> device = mapperdevice(c.name, root_);
    EXPECT_EQ(device.value, c.device) << c.name;
    EXPECT_EQ(device.why.error, c.error) << c.name;
  }

  const lookupresult<blocknode> luks = readblocknode("dm-4", root_);
  ASSERT_TRUE(luks);
  EXPECT_TRUE(luks->ismapping);
  EXPECT_EQ(luks->name, "span");
  EXPECT_EQ(luks->slaves, (std::vector<std::string>{"sdc", "sdd1"}));
  const struct {
    const char* device;
    std::string disk;
    int error;
  } others[] = {{"sdb1", "sdb", 0}, {"sdb", "sdb", 0}, {"sdc", "sdc", 0}, {"sdq1", "", ENOENT}};
  for (const auto& c : others) {
    const lookupresult<blocknode> node = readblocknode(c.device, root_);
    EXPECT_EQ(node.why.error, c.error) << c.device;
    if (!node) {
      EXPECT_EQ(node.why.step, lookupstep::disk) << c.device;
      EXPECT_EQ(node.why.path, root_ + "/class/block/" + c.device) << c.device;
      continue;
    }
    EXPECT_FALSE(node->ismapping) << c.device;
    EXPECT_EQ(node->disk, c.disk) << c.device;
  }
}

// A mapping whose dm/name cannot be read, or whose slaves/ cannot be
// listed, gives that reason; the walk takes such a device as one with no
// disk under it.
TEST_F(MapperTree, AnUnreadableMappingGivesItsReason) {
  const std::string folder = root_ + "/devices/virtual/block/";
  mapper("dm-30", "name-a-folder", {"sdb1"});
  std::filesystem::remove(folder + "dm-30/dm/name");
  mkdirs("devices/virtual/block/dm-30/dm/name");
  mapper("dm-31", "slaves-a-file", {});
  std::filesystem::remove(folder + "dm-31/slaves");
  writefile("devices/virtual/block/dm-31/slaves", "");
  mapper("dm-32", "over-unreadable", {"dm-30", "dm-31"});
  const struct {
    const char* device;
    int error;
    std::string path;
  } cases[] = {
      {"dm-30", EISDIR, "dm-30/dm/name"},
      {"dm-31", ENOTDIR, "dm-31/slaves"},
  };
  for (const auto& c : cases) {
    const lookupresult<blocknode> node = readblocknode(c.device, root_);
    EXPECT_FALSE(node) << c.device;
    EXPECT_EQ(node.why.step, lookupstep::disk) << c.device;
    EXPECT_EQ(node.why.error, c.error) << c.device;
    EXPECT_EQ(node.why.path, root_ + "/class/block/" + c.path) << c.device;
  }
  const std::optional<mapping> m = sourcemapping("/dev/mapper/over-unreadable", root_);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->disk.why.error, nodisk);
  ASSERT_EQ(m->leaves.size(), 2u);
  EXPECT_EQ(m->leaves[0].disk, "");
  EXPECT_EQ(m->leaves[1].disk, "");
}

TEST_F(MapperTree, ManyMappingsStillFindTheOneMounted) {
  // These 300 lie over sdb1 and the wanted one over sdc, so picking a wrong entry would show as
  // sdb.
  for (int n = 100; n < 400; ++n) {
    mapper("dm-" + std::to_string(n), "other-" + std::to_string(n), {"sdb1"});
  }
  mapper("dm-400", "luks-last", {"sdc"});
  const std::optional<mapping> m = sourcemapping("/dev/mapper/luks-last", root_);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->disk.value, "sdc");
}

// The service's whole lookup for a tagged mount of each source.
TEST_F(MapperTree, LookupGivesTheSerialOfTheDiskUnderTheMapping) {
  // Expected for each failing source here: the answer does not tell two disks, no disk, an unknown
  // name and a cycle apart.
  const std::string nostick = "NoUSBdevise\n";
  const struct {
    const char* source;
    std::string serial;
    std::string out;
  } cases[] = {
      {"/dev/mapper/luks-0f1e2d3c", "LUKS 0001\n", ""},
      {"/dev/dm-0", "LUKS 0001\n", ""},
      {"/dev/mapper/stick-data", "LVM 0002\n", ""},
      {"/dev/mapper/luks-inner", "NESTED 0003\n", ""},
      {"/dev/mapper/eight-0", "LUKS 0001\n", ""},
      {"/dev/mapper/span", "error", nostick},
      {"/dev/mapper/empty", "error", nostick},
      {"/dev/mapper/unknown", "error", nostick},
      {"/dev/mapper/round-a", "error", nostick},
      {"/dev/mapper/deep-0", "error", nostick},
      {"/dev/sdb1", "LUKS 0001\n", ""},
      {"/dev/sdc", "LVM 0002\n", ""},
  };
  for (const auto& c : cases) {
    writefile("mounts", std::string(c.source) + " /media/user/KELDOMARE vfat rw 0 0\n");
    const serviceanswer answer = answerforservice(lookuptagged(root_ + "/mounts", root_));
    // The serial is compared with its ending newline, just as the tree was given it.
    EXPECT_EQ(answer.serial, c.serial) << c.source;
    EXPECT_EQ(answer.out, c.out) << c.source;
    EXPECT_EQ(answer.err, "") << c.source;
  }
}

}  // namespace
