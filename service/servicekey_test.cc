/*
 * Checks the key handling against a fixed key pair and a second, unrelated public key, so that
 * matching and mismatching halves are both covered. The secret and source tests work on strings
 * alone, while the test of the unopened reason writes a real file in a temporary folder.
 */
#include "service/servicekey.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "common/curvekey.h"
#include "common/curvekeys_fixture.h"

namespace {

// The server's test key pair of zmq_curve(7), and its client's public key:
// another host's.
const std::string secrettext = curvetestkeys::serversecret.z85;
const std::string publictext = curvetestkeys::serverpublic.z85;
const std::string otherpublic = curvetestkeys::clientpublic.z85;

TEST(CurvePublicText, IsThePublicHalfOfTheSecret) {
  EXPECT_EQ(curvepublictext(*z85decodekey(secrettext)), publictext);
}

TEST(ServiceSecret, TakesASecretAloneOrWithItsPublicHalf) {
  for (const std::optional<std::string>& publicfile :
       {std::optional<std::string>(), std::optional<std::string>(publictext + "\n"),
        // A public key file that holds no key does not keep the secret from
        // being used.
        std::optional<std::string>("not a key\n")}) {
    const result<std::string> secret = servicesecret(secrettext + "\n", publicfile);
    // An assertion that ends the test, because the next line dereferences the result.
    ASSERT_TRUE(secret) << secret.why;
    EXPECT_EQ(*secret, *z85decodekey(secrettext));
  }
}

TEST(ServiceSecret, SaysWhyASecretIsNotUsed) {
  // Each row is built to reach one particular refusal. The 39 characters alone fail on length;
  // with "~" added they are 40, so the length is right and the character outside the Z85 alphabet
  // is what fails. Giving the public key as both files meets the equality check, and only the last
  // row gets as far as deriving a public key.
  const struct {
    std::string secretfile;
    std::optional<std::string> publicfile;
    const char* because;
  } cases[] = {
      {"", std::nullopt, "empty"},
      {secrettext.substr(0, 39) + "\n", std::nullopt, "39 characters"},
      {secrettext.substr(0, 39) + "~\n", std::nullopt, "not Z85"},
      {std::string(5000, 'a'), std::nullopt, "longer than a key file"},
      {publictext + "\n", publictext + "\n", "holds the public key, not the secret one"},
      {secrettext + "\n", otherpublic + "\n",
       "is not the secret half of /etc/sealed-serial/service.key.pub"},
  };
  for (const auto& c : cases) {
    const result<std::string> secret = servicesecret(c.secretfile, c.publicfile);
    EXPECT_FALSE(secret) << c.because;
    // Looks for a part of the reason, so its wording around that part may change.
    EXPECT_NE(secret.why.find(c.because), std::string::npos) << secret.why;
  }
}

TEST(ServiceSecretSource, TheCredentialWhenSystemdHandsOneOver) {
  EXPECT_EQ(servicesecretsource(nullptr), "/etc/sealed-serial/service.key");
  // An empty directory counts as unset; otherwise the path would become "/service.key" at the
  // root.
  EXPECT_EQ(servicesecretsource(""), "/etc/sealed-serial/service.key");
  EXPECT_EQ(servicesecretsource("/run/credentials/sealed-seriald.service"),
            "/run/credentials/sealed-seriald.service/service.key");
}

TEST(UnopenedReason, TheKeyUnitsFirstLineWhenSystemdHandsOneOver) {
  char folder[] = "/tmp/unopened-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string file = std::string(folder) + "/service.key.unopened";
  const auto put = [&file](const std::string& text) {
    // The temporary stream truncates the file on opening and closes it at the end of the
    // statement, so each text replaces the last and is on file before unopenedreason reads it.
    std::ofstream(file, std::ios::binary) << text;
  };
  EXPECT_EQ(unopenedreason(nullptr), "");
  EXPECT_EQ(unopenedreason(folder), "");  // no such credential
  put("\n");                             // systemd's stand-in: it opened
  EXPECT_EQ(unopenedreason(folder), "");
  put("the sealed key does not open on this host (TPM2)\nmore\n");
  EXPECT_EQ(unopenedreason(folder), "the sealed key does not open on this host (TPM2)");
  put(std::string(5000, 'x'));  // read no further than 1024 bytes
  EXPECT_EQ(unopenedreason(folder), std::string(1024, 'x'));
  // The file goes first, as rmdir removes only an empty folder.
  std::remove(file.c_str());
  rmdir(folder);
}

}  // namespace
