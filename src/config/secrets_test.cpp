#include "config/secrets.h"

#include <gtest/gtest.h>

#include "common/base64.h"
#include "config/config_test_util.h"
#include "platform/sim/sim.h"
#include "testing/status_matchers.h"

namespace velmora::config {
namespace {

using ::velmora::testing::ErrorIs;
using ::velmora::testing::IsOkAndHolds;

namespace sim = platform::sim;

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

TEST_F(SecretsTest, AnotherUsersValueReadsEmpty) {
  sim::SetUserForTest("alice");
  auto stored = ProtectSecret("alice's secret");
  ASSERT_TRUE(stored);

  sim::SetUserForTest("bob");
  EXPECT_EQ(DecryptSecret(*stored), "");

  sim::SetUserForTest("alice");
  EXPECT_EQ(DecryptSecret(*stored), "alice's secret");
}

TEST_F(SecretsTest, ProtectionFailureIsReported) {
  sim::InjectFaultForTest("ProtectForCurrentUser", Error("no key store"));
  auto stored = ProtectSecret("secret");
  ASSERT_THAT(stored, ErrorIs("DPAPI protection failed: no key store"));
}

TEST_F(SecretsTest, FieldsKeepWhatCannotBeUnprotected) {
  sim::SetUserForTest("alice");
  const std::string stored = *ProtectSecret("secret");
  sim::SetUserForTest("bob");

  std::string field = stored;
  std::string kept = "stale";
  UnprotectField(field, kept);
  EXPECT_EQ(field, "");
  EXPECT_EQ(kept, stored);

  // Still empty: the kept form goes back unchanged.
  std::string out = field;
  ASSERT_TRUE(ProtectField(out, kept));
  EXPECT_EQ(out, stored);

  // Set anew: protected for the current user.
  out = "replacement";
  ASSERT_TRUE(ProtectField(out, kept));
  EXPECT_EQ(DecryptSecret(out), "replacement");

  // A readable value clears what was kept.
  field = out;
  UnprotectField(field, kept);
  EXPECT_EQ(field, "replacement");
  EXPECT_EQ(kept, "");
}

}  // namespace
}  // namespace velmora::config
