/*
 * Drives the rules of keystore.h against a host held in memory, with no systemd-creds, TPM2 or
 * disk behind it. A test fills a fakehost, runs a command on it, then checks the status, the lines
 * returned and the host's file map. The fake's encrypt packs identifier, machine, name and secret
 * into one base64 text that its decrypt takes apart, so changing `machine` or `sealedby` between
 * two commands plays a moved disk or a new TPM2. Key pairs come from libzmq itself, so a public
 * key can be derived from whatever secret a test finds. KeyFailedWrites reruns the commands with
 * their writes and removals failing one by one.
 */
#include "keystore/keystore.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zmq.h>

namespace {

// The identifiers a credential starts with, in hex: 32 digits, so 16 bytes once through unhex,
// which is the length decrypt skips. sealingof has to tell the two apart.
const std::string tpmandhost = "93a894094874449090caf2fc93cab553";
const std::string hostonly = "5a1c6a86df9d4096b1d5a65e0862f19a";

const char base64digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Leaves out the '=' padding. `bits` is never cleared: older bits move up and out of the unsigned
// value, and the mask picks the six wanted. The one byte 0x41 gives 010000, 'Q', and keeps two
// bits, 01; these are filled up with zeros to 010000, a second 'Q'.
std::string base64(const std::string& bytes) {
  std::string out;
  unsigned bits = 0;
  int held = 0;
  for (const unsigned char c : bytes) {
    bits = (bits << 8) | c;
    held += 8;
    while (held >= 6) {
      held -= 6;
      out += base64digits[(bits >> held) & 63];
    }
  }
  if (held > 0) out += base64digits[(bits << (6 - held)) & 63];
  return out;
}

// Undoes base64 above and expects just what that writes: a character outside the alphabet, a '='
// or a newline included, is not detected. "QQ" brings in 12 bits, of which the first 8 are 0x41
// again and the last 4, the filling, are dropped.
std::string unbase64(const std::string& text) {
  std::string out;
  unsigned bits = 0;
  int held = 0;
  for (const char c : text) {
    bits = (bits << 6) | static_cast<unsigned>(std::string(base64digits).find(c));
    held += 6;
    if (held >= 8) {
      held -= 8;
      out += static_cast<char>((bits >> held) & 0xff);
    }
  }
  return out;
}

// Takes an even number of hex digits, two to a byte: "5a1c" becomes the bytes 0x5a and 0x1c.
// std::stoi throws on a pair that does not start with a hex digit.
std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

// The mode is kept beside the text so that a test can check who could read the file.
struct file {
  std::string text;
  mode_t mode;
};

// A host as the key store sees it: its files, and credentials that open
// only on the machine (TPM2) that sealed them and under their name.
struct fakehost final : keystoreenvironment {
  // Mutable, as are the counters, because the interface's methods are const while writing and
  // removing must change the host.
  mutable std::map<std::string, file> files;
  // Stands for the TPM2: encrypt writes it into the credential and decrypt compares it, so a new
  // value makes what was sealed earlier fail to open.
  std::string machine = "first";
  // Changes the head of later credentials and nothing else; decrypt does not look at it.
  std::string sealedby = tpmandhost;
  std::string cannotseal;  // systemd-creds' complaint when it cannot seal
  bool garbles = false;    // seals something that opens to other bytes
  // Counts calls of newsecret. plainpair asks libzmq directly, so a host set up by it still stands
  // at 0, and a test can tell a kept key from a new one.
  mutable int keysmade = 0;
  // The writes and removals done so far, and the one that fails (counted
  // from 1; 0: none): a failed write leaves the file as it was, a torn one
  // says it wrote but leaves half the text, as a disk that lies would.
  mutable int writes = 0, removes = 0;
  int failingwrite = 0, tornwrite = 0, failingremove = 0;

  const keystoreenvironment& environment() const { return *this; }

