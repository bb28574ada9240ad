// The secrets' cases that need the simulation: other users' keys and injected
// protection failures.

#include "config/secrets.h"

#include <gtest/gtest.h>

#include <string>

#include "config/config_test_util.h"
#include "platform/sim/sim.h"
#include "testing/status_matchers.h"

namespace velmora::config {
namespace {

using ::velmora::testing::ErrorIs;

namespace sim = platform::sim;

class SecretsSimTest : public test_files::ConfigTest {};

TEST_F(SecretsSimTest, AnotherUsersValueReadsEmpty) {
  sim::SetUserForTest("alice");
  auto stored = ProtectSecret("alice's secret");
  ASSERT_TRUE(stored);

  sim::SetUserForTest("bob");
  EXPECT_EQ(DecryptSecret(*stored), "");

  sim::SetUserForTest("alice");
  EXPECT_EQ(DecryptSecret(*stored), "alice's secret");
}

TEST_F(SecretsSimTest, ProtectionFailureIsReported) {
  sim::InjectFaultForTest("ProtectForCurrentUser", Error("no key store"));
  auto stored = ProtectSecret("secret");
  ASSERT_THAT(stored, ErrorIs("DPAPI protection failed: no key store"));
}

TEST_F(SecretsSimTest, FieldsKeepWhatCannotBeUnprotected) {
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
