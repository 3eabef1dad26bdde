// The header-only C++ layer (<sealed-serial/requester.h>) as a program
// includes it: its names in the namespace sealed_serial, and the global
// names it gave before still naming the same things.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <type_traits>

#include <sealed-serial/requester.h>

namespace {

// The old names are deprecated: this test uses them on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
static_assert(std::is_same_v<queryoutcome, sealed_serial::queryoutcome>);
static_assert(std::is_same_v<queryresult, sealed_serial::queryresult>);

TEST(CxxLayer, GlobalNamesAskAsTheNamespacesDo) {
  const queryresult old = queryserial("not an endpoint", std::nullopt,
                                      std::chrono::milliseconds(100));
  EXPECT_EQ(old.outcome, queryoutcome::badargument);
  std::string why;
  EXPECT_FALSE(publickeypem("not a key", why));
  EXPECT_FALSE(why.empty());
}
#pragma GCC diagnostic pop

TEST(CxxLayer, NamespaceNamesAsk) {
  const sealed_serial::queryresult r = sealed_serial::queryserial(
      "not an endpoint", std::nullopt, std::chrono::milliseconds(100));
  EXPECT_EQ(r.outcome, sealed_serial::queryoutcome::badargument);
  EXPECT_NE(r.text.find("tcp://HOST:PORT"), std::string::npos) << r.text;
  std::string why;
  EXPECT_FALSE(sealed_serial::publickeypem("not a key", why));
  EXPECT_EQ(why, "not an RSA private key in PEM or DER (PKCS#8 or PKCS#1)");
  const sealed_serial::queryresult none = sealed_serial::queryserial(
      "tcp://127.0.0.1:1", std::nullopt, std::chrono::milliseconds(200));
  EXPECT_EQ(none.outcome, sealed_serial::queryoutcome::noanswer) << none.text;
}

}  // namespace
