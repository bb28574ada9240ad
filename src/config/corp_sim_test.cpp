// The corporate record's cases that need the simulation: another user's key and
// injected protection failures.

#include "config/corp.h"

#include <gtest/gtest.h>

#include <string>

#include "config/config_test_util.h"
#include "platform/sim/sim.h"
#include "testing/status_matchers.h"

namespace velmora::config {
namespace {

using ::velmora::testing::ErrorIs;

namespace sim = platform::sim;
using test_files::ReadRawFile;

class CorpSimTest : public test_files::ConfigTest {};

TEST_F(CorpSimTest, ProtectionFailureWritesNothing) {
  ASSERT_TRUE(SaveCorp({.vpn_name = "Work"}));
  const std::string before = ReadRawFile(kCorpFile);
  sim::InjectFaultForTest("ProtectForCurrentUser", Error("no key store"));
  auto saved = SaveCorp({.vpn_name = "Other", .pass = "x"});
  ASSERT_THAT(saved, ErrorIs("DPAPI protection failed: no key store"));
  EXPECT_EQ(ReadRawFile(kCorpFile), before);
}

TEST_F(CorpSimTest, UnprotectablePasswordSurvivesAnUnchangedSave) {
  sim::SetUserForTest("alice");
  ASSERT_TRUE(SaveCorp({.vpn_name = "Work", .user = "ivanov", .pass = "secret"}));

  sim::SetUserForTest("bob");
  Corp corp = GetCorp();
  EXPECT_EQ(corp.pass, "");
  corp.user = "petrov";
  ASSERT_TRUE(SaveCorp(corp));

  sim::SetUserForTest("alice");
  Corp back = GetCorp();
  EXPECT_EQ(back.user, "petrov");
  EXPECT_EQ(back.pass, "secret");

  // A new password replaces the kept one.
  sim::SetUserForTest("bob");
  corp = GetCorp();
  corp.pass = "bob's";
  ASSERT_TRUE(SaveCorp(corp));
  EXPECT_EQ(GetCorp().pass, "bob's");
}

TEST_F(CorpSimTest, UpdateWritesNothingWhenProtectionFails) {
  ASSERT_TRUE(SaveCorp({.vpn_name = "Work", .pass = "secret"}));
  const std::string before = ReadRawFile(kCorpFile);
  sim::InjectFaultForTest("ProtectForCurrentUser", Error("no key store"));
  EXPECT_THAT(UpdateCorp([](Corp& corp) {
                corp.pass = "new";
                return Ok();
              }),
              ErrorIs("DPAPI protection failed: no key store"));
  EXPECT_EQ(ReadRawFile(kCorpFile), before);
}

}  // namespace
}  // namespace velmora::config