  // The layout is 16 identifier bytes, machine, newline, name, newline, secret. The secret comes
  // last because it may hold a newline of its own; the machine and the name must not.
  result<std::string> encrypt(const std::string& secret, const std::string& name) const override {
    if (!cannotseal.empty()) return failed(cannotseal);
    const std::string inside = garbles ? secret + "x" : secret;
    return succeeded(base64(unhex(sealedby) + machine + "\n" + name + "\n" + inside));
  }
  result<std::string> decrypt(const std::string& credential,
                              const std::string& name) const override {
    // The first 16 bytes are the identifier. substr throws if the credential decodes to fewer, so
    // a test must not hand over a shorter one.
    const std::string bytes = unbase64(credential).substr(16);
    const std::size_t first = bytes.find('\n');
    const std::size_t second = bytes.find('\n', first + 1);
    // The machine is compared before the name, so a credential that is wrong in both reports the
    // TPM2's complaint.
    if (bytes.substr(0, first) != machine) {
      return failed("Failed to unseal secret using TPM2: State not recoverable");
    }
    if (bytes.substr(first + 1, second - first - 1) != name) {
      return failed("Embedded credential name does not match");
    }
    return succeeded(bytes.substr(second + 1));
  }
  bool exists(const std::string& path) const override { return files.count(path) > 0; }
  result<std::string> read(const std::string& path) const override {
    // Checked first because operator[] would add an empty file for a missing path, which exists
    // and the tests' looks at the map would then find.
    if (!files.count(path)) return failed(path + ": No such file or directory");
    return succeeded(files[path].text);
  }
  result<done> write(const std::string& path, const std::string& text,
                     mode_t mode) const override {
    // Counted before the comparison, so the first write is number 1 and a fault number of 0
    // matches none. The match is on equality: one write fails and those after it go through.
    ++writes;
    if (writes == failingwrite) return failed(path + ": No space left on device");
    // A torn credential can still open. One for the machine "first" with a 41-byte secret is 82
    // bytes, 110 characters; its first 55 characters decode to 41 bytes, which end just after the
    // name's newline. decrypt then succeeds with an empty secret, so the damage shows in a
    // comparison of the bytes and not in a failure.
    files[path] = {writes == tornwrite ? text.substr(0, text.size() / 2) : text, mode};
    return succeeded();
  }
  result<done> remove(const std::string& path) const override {
    // Removing what is not there is no failure (and is not counted).
    if (files.count(path) && ++removes == failingremove) {
      return failed(path + ": Read-only file system");
    }
    files.erase(path);
    return succeeded();
  }
  std::string newsecret() const override {
    ++keysmade;
    char publickey[41];
    char secretkey[41];
    zmq_curve_keypair(publickey, secretkey);
    return std::string(secretkey, 40);
  }
};

const keyplaces places{"/etc/sealed-serial", "/etc/credstore.encrypted", "/run/sealed-serial-key"};
// These paths are spelled out instead of taken from plainsecretpath and its fellows, so that a
// path changed there makes the tests fail.
const std::string plain = "/etc/sealed-serial/service.key";
const std::string pub = "/etc/sealed-serial/service.key.pub";
const std::string sealedfile = "/etc/credstore.encrypted/sealed-seriald.key";
const std::string opened = "/run/sealed-serial-key/service.key";
const std::string note = "/run/sealed-serial-key/unopened";

// Takes the secret with or without its newline: libzmq wants exactly 40 characters and a
// terminating null, hence the cut. The result has the newline a public key file ends with, so the
// two compare directly.
std::string publicof(const std::string& secretline) {
  char publickey[41];
  zmq_curve_public(publickey, secretline.substr(0, 40).c_str());
  return std::string(publickey, 40) + "\n";
}

// A plain pair as version 1.2 left it.
void plainpair(fakehost& host) {
  char publickey[41];
  char secretkey[41];
  zmq_curve_keypair(publickey, secretkey);
  host.files[plain] = {std::string(secretkey, 40) + "\n", 0600};
  host.files[pub] = {std::string(publickey, 40) + "\n", 0644};
}

// What the sealed file opens to on the host as it is now.
std::string opensto(fakehost& host) {
  const result<std::string> secret =
      host.environment().decrypt(host.files.at(sealedfile).text, credentialname);
  EXPECT_TRUE(secret) << secret.why;
  return secret.value.value_or("");
}

// No file but the plain secret's own holds a secret key in the clear.
void expectnosecretinclear(fakehost& host, const std::string& secret) {
  for (const auto& [path, f] : host.files) {
    if (path == plain || path == opened) continue;
    EXPECT_EQ(f.text.find(secret.substr(0, 40)), std::string::npos) << path;
  }
}

TEST(KeyInstall, AFreshHostGetsASealedSecretNeverInTheClearAndItsPublicKey) {
  fakehost host;
  const keyresult made = installkey(host.environment(), places);
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.err, "");
  // Stops the test here if the file is missing, since opensto below would throw.
  ASSERT_TRUE(host.files.count(sealedfile));
  EXPECT_FALSE(host.files.count(plain));
  EXPECT_EQ(host.files[sealedfile].mode, 0600u);
  EXPECT_EQ(host.files[pub].mode, 0644u);
  const std::string secret = opensto(host);
  EXPECT_EQ(host.files[pub].text, publicof(secret));
  // The command prints the public key line and nothing else, so its output can be handed to the
  // requesters as it is.
  EXPECT_EQ(made.out, host.files[pub].text);
  EXPECT_EQ(sealingof(host.files[sealedfile].text), "the TPM2 and the host key");
  expectnosecretinclear(host, secret);
}

