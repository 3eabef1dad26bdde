#include "service/watchers.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/changes.h"
#include "service/frames_fixture.h"

namespace {

clocktime at(std::int64_t ms) { return clocktime(milliseconds(ms)); }

const std::string epoch = "EPOCH-01";

TEST(WatchWait, DecimalMillisecondsBoundedByAnHour) {
  const struct {
    const char* text;
    std::optional<std::int64_t> ms;
  } cases[] = {
      {"0", 0},
      {"1", 1},
      {"30000", 30'000},
      {"3600000", 3'600'000},
      {"3600001", 3'600'000},     // longer: the longest
      {"9999999999", 3'600'000},  // ten digits
      {"0000001000", 1'000},
      {"", std::nullopt},
      {"99999999999", std::nullopt},  // eleven digits
      {"-1", std::nullopt},
      {"+5", std::nullopt},
      {"1.5", std::nullopt},
      {" 100", std::nullopt},
      {"100\n", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<milliseconds> wait = watchwait(c.text);
    ASSERT_EQ(wait.has_value(), c.ms.has_value()) << '"' << c.text << '"';
    if (wait) {
      EXPECT_EQ(wait->count(), *c.ms) << '"' << c.text << '"';
    }
  }
  EXPECT_EQ(longestwatch, milliseconds(3'600'000));
}

TEST(WatchToken, AnEpochAndACounterReadOnlyByTheirOwnStart) {
  const std::string token = watchtoken(epoch, 0x0102030405060708u);
  EXPECT_EQ(token.size(), 16u);
  EXPECT_EQ(token, epoch + std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  const struct {
    const char* what;
    std::string token;
    std::optional<std::uint64_t> change;
  } cases[] = {
      {"its own", token, 0x0102030405060708u},
      {"the first change", watchtoken(epoch, 1), 1},
      {"the most a counter holds", watchtoken(epoch, ~std::uint64_t{0}), ~std::uint64_t{0}},
      {"another start's", watchtoken("EPOCH-02", 1), std::nullopt},
      {"empty: the requester knows nothing", "", std::nullopt},
      {"one byte short", token.substr(0, 15), std::nullopt},
      {"one byte over", token + "x", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tokenchange(c.token, epoch), c.change) << c.what;
  }
}

TEST_F(Frames, AWatchRequestIsAKeyATokenAndATimeOut) {
  const std::string token = watchtoken(epoch, 7);
  const struct {
    const char* what;
    std::vector<std::string> parts;
    bool read;
    std::optional<std::uint64_t> known;
    std::int64_t wait;
  } cases[] = {
      {"first watch", {"peer", "", "watch", "KEY", "", "30000"}, true, std::nullopt, 30'000},
      {"with its token", {"peer", "", "watch", "KEY", token, "500"}, true, 7, 500},
      {"another start's token", {"peer", "", "watch", "KEY", watchtoken("EPOCH-99", 7), "500"},
       true, std::nullopt, 500},
      {"no wait", {"peer", "", "watch", "KEY", token, "0"}, true, 7, 0},
      {"a time-out that is none", {"peer", "", "watch", "KEY", token, "soon"}, false,
       std::nullopt, 0},
      {"an empty time-out", {"peer", "", "watch", "KEY", token, ""}, false, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    const message frames = framesof(c.parts);
    const std::optional<watchrequest> request = readwatch(frames, 2, epoch);
    ASSERT_EQ(request.has_value(), c.read) << c.what;
    if (!request) continue;
    EXPECT_EQ(request->key, "KEY") << c.what;
    EXPECT_EQ(request->knownchange, c.known) << c.what;
    EXPECT_EQ(request->wait.count(), c.wait) << c.what;
  }
}

TEST(Answers, ANewSerialOrAFolderReadIsAChange) {
  answers known;
  EXPECT_TRUE(known.stale);
  EXPECT_TRUE(noteserial(known, "0A1B2C3D4\n"));  // the first lookup
  EXPECT_FALSE(known.stale);
  EXPECT_EQ(known.generation, 1u);
  const std::uint64_t first = known.change;
  EXPECT_FALSE(noteserial(known, "0A1B2C3D4\n"));  // the same again: no change
  EXPECT_EQ(known.change, first);
  EXPECT_TRUE(noteserial(known, "error"));  // the stick gone
  EXPECT_EQ(known.generation, 2u);
  EXPECT_EQ(known.change, first + 1);
  notefolderread(known);
  EXPECT_EQ(known.change, first + 2);
  EXPECT_EQ(known.generation, 2u);
}

TEST(KnownAnswer, TheSerialCountsOnlyForASealedAnswer) {
  const struct {
    knownanswer a, b;
    bool same;
  } cases[] = {
      {{true, 1}, {true, 1}, true},
      {{true, 1}, {true, 2}, false},   // another serial
      {{true, 1}, {false, 1}, false},  // its key left the folder
      {{false, 1}, {false, 2}, true},  // still refused, whatever the serial
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.same) << c.a.allowed << c.a.serial << c.b.allowed << c.b.serial;
  }
}

TEST(JudgeWatch, OnlyARequesterThatKnowsTheAnswerNowWaits) {
  answers known;
  noteserial(known, "S\n");
  const std::uint64_t now = known.change;
  answers unlooked;  // the service has not looked up yet
  using v = watchverdict;
  const struct {
    const char* what;
    watchrequest request;
    const answers& known;
    std::size_t held;
    bool replacing;
    watchverdict verdict;
  } cases[] = {
      {"knows the current change", {"K", now, milliseconds(1000)}, known, 0, false, v::wait},
      {"an earlier change", {"K", now - 1, milliseconds(1000)}, known, 0, false, v::answernow},
      {"a later one than there is", {"K", now + 1, milliseconds(1000)}, known, 0, false,
       v::answernow},
      {"nothing known (or another start)", {"K", std::nullopt, milliseconds(1000)}, known, 0,
       false, v::answernow},
      {"no wait asked", {"K", now, milliseconds(0)}, known, 0, false, v::answernow},
      {"nothing looked up yet", {"K", unlooked.change, milliseconds(1000)}, unlooked, 0, false,
       v::answernow},
      {"one short of the most watchers", {"K", now, milliseconds(1000)}, known, 1023, false,
       v::wait},
      {"at the most watchers", {"K", now, milliseconds(1000)}, known, 1024, false, v::noroom},
      {"at the most, in its own place", {"K", now, milliseconds(1000)}, known, 1024, true,
       v::wait},
      {"at the most, not knowing: answered anyway", {"K", now - 1, milliseconds(1000)}, known,
       1024, false, v::answernow},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(judgewatch(c.request, c.known, c.held, c.replacing), c.verdict) << c.what;
  }
  EXPECT_EQ(mostwatchers, 1024u);
}

TEST_F(Frames, AWatchersEnvelopeIsHeldUpToEightFramesAnd1KiB) {
  const struct {
    const char* what;
    std::vector<std::string> envelope;
    bool held;
  } cases[] = {
      {"a direct peer", {"peer", ""}, true},
      {"through a proxy", {"peer", "label", ""}, true},
      {"eight frames", {"p", "1", "2", "3", "4", "5", "6", ""}, true},
      {"nine frames", {"p", "1", "2", "3", "4", "5", "6", "7", ""}, false},
      {"1024 bytes", {std::string(1000, 'p'), std::string(24, 'l'), ""}, true},
      {"1025 bytes", {std::string(1000, 'p'), std::string(25, 'l'), ""}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> parts = c.envelope;
    for (const char* frame : {"watch", "KEY", "", "1000"}) parts.push_back(frame);
    EXPECT_EQ(envelopeheld(framesof(parts), c.envelope.size()), c.held) << c.what;
  }
}

// A watcher of `address` on descriptor `fd`, due at `deadline`, whose key
// and envelope are of the given sizes.
watcher watching(const std::string& peer, const std::string& address, int fd,
                 std::int64_t deadline, std::size_t keybytes = 294,
                 std::size_t envelopebytes = 5) {
  watcher w;
  w.peer = peer;
  w.address = address;
  w.fd = fd;
  w.socket = 1000 + static_cast<ino_t>(fd);
  w.deadline = at(deadline);
  w.key = std::string(keybytes, 'k');
  // A key's identity is its modulus and exponent, each length-prefixed.
  w.identity = std::string(keybytes + 8, 'i');
  w.envelope = {std::string(envelopebytes, 'e'), ""};
  w.known = {true, 1};
  return w;
}

TEST(WatcherBytes, AWatcherHoldsAt12KiBAtMost) {
  const struct {
    const char* what;
    watcher w;
  } cases[] = {
      {"a 2048-bit key, a direct peer", watching("0:peer", "127.0.0.1", 5, 0)},
      {"the longest key taken, the longest envelope held",
       watching("0:" + std::string(255, 'p'), "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 5, 0,
                maxrequestbytes, mostwatchenvelopebytes)},
  };
  for (const auto& c : cases) {
    EXPECT_LE(watcherbytes(c.w), mostbytesperwatcher) << c.what;
    EXPECT_GT(watcherbytes(c.w), c.w.key.size() + c.w.identity.size()) << c.what;
  }
  EXPECT_EQ(mostbytesperwatcher, std::size_t{12 << 10});
}

TEST(WatcherTable, HeldTakenAndCountedEachOnce) {
  watchers table;
  holdwatcher(table, watching("0:a", "10.0.0.1", 5, 2'000));
  holdwatcher(table, watching("0:b", "10.0.0.1", 6, 1'000));
  holdwatcher(table, watching("1:c", "10.0.0.2", 7, 3'000));
  EXPECT_EQ(table.bypeer.size(), 3u);
  EXPECT_EQ(table.byaddress.at("10.0.0.1"), 2u);
  const std::size_t three = table.bytes;
  // A peer's new watch takes its old one's place.
  holdwatcher(table, watching("0:a", "10.0.0.1", 5, 9'000));
  EXPECT_EQ(table.bypeer.size(), 3u);
  EXPECT_EQ(table.bydeadline.size(), 3u);
  EXPECT_EQ(table.byfd.size(), 3u);
  EXPECT_EQ(table.byaddress.at("10.0.0.1"), 2u);
  EXPECT_EQ(table.bytes, three);
  EXPECT_EQ(table.bydeadline.begin()->second, "0:b");
  // The connection of descriptor 6 gone: its watcher, and only when the
  // descriptor still held that socket.
  EXPECT_EQ(watchersof(table, 6, 1006), std::vector<std::string>{"0:b"});
  EXPECT_EQ(watchersof(table, 6, 2006), std::vector<std::string>());
  EXPECT_EQ(watchersof(table, 8, 1008), std::vector<std::string>());
  ASSERT_TRUE(takewatcher(table, "0:b").has_value());
  EXPECT_FALSE(takewatcher(table, "0:b").has_value());
  ASSERT_TRUE(takewatcher(table, "0:a").has_value());
  ASSERT_TRUE(takewatcher(table, "1:c").has_value());
  EXPECT_TRUE(table.bypeer.empty() && table.bydeadline.empty() && table.byfd.empty() &&
              table.byaddress.empty());
  EXPECT_EQ(table.bytes, 0u);
}

TEST(WatcherTable, TheWatchersToTell) {
  watchers table;
  holdwatcher(table, watching("0:due", "10.0.0.1", 5, 1'000));
  holdwatcher(table, watching("0:changed", "10.0.0.1", 6, 5'000));
  holdwatcher(table, watching("0:same", "10.0.0.2", 7, 5'000));
  // Its answer is now another; the others' as they know it.
  const auto answernow = [](const watcher& w) {
    return w.peer == "0:changed" ? knownanswer{false, 1} : w.known;
  };
  const struct {
    const char* what;
    std::int64_t now;
    bool maydiffer;
    std::vector<std::string> told;
  } cases[] = {
      {"nothing due", 999, false, {}},
      {"a wait ended", 1'000, false, {"0:due"}},
      {"an answer changed", 999, true, {"0:changed"}},
      {"both", 1'500, true, {"0:due", "0:changed"}},
      {"all waits ended", 5'000, true, {"0:due", "0:changed", "0:same"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(watcherstotell(table, at(c.now), c.maydiffer, answernow), c.told) << c.what;
  }
}

TEST(WatcherTable, AFullTableMakesRoomForAnAddressHoldingFewer) {
  watchers table;
  for (int i = 0; i < 5; ++i) {
    holdwatcher(table, watching("0:a" + std::to_string(i), "10.0.0.1", 10 + i, 2'000 - i));
  }
  holdwatcher(table, watching("0:b0", "10.0.0.2", 20, 500));
  holdwatcher(table, watching("0:b1", "10.0.0.2", 21, 600));
  const struct {
    const char* what;
    std::string address;
    std::optional<std::string> goes;
  } cases[] = {
      {"a new address: the soonest due of the one holding most", "10.0.0.9", "0:a4"},
      {"one holding two, three fewer", "10.0.0.2", "0:a4"},
      {"the address holding most itself", "10.0.0.1", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(makeroomfor(table, c.address), c.goes) << c.what;
  }
  // Holding one fewer than the most: no room made, so that two addresses
  // never take each other's places in turn.
  watchers even;
  holdwatcher(even, watching("0:a", "10.0.0.1", 10, 1'000));
  holdwatcher(even, watching("0:b", "10.0.0.1", 11, 1'000));
  holdwatcher(even, watching("0:c", "10.0.0.2", 12, 1'000));
  EXPECT_EQ(makeroomfor(even, "10.0.0.2"), std::nullopt);
  EXPECT_EQ(makeroomfor(even, "10.0.0.3"), std::optional<std::string>("0:a"));
}

TEST(DeviceEvents, BlockAndUsbEventsMatter) {
  using namespace std::string_literals;
  const struct {
    const char* what;
    std::string datagram;
    bool matters;
  } cases[] = {
      {"a disk removed",
       "remove@/devices/pci0000:00/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdz\0"
       "ACTION=remove\0DEVPATH=/devices/.../block/sdz\0SUBSYSTEM=block\0DEVNAME=sdz\0"s,
       true},
      {"a USB device added", "add@/devices/pci0000:00/usb2/2-1\0ACTION=add\0SUBSYSTEM=usb\0"s,
       true},
      {"a network device", "add@/devices/virtual/net/veth0\0ACTION=add\0SUBSYSTEM=net\0"s, false},
      {"a subsystem named like one", "add@/x\0ACTION=add\0SUBSYSTEM=blockish\0"s, false},
      {"the word only in the path", "add@/SUBSYSTEM=block\0ACTION=add\0"s, false},
      {"the last field without its zero byte", "change@/x\0ACTION=change\0SUBSYSTEM=block"s,
       true},
      {"empty", ""s, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ueventmatters(c.datagram), c.matters) << c.what;
  }
}

}  // namespace
