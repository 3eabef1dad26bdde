#include "client/knownservices.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/include/sealed-serial/sealed_serial.h"
#include "common/curvekey.h"

namespace {

// A key's 40 Z85 characters, and its 32 bytes.
const std::string pin = "rq:rM>}U?@Lns47E1%kR.o@n%FcmmsL/@{H8]yf7";
const std::string other = "Yne@$w-vo<fVvi]a<NY6T1ed:M$fCG*[IaLV{hID";

struct linecase {
  const char* line;
  const char* host;  // nullptr: no host named (a problem, skipped)
  const char* port;
  const char* why;   // "" well-formed; else a part of why it is refused
};

TEST(KnownServices, EachLineNamesAHostAndItsPinOrSaysWhyNot) {
  const std::string good = " " + pin;
  const linecase cases[] = {
      {"kiosk-17.example.org ", "kiosk-17.example.org", "7903", ""},
      {"kiosk-17.example.org:7913", "kiosk-17.example.org", "7913", ""},
      {"192.0.2.7", "192.0.2.7", "7903", ""},
      {"192.0.2.7:1", "192.0.2.7", "1", ""},
      {"[2001:db8::7]", "2001:db8::7", "7903", ""},
      {"[2001:db8::7]:7913", "2001:db8::7", "7913", ""},
      {"\t  kiosk\t", "kiosk", "7903", ""},
      {"2001:db8::7", nullptr, nullptr, "an IPv6 address goes in brackets"},
      {"kiosk:0", nullptr, nullptr, "is not a host"},
      {"kiosk:65536", nullptr, nullptr, "is not a host"},
      {"kiosk:", nullptr, nullptr, "is not a host"},
      {"[192.0.2.7]", nullptr, nullptr, "is not a host"},
      {"tcp://kiosk:7903", nullptr, nullptr, "is not a host"},
  };
  for (const auto& c : cases) {
    const knownservices known = parseknownservices(std::string(c.line) + good + "\n", "F");
    SCOPED_TRACE(c.line);
    if (c.host == nullptr) {
      EXPECT_TRUE(known.lines.empty());
      ASSERT_EQ(known.problems.size(), 1u);
      EXPECT_EQ(known.problems[0].rfind("F:1: ", 0), 0u) << known.problems[0];
      EXPECT_NE(known.problems[0].find(c.why), std::string::npos) << known.problems[0];
      continue;
    }
    ASSERT_EQ(known.lines.size(), 1u);
    EXPECT_EQ(known.lines[0].host, c.host);
    EXPECT_EQ(known.lines[0].port, c.port);
    EXPECT_EQ(known.lines[0].key, *z85decodekey(pin));
    EXPECT_EQ(known.lines[0].why, "");
    EXPECT_EQ(known.lines[0].where, "F:1");
    EXPECT_TRUE(known.problems.empty());
  }
}

TEST(KnownServices, AHostNameIsAtMost253Characters) {
  const std::string longest(253, 'k'), over(254, 'k');
  const knownservices known = parseknownservices(
      longest + " " + pin + "\n" + over + " " + pin + "\n", "F");
  ASSERT_EQ(known.lines.size(), 1u);
  EXPECT_EQ(known.lines[0].host, longest);
  // The longest endpoint a line makes fits the C interface's room, NUL included.
  knownservice widest = known.lines[0];
  widest.port = "65535";
  EXPECT_LE(knownendpoint(widest).size() + 1, std::size_t{SEALED_SERIAL_ENDPOINT_SIZE});
  ASSERT_EQ(known.problems.size(), 1u);
  EXPECT_EQ(known.problems[0], "F:2: a host name longer than 253 characters; the line is skipped");
}

TEST(KnownServices, AMalformedPinRefusesItsHostAndIsNamed) {
  const struct {
    std::string line;
    const char* why;
  } cases[] = {
      {"kiosk", "no pin after the host"},
      {"kiosk " + pin.substr(0, 39), "the pin is no service key"},
      {"kiosk " + pin + "x", "the pin is no service key"},
      {"kiosk " + pin.substr(0, 39) + "~", "the pin is no service key"},
      {"kiosk " + pin + " # the kiosk", "more than a host and a pin"},
      {"kiosk " + pin + " " + other, "more than a host and a pin"},
  };
  for (const auto& c : cases) {
    const knownservices known =
        parseknownservices("# kiosks\n\n" + c.line + "\nkiosk " + other + "\n", "F");
    SCOPED_TRACE(c.line);
    ASSERT_EQ(known.lines.size(), 2u);
    const knownservice* found = findknownservice(known, "KIOSK");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->where, "F:3");
    EXPECT_EQ(found->key, "");
    EXPECT_NE(found->why.find(c.why), std::string::npos) << found->why;
    ASSERT_EQ(known.problems.size(), 1u);
    EXPECT_EQ(known.problems[0].rfind("F:3: ", 0), 0u);
    EXPECT_NE(known.problems[0].find("kiosk is not asked unpinned"), std::string::npos);
  }
}