TEST(KeyInstall, AnUpgradeSealsThePlainSecretKeepingThePinAndRemovesIt) {
  fakehost host;
  plainpair(host);
  // A copy, not a reference: the command may write the file again, and the comparison needs the
  // text from before.
  const file before = host.files[pub];
  const std::string secret = host.files[plain].text;
  const keyresult sealed = installkey(host.environment(), places);
  ASSERT_EQ(sealed.status, 0) << sealed.err;
  EXPECT_FALSE(host.files.count(plain));
  EXPECT_EQ(opensto(host), secret);
  EXPECT_EQ(host.files[pub].text, before.text);
  // No new pair was made on the way. Together with the unchanged public key this means that the
  // requesters' pins still hold.
  EXPECT_EQ(host.keysmade, 0);
  expectnosecretinclear(host, secret);
}

TEST(KeyInstall, WhereNothingSealsThePlainFileIsKeptOrMadeAndOneLineSaysSo) {
  for (const bool upgrade : {false, true}) {
    SCOPED_TRACE(upgrade ? "upgrade" : "first installation");
    fakehost host;
    host.cannotseal = "No TPM2 device and no host key";
    if (upgrade) plainpair(host);
    // Left empty for a first installation, where there is no earlier secret to compare with.
    const std::string before = upgrade ? host.files[plain].text : "";
    const keyresult result = installkey(host.environment(), places);
    EXPECT_EQ(result.status, 0);
    ASSERT_TRUE(host.files.count(plain));
    EXPECT_EQ(host.files[plain].mode, 0600u);
    EXPECT_FALSE(host.files.count(sealedfile));
    // Holds in both rounds: the public key must belong to the plain secret, whether that was kept
    // or has just been made.
    EXPECT_EQ(host.files[pub].text, publicof(host.files[plain].text));
    if (upgrade) {
      EXPECT_EQ(host.files[plain].text, before);
    }
    EXPECT_NE(result.err.find("in the clear in /etc/sealed-serial/service.key"),
              std::string::npos) << result.err;
    EXPECT_NE(result.err.find("No TPM2 device and no host key"), std::string::npos);
    // err carries its line without a final newline, so a newline anywhere in it would mean a
    // second line.
    EXPECT_EQ(result.err.find('\n'), std::string::npos);
  }
}

TEST(KeyInstall, NothingIsRemovedWhenWhatWasSealedDoesNotOpenToTheSecret) {
  fakehost host;
  plainpair(host);
  // Encrypting and decrypting both succeed here, yet the secret comes back with an "x" added.
  // Comparing the opened bytes with the original is what reveals it; without that step the one
  // good copy would be removed.
  host.garbles = true;
  const std::string secret = host.files[plain].text;
  const keyresult result = installkey(host.environment(), places);
  EXPECT_EQ(host.files[plain].text, secret);
  // A sealed file left here would be taken for the key by the next installkey, which keeps a
  // sealed secret it finds.
  EXPECT_FALSE(host.files.count(sealedfile));
  EXPECT_NE(result.err.find("opens to other bytes"), std::string::npos) << result.err;
}

