#include "common/result.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace {

// A call that fails below zero, as a layer's calls do.
result<int> halved(int n) {
  if (n < 0) return failed(std::to_string(n) + " is below zero");
  if (n % 2 != 0) return failed("odd");
  return succeeded(n / 2);
}

result<done> checked(bool ok) {
  if (!ok) return failed("not ok");
  return succeeded();
}

struct stepreason {
  int step = 0;
  int error = 0;
};

TEST(Result, HoldsAValueOrWhyNeverBoth) {
  const struct {
    int n;
    std::optional<int> value;
    std::string why;
  } cases[] = {
      {4, 2, ""}, {0, 0, ""}, {3, std::nullopt, "odd"}, {-2, std::nullopt, "-2 is below zero"},
  };
  for (const auto& c : cases) {
    const result<int> r = halved(c.n);
    EXPECT_EQ(static_cast<bool>(r), c.value.has_value()) << c.n;
    EXPECT_EQ(r.value, c.value) << c.n;
    EXPECT_EQ(r.why, c.why) << c.n;
  }
  EXPECT_TRUE(checked(true));
  EXPECT_EQ(checked(true).why, "");
  EXPECT_FALSE(checked(false));
  EXPECT_EQ(checked(false).why, "not ok");
}

TEST(Result, ALayersOwnReasonAndValuesThatOnlyMove) {
  const result<std::string, stepreason> failedstep = failed(stepreason{3, 2});
  EXPECT_FALSE(failedstep);
  EXPECT_EQ(failedstep.why.step, 3);
  EXPECT_EQ(failedstep.why.error, 2);
  const result<std::string, stepreason> found = succeeded(std::string("sdb"));
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, "sdb");
  EXPECT_EQ(found->size(), 3u);
  EXPECT_EQ(found.why.step, 0);
  // A value that cannot be copied is moved in and out.
  result<std::unique_ptr<int>> owned = succeeded(std::make_unique<int>(7));
  ASSERT_TRUE(owned);
  const std::unique_ptr<int> taken = *std::move(owned);
  EXPECT_EQ(*taken, 7);
}

}  // namespace
