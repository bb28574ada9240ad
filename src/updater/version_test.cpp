/*
 * Pins down the version grammar, the ordering of two versions and the digest format, using tables
 * of inputs and expected answers. Parsing comes first because the ordering relies on it: a text
 * that does not parse is never newer.
 */
#include "updater/version.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::updater {
namespace {

TEST(UpdateVersion, ParsesOnlyStrictVersions) {
  struct Case {
    const char* text;
    bool parses;
  };
  // The number limit is 2^63-1, so 9223372036854775807 parses and the next number does not.
  // Surrounding blanks are trimmed, inner ones are not.
  const Case cases[] = {
      {"0.3.0", true},
      {" 1.2.3\n", true},
      {"1.0.0-beta.1", true},
      {"1.0.0-rc-1+build.5", true},
      {"1.0.0+20240101", true},
      {"9223372036854775807.0.0", true},
      {"9223372036854775808.0.0", false},  // 64 bits
      {"01.0.0", false},
      {"1.00.0", false},
      {"1.0", false},
      {"1.0.0.0", false},
      {"v1.0.0", false},
      {"1.0.0-", false},
      {"1.0.0+", false},
      {"1.0.0-a_b", false},
      {"1.0.0+a+b", false},
      {"1.0.0 beta", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseVersionStrict(c.text).has_value(), c.parses) << c.text;
  }
  // Three different numbers, so that swapped fields would show.
  auto v = parseVersionStrict("12.34.56-x");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 12u);
  EXPECT_EQ(v->minor, 34u);
  EXPECT_EQ(v->patch, 56u);
}

TEST(UpdateVersion, OrdersByNumbersThenReleaseOverPreRelease) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  // "0.10.0" against "0.9.0" fails if parts are compared as text. Build parts and pre-release
  // labels do not affect the order.
  const Case cases[] = {
      {"0.3.1", "0.3.0", true},      {"0.3.0", "0.3.0", false},     {"0.2.9", "0.3.0", false},
      {"1.0.0", "0.99.99", true},    {"0.10.0", "0.9.0", true},     {"1.0.0", "1.0.0-beta", true},
      {"1.0.0-rc1", "1.0.0", false}, {"1.0.0-b", "1.0.0-a", false}, {"1.0.0+build", "1.0.0", false},
      {"2.0.0", "garbage", false},   {"garbage", "1.0.0", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(versionNewer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
  }
}

TEST(UpdateVersion, Sha256MustBe64LowerCaseHexDigits) {
  const std::string good(64, 'a');
  EXPECT_TRUE(validSHA256(good));
  EXPECT_TRUE(validSHA256("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(validSHA256(std::string(63, 'a')));
  EXPECT_FALSE(validSHA256(std::string(65, 'a')));
  // The length is right here, so only the last character can cause the refusal.
  EXPECT_FALSE(validSHA256(std::string(63, 'a') + "A"));
  EXPECT_FALSE(validSHA256(std::string(63, 'a') + "g"));
  EXPECT_FALSE(validSHA256(""));
}

}  // namespace
}  // namespace velmora::updater