TEST(KeyInstall, ASealedSecretIsKeptAndAPlainOneThatIsNotThePinnedKeysIsLeftAlone) {
  fakehost host;
  ASSERT_EQ(installkey(host.environment(), places).status, 0);
  const auto before = host.files;
  EXPECT_EQ(installkey(host.environment(), places).status, 0);
  EXPECT_EQ(host.files.size(), before.size());
  EXPECT_EQ(host.files[sealedfile].text, before.at(sealedfile).text);
  // Still the one pair from the first run, so the second made none.
  EXPECT_EQ(host.keysmade, 1);

  fakehost other;
  plainpair(other);
  // The public key of some other secret, so the plain secret and the pin no longer belong
  // together. Sealing this secret would give the service a key that no requester has pinned.
  other.files[pub] = {publicof(other.environment().newsecret() + "\n"), 0644};
  const keyresult refused = installkey(other.environment(), places);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("is not the secret half"), std::string::npos) << refused.err;
  EXPECT_TRUE(other.files.count(plain));
  EXPECT_FALSE(other.files.count(sealedfile));
}

TEST(KeyOpen, TheSecretIsPutForTheServiceOnlyOnTheMachineThatSealedIt) {
  fakehost host;
  ASSERT_EQ(installkey(host.environment(), places).status, 0);
  // Read while the machine is still "first"; after the change below it could not be opened for the
  // comparison.
  const std::string secret = opensto(host);
  const keyresult ok = openkey(host.environment(), places);
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(host.files[opened].text, secret);
  EXPECT_EQ(host.files[opened].mode, 0600u);
  EXPECT_FALSE(host.files.count(note));

  // The same disk in another machine: this boot's opening fails, and what
  // the last boot opened is gone.
  host.machine = "copy";
  const keyresult refused = openkey(host.environment(), places);
  // Status 0 although nothing was opened: the command did its work, and the note carries the
  // outcome to the service.
  EXPECT_EQ(refused.status, 0);
  EXPECT_FALSE(host.files.count(opened));
  ASSERT_TRUE(host.files.count(note));
  EXPECT_EQ(host.files[note].text,
            "the sealed key /etc/credstore.encrypted/sealed-seriald.key does not open on this "
            "host (Failed to unseal secret using TPM2: State not recoverable)\n");
  EXPECT_NE(refused.err.find("port 7903 stays closed"), std::string::npos);
  expectnosecretinclear(host, secret);

  // A note that cannot be written: the line says the service is not told.
  host.writes = 0;
  // With the count set back to 0, the first write of the next openkey is the one that fails. On
  // this host that is the note, since no secret opens that could be written before it.
  host.failingwrite = 1;
  const keyresult untold = openkey(host.environment(), places);
  EXPECT_EQ(untold.status, 0);
  // A failing write leaves an existing file as it was, so the absence of the note shows that
  // openkey had removed the one from the earlier boot.
  EXPECT_FALSE(host.files.count(note));
  EXPECT_NE(untold.err.find("; port 7903 stays closed (the service is not told why: "
                            "/run/sealed-serial-key/unopened: No space left on device)"),
            std::string::npos)
      << untold.err;
}

TEST(KeyOpen, APlainSecretIsCopiedAndNoSecretLeavesNothingToServe) {
  fakehost host;
  plainpair(host);
  // A note from an earlier boot. Left in place beside an opened key, it would tell the service
  // that the key had not opened.
  host.files[note] = {"stale\n", 0644};
  EXPECT_EQ(openkey(host.environment(), places).status, 0);
  EXPECT_EQ(host.files[opened].text, host.files[plain].text);
  EXPECT_FALSE(host.files.count(note));

  fakehost none;
  // An opened key with no stored secret behind it. It has to go, or the service would load a key
  // that the host no longer keeps.
  none.files[opened] = {"stale\n", 0600};
  const keyresult result = openkey(none.environment(), places);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "no secret key: port 7903 stays closed\n");
  EXPECT_FALSE(none.files.count(opened));
}