TEST(KnownServices, TheFirstLineNamingAHostDecidesItsHostsEachOnce) {
  const std::string text = "# a comment\n"
                           "   # an indented one\n"
                           "\n"
                           "Kiosk.Example:7913 " + pin + "\r\n"
                           "kiosk.example " + other + "\n"
                           "[2001:db8:0::7] " + other + "\n"
                           "not/a/host " + pin + "\n"
                           "192.0.2.7 " + pin;
  const knownservices known = parseknownservices(text, "F");
  EXPECT_EQ(knownhosts(known),
            (std::vector<std::string>{"Kiosk.Example", "2001:db8:0::7", "192.0.2.7"}));
  const struct {
    const char* asked;
    const char* where;  // nullptr: not known
  } cases[] = {
      {"kiosk.example", "F:4"}, {"KIOSK.EXAMPLE", "F:4"}, {"[2001:db8::7]", "F:6"},
      {"2001:DB8::0:7", "F:6"}, {"192.0.2.7", "F:8"},     {"192.0.2.8", nullptr},
      {"kiosk", nullptr},       {"", nullptr},
  };
  for (const auto& c : cases) {
    const knownservice* found = findknownservice(known, c.asked);
    if (c.where == nullptr) {
      EXPECT_EQ(found, nullptr) << c.asked;
    } else {
      ASSERT_NE(found, nullptr) << c.asked;
      EXPECT_EQ(found->where, c.where);
    }
  }
  EXPECT_EQ(knownendpoint(*findknownservice(known, "kiosk.example")),
            "tcp://Kiosk.Example:7913");
  EXPECT_EQ(knownendpoint(*findknownservice(known, "2001:db8::7")),
            "tcp://[2001:db8:0::7]:7903");
  ASSERT_EQ(known.problems.size(), 1u);
  EXPECT_EQ(known.problems[0].rfind("F:7: ", 0), 0u);
}

TEST(KnownServices, TheFilesAreReadTheUsersFirstAndAnUnreadableOneRefusesAll) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("known-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  const std::string user = folder / "user", system = folder / "system";
  std::ofstream(user) << "kiosk " << pin << "\n";
  std::ofstream(system) << "kiosk " << other << "\nbench " << other << "\n";
  const knownservices both = readknownservices({user, folder / "missing", system});
  EXPECT_FALSE(both.unreadable);
  EXPECT_EQ(findknownservice(both, "kiosk")->where, user + ":1");
  EXPECT_EQ(findknownservice(both, "bench")->where, system + ":2");
  EXPECT_EQ(knownhosts(both), (std::vector<std::string>{"kiosk", "bench"}));

  const std::string large = folder / "large";
  std::ofstream(large) << std::string(knownserviceslimit + 1, '\n');
  const std::string exactly = folder / "exactly";
  std::ofstream(exactly) << std::string(knownserviceslimit, '\n');
  EXPECT_FALSE(readknownservices({exactly}).unreadable);
  for (const std::string& bad : {large, folder.string()}) {
    const knownservices refused = readknownservices({bad, system});
    EXPECT_TRUE(refused.unreadable) << bad;
    ASSERT_FALSE(refused.problems.empty());
    EXPECT_EQ(refused.problems[0].rfind(bad + ": ", 0), 0u) << refused.problems[0];
  }
  std::filesystem::remove_all(folder);

  setenv("HOME", "/home/op", 1);
  EXPECT_EQ(knownservicefiles(),
            (std::vector<std::string>{"/home/op/.config/sealed-serial/known_services",
                                      "/etc/sealed-serial/known_services"}));
}

// The manual page's example file, as it stands there.
TEST(KnownServices, TheManualPagesExampleFileIsTwoServices) {
  std::ifstream page(TESTDATA_DIR "/../../packaging/man/sealed-serial.1");
  std::string text((std::istreambuf_iterator<char>(page)), std::istreambuf_iterator<char>());
  const std::size_t begin = text.find(".nf\n# the kiosks\n");
  ASSERT_NE(begin, std::string::npos);
  std::string example = text.substr(begin + 4, text.find(".fi\n", begin) - begin - 4);
  for (std::size_t at; (at = example.find("\\-")) != std::string::npos;) {
    example.replace(at, 2, "-");  // roff's hyphen
  }
  const knownservices known = parseknownservices(example, "page");
  EXPECT_TRUE(known.problems.empty()) << known.problems.front();
  EXPECT_EQ(knownhosts(known), (std::vector<std::string>{"kiosk-17.example.org", "192.0.2.7"}));
  EXPECT_EQ(knownendpoint(*findknownservice(known, "192.0.2.7")), "tcp://192.0.2.7:7913");
}

}  // namespace
