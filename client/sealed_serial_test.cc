// libsealedserial's C interface, linked as programs link it, against
// scripted peers on loopback ports of their own.
#include <sealed-serial/sealed_serial.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <memory>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/oaep.h>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>
#include <gtest/gtest.h>
#include <zmq.hpp>

#include "client/scriptedpeer_fixture.h"

namespace {

struct curvepair {
  char publickey[41], secretkey[41];
  curvepair() { zmq_curve_keypair(publickey, secretkey); }
};

// One query's outcome, serial and detail.
struct asked {
  sealed_serial_outcome outcome;
  std::string serial, detail;
  bool serialnull;
  std::string sealed;  // the serial as sealed, its newline kept
};

asked ask(const std::string& endpoint, const sealed_serial_key* key, const char* pin,
          std::size_t pinsize, int timeoutms) {
  sealed_serial_result* result = nullptr;
  const sealed_serial_outcome outcome =
      sealed_serial_query(endpoint.c_str(), key, pin, pinsize, timeoutms, &result);
  EXPECT_NE(result, nullptr);
  EXPECT_EQ(sealed_serial_result_outcome(result), outcome);
  std::size_t size = 99;
  const unsigned char* serial = sealed_serial_result_serial(result, &size);
  std::size_t sealedsize = 99;
  const unsigned char* sealed = sealed_serial_result_sealed(result, &sealedsize);
  EXPECT_EQ(sealed == nullptr, serial == nullptr);
  asked a{outcome,
          serial ? std::string(reinterpret_cast<const char*>(serial), size) : "",
          sealed_serial_result_detail(result), serial == nullptr,
          sealed ? std::string(reinterpret_cast<const char*>(sealed), sealedsize) : ""};
  if (serial) {
    EXPECT_EQ(serial[size], '\0');
  } else {
    EXPECT_EQ(size, 0u);
  }
  sealed_serial_result_free(result);
  return a;
}

// One key for the cases that need no fresh one: making one takes long.
const sealed_serial_key* sharedkey() {
  static sealed_serial_key* key = sealed_serial_key_new();
  return key;
}

TEST(CInterface, EveryOutcomeAgainstScriptedPeers) {
  const curvepair service, other;
  const std::string pin(service.publickey, 40);
  const struct {
    const char* what;
    script answer;
    const char* curvesecret;  // the peer's, when it is a CURVE server
    std::string pin;          // the query's, when it pins one
    sealed_serial_outcome outcome;
    std::string serial;  // the serial as sealed, or a piece of the detail
  } cases[] = {
      {"a serial", sealing("SERIAL1\n"), nullptr, "", SEALED_SERIAL_SERIAL, "SERIAL1\n"},
      {"a serial of any bytes", sealing(std::string("A\0\xff\n", 4)), nullptr, "",
       SEALED_SERIAL_SERIAL, std::string("A\0\xff\n", 4)},
      {"a serial without the kernel's newline", sealing("NONL"), nullptr, "",
       SEALED_SERIAL_SERIAL, "NONL"},
      {"two newlines: the kernel's one goes", sealing("S\n\n"), nullptr, "",
       SEALED_SERIAL_SERIAL, "S\n\n"},
      {"an empty serial", sealing(""), nullptr, "", SEALED_SERIAL_SERIAL, ""},
      {"a serial of its newline alone", sealing("\n"), nullptr, "", SEALED_SERIAL_SERIAL,
       "\n"},
      {"no tagged stick", sealing("error"), nullptr, "", SEALED_SERIAL_NOSTICK,
       "no tagged USB stick"},
      {"the empty reply", answering({""}), nullptr, "", SEALED_SERIAL_REFUSED,
       "allowed requesters"},
      {"no reply", nullptr, nullptr, "", SEALED_SERIAL_NOANSWER, "no reply from tcp://"},
      {"a reply that does not decrypt", answering({std::string(256, '\1')}), nullptr, "",
       SEALED_SERIAL_BADREPLY, "does not decrypt"},
      {"two frames", answering({"", "x"}), nullptr, "", SEALED_SERIAL_BADREPLY,
       "more than one frame"},
      {"a pinned key of 39 characters", nullptr, nullptr, pin.substr(0, 39),
       SEALED_SERIAL_BADKEY, "pinned service key"},
      {"the pinned service", sealing("PINNED\n"), service.secretkey, pin,
       SEALED_SERIAL_SERIAL, "PINNED\n"},
      {"a CURVE server holding another key", sealing("X\n"), other.secretkey, pin,
       SEALED_SERIAL_UNPROVEN, "did not prove it holds the pinned service key"},
      {"a server without CURVE", sealing("X\n"), nullptr, pin, SEALED_SERIAL_UNPROVEN,
       "did not prove"},
  };
  for (const auto& c : cases) {
    peer p(c.answer, std::chrono::milliseconds(0), c.curvesecret);
    const asked a = ask(p.endpoint, sharedkey(), c.pin.empty() ? nullptr : c.pin.data(),
                        c.pin.size(), c.outcome == SEALED_SERIAL_UNPROVEN ? 10000 : 1000);
    EXPECT_EQ(a.outcome, c.outcome) << c.what << ": " << a.detail;
    if (c.outcome == SEALED_SERIAL_SERIAL) {
      EXPECT_FALSE(a.serialnull) << c.what;
      const bool newline = !c.serial.empty() && c.serial.back() == '\n';
      EXPECT_EQ(a.serial, c.serial.substr(0, c.serial.size() - (newline ? 1 : 0))) << c.what;
      EXPECT_EQ(a.sealed, c.serial) << c.what;
      EXPECT_EQ(a.detail, "") << c.what;
    } else {
      EXPECT_TRUE(a.serialnull) << c.what;
      EXPECT_NE(a.detail.find(c.serial), std::string::npos) << c.what << ": " << a.detail;
    }
  }
}

TEST(CInterface, PinnedKeyAsItsBytesOrItsCharacters) {
  const curvepair service;
  std::string bytes(32, '\0');
  ASSERT_NE(zmq_z85_decode(reinterpret_cast<std::uint8_t*>(bytes.data()), service.publickey),
            nullptr);
  for (const std::string& pin : {bytes, std::string(service.publickey, 40)}) {
    peer p(sealing("PINNED\n"), std::chrono::milliseconds(0), service.secretkey);
    const asked a = ask(p.endpoint, sharedkey(), pin.data(), pin.size(), 5000);
    EXPECT_EQ(a.outcome, SEALED_SERIAL_SERIAL) << pin.size() << ": " << a.detail;
  }
}

TEST(CInterface, APinnedServiceKeyThatIsNoneIsRefusedBeforeAnythingIsAsked) {
  const std::string z85 = "rq:rM>}U?@Lns47E1%kR.o@n%FcmmsL/@{H8]yf7";
  const struct {
    const char* what;
    std::string key;
  } cases[] = {
      {"empty", ""},
      {"31 bytes", std::string(31, '\1')},
      {"33 bytes", std::string(33, '\1')},
      {"39 Z85 characters", z85.substr(0, 39)},
      {"41 characters", z85 + "0"},
      {"40 characters, one outside Z85", z85.substr(0, 39) + " "},
  };
  for (const auto& c : cases) {
    // Nothing listens on the port: a query that went out would end as noanswer.
    const asked a = ask("tcp://127.0.0.1:1", sharedkey(), c.key.data(), c.key.size(), 100);
    EXPECT_EQ(a.outcome, SEALED_SERIAL_BADKEY) << c.what;
    EXPECT_NE(a.detail.find("pinned service key"), std::string::npos) << c.what;
  }
}

// Numeric addresses only: a name is looked up in this machine's
// /etc/hosts, which a bare root tree does not have (the lookup's rule is
// the endpoint table's, over a hosts text of its own).
TEST(CInterface, NothingListeningIsNoAnswer) {
  EXPECT_EQ(ask("tcp://127.0.0.1:1", sharedkey(), nullptr, 0, 200).outcome,
            SEALED_SERIAL_NOANSWER);
  EXPECT_EQ(ask("tcp://[::1]:1", sharedkey(), nullptr, 0, 200).outcome,
            SEALED_SERIAL_NOANSWER);
}

TEST(CInterface, CallerErrorsAreBadArgumentsAndAskNothing) {
  const struct {
    const char* what;
    const char* endpoint;
    const char* detail;  // a piece of it
  } cases[] = {
      {"no endpoint", nullptr, "NULL"},
      {"not an endpoint", "not an endpoint", "tcp://HOST:PORT"},
      {"another transport", "ipc:///tmp/x", "tcp://HOST:PORT"},
      {"no port", "tcp://127.0.0.1", "tcp://HOST:PORT"},
      {"a port of letters", "tcp://127.0.0.1:http", "tcp://HOST:PORT"},
      {"port 0", "tcp://127.0.0.1:0", "tcp://HOST:PORT"},
      {"port 65536", "tcp://127.0.0.1:65536", "tcp://HOST:PORT"},
      {"an IPv6 address without brackets", "tcp://::1:7902", "tcp://HOST:PORT"},
      {"a host of two words", "tcp://stick example:7902", "tcp://HOST:PORT"},
  };
  for (const auto& c : cases) {
    const auto began = std::chrono::steady_clock::now();
    sealed_serial_result* result = nullptr;
    EXPECT_EQ(sealed_serial_query(c.endpoint, sharedkey(), nullptr, 0, 5000, &result),
              SEALED_SERIAL_BADARGUMENT)
        << c.what;
    EXPECT_NE(std::string(sealed_serial_result_detail(result)).find(c.detail),
              std::string::npos)
        << c.what << ": " << sealed_serial_result_detail(result);
    sealed_serial_result_free(result);
    // Refused before anything is asked, never after the time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2)) << c.what;
  }
  EXPECT_EQ(sealed_serial_query("tcp://127.0.0.1:1", sharedkey(), nullptr, 32, 100, nullptr),
            SEALED_SERIAL_BADARGUMENT);
}

// The user's file of known services, in a HOME of the test's own; the
// hosts asked are named in no system's file.
TEST(CInterface, AKnownServiceIsPinnedOnItsPortAndAMalformedLineRefusesItsHost) {
  char home[] = "/tmp/known-home.XXXXXX";
  ASSERT_NE(mkdtemp(home), nullptr);
  const std::string folder = std::string(home) + "/.config/sealed-serial";
  ASSERT_EQ(system(("mkdir -p " + folder).c_str()), 0);
  const std::string pin = "rq:rM>}U?@Lns47E1%kR.o@n%FcmmsL/@{H8]yf7";
  FILE* file = fopen((folder + "/known_services").c_str(), "w");
  ASSERT_NE(file, nullptr);
  fprintf(file, "# test\nkiosk-1.test:7913 %s\nkiosk-2.test %s\n[::7] %s\n", pin.c_str(),
          pin.substr(1).c_str(), pin.c_str());
  fclose(file);
  const char* before = getenv("HOME");
  const std::string saved = before ? before : "";
  setenv("HOME", home, 1);
  unsigned char expected[32];
  ASSERT_EQ(sealed_serial_service_key_from_bytes(pin.data(), pin.size(), expected, nullptr, 0), 1);
  const struct {
    const char* host;
    int status;
    const char* endpoint;  // for 1
    const char* why;       // a piece of it for -1
  } cases[] = {
      {"kiosk-1.test", 1, "tcp://kiosk-1.test:7913", ""},
      {"KIOSK-1.TEST", 1, "tcp://kiosk-1.test:7913", ""},
      {"::7", 1, "tcp://[::7]:7903", ""},
      {"[::7]", 1, "tcp://[::7]:7903", ""},
      {"kiosk-2.test", -1, "", ":3: the pin is no service key"},
      {"kiosk-3.test", 0, "", ""},
  };
  for (const auto& c : cases) {
    unsigned char key[32] = {0};
    char endpoint[SEALED_SERIAL_ENDPOINT_SIZE] = "untouched";
    char why[200] = "untouched";
    EXPECT_EQ(sealed_serial_known_service(c.host, key, endpoint, sizeof endpoint, why,
                                          sizeof why),
              c.status)
        << c.host << ": " << why;
    if (c.status == 1) {
      EXPECT_STREQ(endpoint, c.endpoint);
      EXPECT_EQ(std::memcmp(key, expected, 32), 0);
    } else {
      EXPECT_STREQ(endpoint, "untouched");
    }
    EXPECT_NE(std::string(why).find(c.why), std::string::npos) << why;
    if (c.status != -1) {
      EXPECT_STREQ(why, "");
    }
  }
  unsigned char key[32];
  char endpoint[SEALED_SERIAL_ENDPOINT_SIZE];
  char why[8];
  EXPECT_EQ(sealed_serial_known_service("kiosk-2.test", key, endpoint, sizeof endpoint, why,
                                        sizeof why),
            -1);
  EXPECT_EQ(std::strlen(why), 7u);  // cut to its room, NUL included
  EXPECT_EQ(sealed_serial_known_service("kiosk-1.test", key, endpoint,
                                        SEALED_SERIAL_ENDPOINT_SIZE - 1, nullptr, 0),
            -1);
  EXPECT_EQ(sealed_serial_known_service(nullptr, key, endpoint, sizeof endpoint, nullptr, 0),
            -1);
  EXPECT_EQ(sealed_serial_known_service("kiosk-1.test", nullptr, endpoint, sizeof endpoint,
                                        nullptr, 0),
            -1);
  if (before) {
    setenv("HOME", saved.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
  ASSERT_EQ(system(("rm -rf " + std::string(home)).c_str()), 0);
}

TEST(CInterface, CallerErrorsAreJudgedBeforeAnyKeyIsMadeOrTimeCounted) {
  const std::string pin = "rq:rM>}U?@Lns47E1%kR.o@n%FcmmsL/@{H8]yf7";
  const struct {
    const char* what;
    const char* endpoint;
    std::string pin;
    sealed_serial_outcome outcome;
  } cases[] = {
      {"a malformed endpoint", "tcp://127.0.0.1", "", SEALED_SERIAL_BADARGUMENT},
      {"an endpoint of another transport", "ipc:///run/x", pin, SEALED_SERIAL_BADARGUMENT},
      {"a pin of 39 characters", "tcp://127.0.0.1:1", pin.substr(0, 39), SEALED_SERIAL_BADKEY},
      {"a pin of 33 bytes", "tcp://127.0.0.1:1", std::string(33, '\1'), SEALED_SERIAL_BADKEY},
  };
  for (const auto& c : cases) {
    // No key given: one made first would take the whole time-out of 0 and
    // more, and end as noanswer.
    for (const int timeoutms : {0, 1, -5}) {
      const asked a = ask(c.endpoint, nullptr, c.pin.empty() ? nullptr : c.pin.data(),
                          c.pin.size(), timeoutms);
      EXPECT_EQ(a.outcome, c.outcome) << c.what << ", " << timeoutms << " ms: " << a.detail;
    }
  }
}

TEST(CInterface, ErrnoIsLeftAsTheCallerLeftIt) {
  peer p(sealing("ERRNO\n"));
  errno = 1234;
  EXPECT_EQ(ask(p.endpoint, sharedkey(), nullptr, 0, 5000).outcome, SEALED_SERIAL_SERIAL);
  EXPECT_EQ(errno, 1234);
  errno = 4321;
  EXPECT_EQ(ask("tcp://127.0.0.1:1", sharedkey(), nullptr, 0, 100).outcome,
            SEALED_SERIAL_NOANSWER);
  EXPECT_EQ(errno, 4321);
  sealed_serial_key* key = nullptr;
  EXPECT_EQ(sealed_serial_key_from_bytes("x", 1, &key), SEALED_SERIAL_KEY_NOTRSA);
  EXPECT_EQ(errno, 4321);
}

TEST(CInterface, AFreshKeyForEachQueryWithoutOne) {
  peer p(sealing("FRESH\n"));
  const asked a = ask(p.endpoint, nullptr, nullptr, 0, 10000);
  EXPECT_EQ(a.outcome, SEALED_SERIAL_SERIAL) << a.detail;
  EXPECT_EQ(a.serial, "FRESH");
}

TEST(CInterface, AFreshKeysMakingCountsAgainstTheTimeOut) {
  // No RSA-2048 key is made within a millisecond: the time is spent before
  // anything is asked.
  const asked a = ask("tcp://127.0.0.1:1", nullptr, nullptr, 0, 1);
  EXPECT_EQ(a.outcome, SEALED_SERIAL_NOANSWER);
  EXPECT_EQ(a.detail,
            "no reply from tcp://127.0.0.1:1: the time-out passed while a fresh key was made");
}

TEST(CInterface, ThreadsAskAtOnce) {
  // Each peer waits before it answers; the threads' queries overlap.
  constexpr int threads = 8;
  std::vector<std::unique_ptr<peer>> peers;
  for (int i = 0; i < threads; ++i) {
    peers.push_back(std::make_unique<peer>(sealing("T" + std::to_string(i) + "\n"),
                                           std::chrono::milliseconds(500)));
  }
  std::vector<asked> answers(threads);
  std::vector<std::thread> asking;
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < threads; ++i) {
    asking.emplace_back([&, i] {
      answers[i] = ask(peers[i]->endpoint, sharedkey(), nullptr, 0, 20000);
    });
  }
  for (auto& t : asking) t.join();
  const auto took = std::chrono::steady_clock::now() - began;
  for (int i = 0; i < threads; ++i) {
    EXPECT_EQ(answers[i].outcome, SEALED_SERIAL_SERIAL) << i << ": " << answers[i].detail;
    EXPECT_EQ(answers[i].serial, "T" + std::to_string(i));
  }
  // One after another they would take 8 waits of 500 ms.
  EXPECT_LT(took, std::chrono::milliseconds(4 * 500));
}

// PEM of DER bytes under `label`, lines of 64.
std::string pem(const std::string& der, const std::string& label) {
  std::string body;
  CryptoPP::StringSource(der, true,
                         new CryptoPP::Base64Encoder(new CryptoPP::StringSink(body), true, 64));
  return "-----BEGIN " + label + "-----\n" + body + "-----END " + label + "-----\n";
}

TEST(CInterface, KeysFromTheirBytesInEveryForm) {
  CryptoPP::AutoSeededRandomPool rng;
  CryptoPP::InvertibleRSAFunction rsa;
  rsa.Initialize(rng, 1024);
  std::string pkcs8, pkcs1, spki;
  {
    CryptoPP::StringSink sink8(pkcs8);
    rsa.DEREncode(sink8);
    CryptoPP::StringSink sink1(pkcs1);
    rsa.DEREncodePrivateKey(sink1);
    CryptoPP::RSAFunction pub;
    pub.Initialize(rsa.GetModulus(), rsa.GetPublicExponent());
    CryptoPP::StringSink sinkp(spki);
    pub.DEREncode(sinkp);
  }
  const struct {
    const char* what;
    std::string bytes;
    sealed_serial_keystatus status;
  } cases[] = {
      {"DER PKCS#8", pkcs8, SEALED_SERIAL_KEY_OK},
      {"DER PKCS#1", pkcs1, SEALED_SERIAL_KEY_OK},
      {"PEM PKCS#8", pem(pkcs8, "PRIVATE KEY"), SEALED_SERIAL_KEY_OK},
      {"PEM PKCS#1", pem(pkcs1, "RSA PRIVATE KEY"), SEALED_SERIAL_KEY_OK},
      {"empty", "", SEALED_SERIAL_KEY_NOTRSA},
      {"half a DER key", pkcs8.substr(0, pkcs8.size() / 2), SEALED_SERIAL_KEY_NOTRSA},
      {"a public key", pem(spki, "PUBLIC KEY"), SEALED_SERIAL_KEY_OTHERPEM},
      {"encrypted PKCS#8", pem("x", "ENCRYPTED PRIVATE KEY"), SEALED_SERIAL_KEY_ENCRYPTED},
      {"encrypted PKCS#1",
       "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n"
       "DEK-Info: AES-128-CBC,00\n\nMAA=\n-----END RSA PRIVATE KEY-----\n",
       SEALED_SERIAL_KEY_ENCRYPTED},
      {"a PEM block of garbage", pem("garbage", "PRIVATE KEY"), SEALED_SERIAL_KEY_BADPEM},
  };
  const std::string publicpem = pem(spki, "PUBLIC KEY");
  for (const auto& c : cases) {
    sealed_serial_key* key = reinterpret_cast<sealed_serial_key*>(1);
    EXPECT_EQ(sealed_serial_key_from_bytes(c.bytes.data(), c.bytes.size(), &key), c.status)
        << c.what;
    EXPECT_STRNE(sealed_serial_keystatus_text(c.status), "") << c.what;
    if (c.status != SEALED_SERIAL_KEY_OK) {
      EXPECT_EQ(key, nullptr) << c.what;
      continue;
    }
    ASSERT_NE(key, nullptr) << c.what;
    EXPECT_EQ(sealed_serial_key_public_pem(key), publicpem) << c.what;
    // The private PEM reads back as the same key.
    const std::string again = sealed_serial_key_private_pem(key);
    EXPECT_EQ(again, pem(pkcs8, "PRIVATE KEY")) << c.what;
    sealed_serial_key_free(key);
  }
}

TEST(CInterface, AFreshKeyIsRsa2048AndReadsBack) {
  sealed_serial_key* fresh = sealed_serial_key_new();
  ASSERT_NE(fresh, nullptr);
  const std::string privatepem = sealed_serial_key_private_pem(fresh);
  sealed_serial_key* again = nullptr;
  ASSERT_EQ(sealed_serial_key_from_bytes(privatepem.data(), privatepem.size(), &again),
            SEALED_SERIAL_KEY_OK);
  EXPECT_STREQ(sealed_serial_key_public_pem(again), sealed_serial_key_public_pem(fresh));
  // A 2048-bit modulus's SubjectPublicKeyInfo: 294 bytes, 392 in base64 over
  // 7 lines, with the two lines around them.
  EXPECT_EQ(std::strlen(sealed_serial_key_public_pem(fresh)), 27u + 392 + 7 + 25u);
  sealed_serial_key_free(again);
  sealed_serial_key_free(fresh);
}

TEST(CInterface, NamesAndTextsOfEveryOutcome) {
  // The values of 1.1.0 keep their numbers; new ones come after them.
  const char* names[] = {"serial", "nostick",  "refused",     "noanswer", "badreply",
                         "badkey", "unproven", "badargument", "nomemory", "unchanged"};
  for (int i = 0; i < 10; ++i) {
    const auto outcome = static_cast<sealed_serial_outcome>(i);
    EXPECT_STREQ(sealed_serial_outcome_name(outcome), names[i]);
    EXPECT_GT(std::strlen(sealed_serial_outcome_text(outcome)), 10u) << names[i];
  }
  EXPECT_EQ(SEALED_SERIAL_UNPROVEN, 6);
  EXPECT_EQ(SEALED_SERIAL_UNCHANGED, 9);  // 1.3.0's, the watch's alone
  EXPECT_EQ(sealed_serial_outcome_name(static_cast<sealed_serial_outcome>(10)), nullptr);
  EXPECT_STREQ(sealed_serial_version(), "1.3.0");
  EXPECT_EQ(SEALED_SERIAL_VERSION_NUMBER, 10300);
  EXPECT_EQ(std::to_string(SEALED_SERIAL_VERSION_MAJOR) + "." +
                std::to_string(SEALED_SERIAL_VERSION_MINOR) + "." +
                std::to_string(SEALED_SERIAL_VERSION_PATCH),
            sealed_serial_version());
}

TEST(CInterface, NullHandlesAreHarmless) {
  sealed_serial_key_free(nullptr);
  sealed_serial_result_free(nullptr);
  EXPECT_EQ(sealed_serial_result_outcome(nullptr), SEALED_SERIAL_NOANSWER);
  EXPECT_EQ(sealed_serial_result_serial(nullptr, nullptr), nullptr);
  EXPECT_STREQ(sealed_serial_result_detail(nullptr), "");
  EXPECT_EQ(sealed_serial_result_sealed(nullptr, nullptr), nullptr);
  EXPECT_EQ(sealed_serial_key_from_bytes("x", 1, nullptr), SEALED_SERIAL_KEY_BADARGUMENT);
  sealed_serial_key* key = nullptr;
  EXPECT_EQ(sealed_serial_key_from_bytes(nullptr, 3, &key), SEALED_SERIAL_KEY_BADARGUMENT);
  EXPECT_EQ(key, nullptr);
}

}  // namespace

namespace {

TEST(CInterface, ThePinFileRule) {
  const std::string z85 = "rq:rM>}U?@Lns47E1%kR.o@n%FcmmsL/@{H8]yf7";
  const struct {
    const char* what;
    std::string contents;
    bool key;
    const char* why;  // a piece of it
  } cases[] = {
      {"one line", z85 + "\n", true, ""},
      {"without its end of line", z85, true, ""},
      {"a CRLF line", z85 + "\r\n", true, ""},
      {"empty", "", false, "empty"},
      {"two lines", z85 + "\n" + z85 + "\n", false, "more than one line"},
      {"39 characters", z85.substr(0, 39) + "\n", false, "39 characters"},
      {"a space after it", z85 + " \n", false, "41 characters"},
      {"outside Z85", z85.substr(0, 39) + "~\n", false, "not Z85"},
  };
  for (const auto& c : cases) {
    unsigned char key[32];
    char why[200] = "unchanged";
    EXPECT_EQ(sealed_serial_service_key_from_bytes(c.contents.data(), c.contents.size(), key,
                                                   why, sizeof why),
              c.key ? 1 : 0)
        << c.what;
    EXPECT_NE(std::string(why).find(c.why), std::string::npos) << c.what << ": " << why;
    if (c.key) {
      char back[41];
      ASSERT_NE(zmq_z85_encode(back, key, 32), nullptr);
      EXPECT_EQ(std::string(back, 40), z85) << c.what;
    }
  }
  // A short buffer for the sentence holds its beginning; none is written
  // for a NULL one; NULL arguments are refused.
  char shortwhy[6];
  EXPECT_EQ(sealed_serial_service_key_from_bytes("", 0, nullptr, shortwhy, sizeof shortwhy), 0);
  EXPECT_EQ(std::string(shortwhy), "no pl");
  unsigned char key[32];
  EXPECT_EQ(sealed_serial_service_key_from_bytes(nullptr, 3, key, nullptr, 0), 0);
  EXPECT_EQ(sealed_serial_service_key_from_bytes(z85.data(), 40, key, nullptr, 0), 1);
}

}  // namespace