TEST(KeySeal, AfterAMotherboardChangeTheOperatorsPlainCopyIsSealedForTheNewTpm) {
  fakehost host;
  ASSERT_EQ(installkey(host.environment(), places).status, 0);
  const std::string secret = opensto(host);
  const std::string pin = host.files[pub].text;
  // From here on the sealed file does not open, so the operator's copy is the one source of the
  // secret left.
  host.machine = "new board";
  host.files["/root/backup.key"] = {secret, 0600};

  // A copy that is not the pinned key's secret is refused.
  host.files["/root/wrong.key"] = {host.environment().newsecret() + "\n", 0600};
  const std::string oldsealed = host.files[sealedfile].text;
  const keyresult wrong = sealkey(host.environment(), places, "/root/wrong.key");
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.err.find("is not the secret half"), std::string::npos) << wrong.err;
  // The refusal comes before the sealed file is touched: an unopenable credential is kept and not
  // overwritten with a wrong key.
  EXPECT_EQ(host.files[sealedfile].text, oldsealed);

  const keyresult sealed = sealkey(host.environment(), places, "/root/backup.key");
  ASSERT_EQ(sealed.status, 0) << sealed.err;
  EXPECT_EQ(opensto(host), secret);
  EXPECT_EQ(host.files[pub].text, pin);
  EXPECT_EQ(sealed.out, "/etc/credstore.encrypted/sealed-seriald.key: sealed by the TPM2 "
                        "and the host key\n");
  // The operator's file is named and not removed. sealkey removes the service's own plain file,
  // while a file given by the operator is left for the operator to deal with.
  EXPECT_NE(sealed.err.find("/root/backup.key still holds the secret in the clear"),
            std::string::npos);
}

TEST(KeySeal, WithoutAFileThePlainOrTheOpenableSealedSecretIsSealedAsTheHostSealsNow) {
  fakehost host;
  host.sealedby = hostonly;
  ASSERT_EQ(installkey(host.environment(), places).status, 0);
  EXPECT_EQ(sealingof(host.files[sealedfile].text), "the host key");
  const std::string secret = opensto(host);
  host.sealedby = tpmandhost;  // a TPM2 added
  // No file is named and installkey left no plain one, so the secret comes from opening the sealed
  // file and is sealed again with the host's new means.
  ASSERT_EQ(sealkey(host.environment(), places, "").status, 0);
  EXPECT_EQ(sealingof(host.files[sealedfile].text), "the TPM2 and the host key");
  EXPECT_EQ(opensto(host), secret);

  fakehost none;
  const keyresult nothing = sealkey(none.environment(), places, "");
  EXPECT_EQ(nothing.status, 1);
  // Having nothing to seal is an error, not a reason to make a new pair: the host ends with no
  // file at all.
  EXPECT_TRUE(none.files.empty());
}

TEST(KeyRotate, ANewPairIsSealedAndItsPublicKeyPrintedForThePins) {
  fakehost host;
  ASSERT_EQ(installkey(host.environment(), places).status, 0);
  const std::string oldpin = host.files[pub].text;
  const keyresult rotated = rotatekey(host.environment(), places);
  ASSERT_EQ(rotated.status, 0) << rotated.err;
  EXPECT_NE(host.files[pub].text, oldpin);
  EXPECT_EQ(rotated.out, host.files[pub].text);
  // The public key and the sealed secret are written separately, so this checks that both are from
  // the same new pair.
  EXPECT_EQ(host.files[pub].text, publicof(opensto(host)));
  EXPECT_FALSE(host.files.count(plain));
}

TEST(KeyRotate, ASealedKeyIsNeverReplacedByAPlainOne) {
  fakehost host;
  ASSERT_EQ(installkey(host.environment(), places).status, 0);
  const auto before = host.files;
  // Sealing worked at installation and fails now. Going on would mean putting the new secret in
  // the clear, so the rotation is refused and the old pair stays whole.
  host.cannotseal = "TPM2 not available";
  const keyresult refused = rotatekey(host.environment(), places);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("TPM2 not available"), std::string::npos);
  EXPECT_EQ(host.files.at(pub).text, before.at(pub).text);
  EXPECT_EQ(host.files.at(sealedfile).text, before.at(sealedfile).text);
  EXPECT_FALSE(host.files.count(plain));

  fakehost plainhost;
  plainpair(plainhost);
  plainhost.cannotseal = "no systemd-creds";
  const std::string oldpin = plainhost.files[pub].text;
  // The same complaint is no obstacle here: this host's secret was already in the clear, so a new
  // plain one lowers nothing.
  EXPECT_EQ(rotatekey(plainhost.environment(), places).status, 0);
  EXPECT_NE(plainhost.files[pub].text, oldpin);
  EXPECT_EQ(plainhost.files[pub].text, publicof(plainhost.files[plain].text));
}

