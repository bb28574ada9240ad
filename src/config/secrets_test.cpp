#include "config/secrets.h"

#include <gtest/gtest.h>

#include "common/base64.h"
#include "config/config_test_util.h"
#include "testing/status_matchers.h"

namespace velmora::config {
namespace {

using ::velmora::testing::IsOkAndHolds;

class SecretsTest : public test_files::ConfigTest {};

TEST_F(SecretsTest, RoundTripIsRandomisedAndPrefixed) {
  using namespace std::string_literals;
  const std::string plain = "пароль with \"quotes\" and \0 inside"s;
  auto first = ProtectSecret(plain);
  auto second = ProtectSecret(plain);
  ASSERT_OK(first);
  ASSERT_OK(second);
  EXPECT_TRUE(first->starts_with("dpapi:")) << *first;
  EXPECT_NE(*first, *second);
  EXPECT_EQ(first->find(plain), std::string::npos);
  EXPECT_EQ(DecryptSecret(*first), plain);
  EXPECT_EQ(DecryptSecret(*second), plain);
}

TEST_F(SecretsTest, EmptyStaysEmpty) {
  auto stored = ProtectSecret("");
  EXPECT_THAT(stored, IsOkAndHolds(""));
  EXPECT_EQ(DecryptSecret(""), "");
}

TEST_F(SecretsTest, ValuesWithoutThePrefixArePlainText) {
  for (std::string_view stored : {"plain password", "DPAPI:AAAA", "Dpapi:", " dpapi:AAAA"}) {
    EXPECT_EQ(DecryptSecret(stored), stored);
    auto revealed = RevealSecret(stored);
    EXPECT_THAT(revealed, IsOkAndHolds(stored));
  }
}

TEST_F(SecretsTest, DamagedProtectedValuesReadEmpty) {
  auto good = ProtectSecret("secret");
  ASSERT_TRUE(good);
  const std::string blob = *base64::Decode(good->substr(6));
  std::string unpadded = *good;
  while (unpadded.ends_with('=')) unpadded.pop_back();
  std::vector<std::string> cases = {
      "dpapi:",
      "dpapi:!!!not base64!!!",
      "dpapi:" + base64::Encode("not a protected blob at all, just text"),
      "dpapi:" + base64::Encode(blob.substr(0, blob.size() - 1)),
      "dpapi:" + base64::Encode(blob.substr(0, blob.size() - 1) + "!"),
  };
  // Unpadded Base64 is not the stored form.
  if (unpadded != *good) cases.push_back(unpadded);
  for (const std::string& stored : cases) {
    SCOPED_TRACE(stored);
    EXPECT_EQ(DecryptSecret(stored), "");
    EXPECT_FALSE(RevealSecret(stored));
  }
}

}  // namespace
}  // namespace velmora::config