TEST(KeyExport, TheOpenedSecretGoesToANewFileOnly) {
  fakehost host;
  ASSERT_EQ(installkey(host.environment(), places).status, 0);
  EXPECT_EQ(exportkey(host.environment(), places, "/root/key").status, 0);
  EXPECT_EQ(host.files["/root/key"].text, opensto(host));
  EXPECT_EQ(host.files["/root/key"].mode, 0600u);
  // Gives the existing file a text of its own, so that an export writing over it could not go
  // unnoticed.
  host.files["/root/key"].text = "kept";
  EXPECT_EQ(exportkey(host.environment(), places, "/root/key").status, 1);
  EXPECT_EQ(host.files["/root/key"].text, "kept");
}

TEST(KeyShow, SaysWhereTheSecretIsHowItIsSealedAndWhetherThisBootOpenedIt) {
  // `arrange` is a plain function pointer, which takes lambdas without captures; they reach
  // `places` because it is a namespace constant. Each of `lines` is searched for inside the
  // output, so part of a line is enough.
  struct showcase {
    const char* name;
    void (*arrange)(fakehost&);
    int status;
    std::vector<std::string> lines;
  };
  const std::vector<showcase> cases = {
      {"sealed by both, opened",
       [](fakehost& h) {
         installkey(h.environment(), places);
         openkey(h.environment(), places);
       },
       0,
       {"secret key: /etc/credstore.encrypted/sealed-seriald.key: sealed by the TPM2 and the "
        "host key\n",
        "this boot: opened for the service\n"}},
      {"sealed by the host key, not opened on a copy",
       [](fakehost& h) {
         h.sealedby = hostonly;
         installkey(h.environment(), places);
         h.machine = "copy";
         openkey(h.environment(), places);
       },
       0,
       {"sealed by the host key\n", "this boot: not opened: the sealed key"}},
      {"plain", [](fakehost& h) { plainpair(h); }, 0,
       {"secret key: /etc/sealed-serial/service.key: in the clear\n"}},
      {"none", [](fakehost&) {}, 1,
       {"public key: /etc/sealed-serial/service.key.pub: none\n",
        "secret key: none (port 7903 is not served)\n"}},
  };
  for (const showcase& c : cases) {
    SCOPED_TRACE(c.name);
    fakehost host;
    c.arrange(host);
    const keyresult shown = showkey(host.environment(), places);
    EXPECT_EQ(shown.status, c.status);
    for (const std::string& line : c.lines) {
      EXPECT_NE(shown.out.find(line), std::string::npos) << shown.out;
    }
  }
}

// The secrets the host holds: its plain file's, and what its sealed file
// opens to on this machine.
std::vector<std::string> heldsecrets(fakehost& host) {
  std::vector<std::string> held;
  if (host.files.count(plain)) held.push_back(host.files[plain].text);
  if (host.files.count(sealedfile)) {
    const result<std::string> opened =
        host.environment().decrypt(host.files[sealedfile].text, credentialname);
    if (opened) held.push_back(*opened);
  }
  return held;
}

TEST(KeyFailedWrites, NeverLoseTheKeyNorLeaveItsPinWithoutIt) {
  // Each step that writes, from each state it starts in, with each of its
  // writes and removals failing in turn, and each write torn: the secret
  // the host held is still held, and the public key is the half of every
  // secret held, or the step succeeded with a new pair that is.
  struct step {
    const char* name;
    void (*arrange)(fakehost&);
    keyresult (*run)(const keystoreenvironment&);
    bool keepssecret;  // the same secret after as before
  };
  // The first entry starts with no secret, so its `keepssecret` has nothing to compare; for it the
  // later checks count, that a success leaves a secret and that the public key fits.
  const std::vector<step> steps = {
      {"first installation", [](fakehost&) {},
       [](const keystoreenvironment& env) { return installkey(env, places); }, true},
      {"installation sealing a plain pair", plainpair,
       [](const keystoreenvironment& env) { return installkey(env, places); }, true},
      {"sealing the plain pair", plainpair,
       [](const keystoreenvironment& env) { return sealkey(env, places, ""); }, true},
      {"sealing again the sealed secret",
       [](fakehost& h) { installkey(h.environment(), places); },
       [](const keystoreenvironment& env) { return sealkey(env, places, ""); }, true},
      {"sealing an operator's copy",
       [](fakehost& h) {
         plainpair(h);
         h.files["/root/backup.key"] = h.files[plain];
       },
       [](const keystoreenvironment& env) { return sealkey(env, places, "/root/backup.key"); },
       true},
      {"opening the sealed key for the service",
       [](fakehost& h) { installkey(h.environment(), places); },
       [](const keystoreenvironment& env) { return openkey(env, places); }, true},
      {"rotating a sealed pair", [](fakehost& h) { installkey(h.environment(), places); },
       [](const keystoreenvironment& env) { return rotatekey(env, places); }, false},
      {"rotating a plain pair",
       [](fakehost& h) {
         plainpair(h);
         h.cannotseal = "no systemd-creds";
       },
       [](const keystoreenvironment& env) { return rotatekey(env, places); }, false},
  };
  for (const step& s : steps) {
    // How many writes and removals the step makes when none fails.
    fakehost clean;
    s.arrange(clean);
    // Arranging may itself have written and removed files. Those do not belong to the step, so the
    // counts start again.
    clean.writes = clean.removes = 0;
    ASSERT_EQ(s.run(clean.environment()).status, 0) << s.name;
    // A step without writes would pass without testing anything, as the loop below would not run.
    // Zero removals are allowed: that fault is then skipped.
    ASSERT_GT(clean.writes, 0) << s.name;
    for (const char* fault : {"failing write", "torn write", "failing removal"}) {
      const int count = std::string(fault) == "failing removal" ? clean.removes : clean.writes;
      for (int n = 1; n <= count; ++n) {
        SCOPED_TRACE(std::string(s.name) + ", " + fault + " " + std::to_string(n));
        fakehost host;
        s.arrange(host);
        const std::vector<std::string> before = heldsecrets(host);
        // Without this, a host arranged by installkey would already be past write 1, and fault
        // number 1 would never strike. The fault is set after arranging for the same reason, so
        // that it hits the step under test.
        host.writes = host.removes = 0;
        (std::string(fault) == "failing write"  ? host.failingwrite
         : std::string(fault) == "torn write" ? host.tornwrite
                                                : host.failingremove) = n;
        const keyresult result = s.run(host.environment());
        host.failingwrite = host.tornwrite = host.failingremove = 0;
        const std::vector<std::string> after = heldsecrets(host);
        if (result.status != 0) {
          EXPECT_NE(result.err, "");
        }
        // A rotation that succeeds may drop the old secret. One that fails must still hold it,
        // like the steps that never change the key.
        if (s.keepssecret || result.status != 0) {
          for (const std::string& secret : before) {
            EXPECT_NE(std::find(after.begin(), after.end(), secret), after.end())
                << "lost: " << secret;
          }
        }
        // Ending with no secret is accepted in one case: the host had none and the step failed, as
        // when a first installation cannot write.
        if (!before.empty() || result.status == 0) {
          EXPECT_FALSE(after.empty());
        }
        // Covers the plain and the sealed secret alike, so a rotation stopped halfway, with the
        // new public key beside the old secret, fails here.
        for (const std::string& secret : after) {
          ASSERT_TRUE(host.files.count(pub));
          EXPECT_EQ(host.files[pub].text, publicof(secret));
        }
      }
    }
  }
}

TEST(KeySealing, IsReadFromTheIdentifierAtTheCredentialsHead) {
  // The text after the identifier does not matter: "rest" is arbitrary, and the unknown kind has
  // nothing behind its 16 bytes. "Whxqht+dQJax" is the start of the last entry cut to 12
  // characters, 9 bytes, too few for an identifier; the full 32 characters decode to 24 bytes and
  // are recognised.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {base64(unhex(tpmandhost) + "rest"), "the TPM2 and the host key"},
      {base64(unhex(hostonly) + "rest"), "the host key"},
      {base64(unhex("0c7cc07b117645919c4b0bea08bc20fe") + "rest"), "the TPM2"},
      {base64(unhex("00112233445566778899aabbccddeeff")),
       "a kind unknown here (00112233445566778899aabbccddeeff)"},
      {"Whxqht+dQJax", "nothing systemd-creds wrote"},
      {"not base64 at all!!!!!!!!", "nothing systemd-creds wrote"},
      // The head systemd-creds 252 wrote here with --with-key=host.
      {"Whxqht+dQJax1aZeCGLxmiAAAAABAAAA", "the host key"},
  };
  for (const auto& [credential, kind] : cases) {
    EXPECT_EQ(sealingof(credential), kind) << credential;
  }
}

}  // namespace
