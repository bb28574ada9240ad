// Every script of the corporate VPN read by PowerShell's own parser: each
// builder with ordinary and hostile values, the profile scripts as the apply
// builds them from a record, the fixed scripts and the stdin wrapper as
// PowerShell receives it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/corp.h"
#include "corp/powershell.h"
#include "corp/scripts_test_util.h"
#include "corp/split_tunnel.h"
#include "corp/validation.h"
#include "testing/linux/pwsh.h"
#include "winutil/powershell_quote.h"

namespace velmora::corp {
namespace {

namespace pwsh7 = testing::pwsh;

config::Corp recordNamed(const std::string& name) {
  config::Corp corp;
  corp.enabled = true;
  corp.vpn_name = name;
  corp.subnets = {"10.1.0.0/16"};
  corp.hosts = {{"intranet.corp.example", "10.0.0.5"}, {"mail.corp.example", "10.0.0.7"}};
  corp.detected_dns = {"10.0.0.53"};
  return corp;
}

TEST(CorpScriptsPowerShell, EveryScriptParsesWithEachValueAsOneLiteral) {
  VELMORA_REQUIRE_PWSH();
  std::vector<pwsh7::ParseCase> cases;
  const std::vector<Builder> all = builders();
  for (size_t i = 0; i < all.size(); ++i) {
    const Builder& b = all[i];
    const std::string name = std::string(b.name) + " #" + std::to_string(i);
    const std::string reference = b.build(pwsh7::Placeholder(0));
    // A slot that only some scripts of the builder use (route.exe's address).
    if (reference.find(pwsh7::Placeholder(0)) == std::string::npos) continue;
    for (const pwsh7::Hostile& h : pwsh7::HostileValues()) {
      cases.push_back({name + " with " + h.label, b.build(h.value), reference, {h.value}, b.numbers});
    }
  }
  cases.push_back({"bypass uplink", tunBypassUplinkScript()});
  cases.push_back({"stdin wrapper", winutil::EncodePowerShellCommand(stdinScriptWrapper()), "", {},
                   {}, true});

  // The profile scripts as the apply and the full tunnel build them, for every
  // name the record check lets through.
  auto referenceScript = buildCorpScript(recordNamed(pwsh7::Placeholder(0)));
  auto referenceFull = buildFullTunnelScript(recordNamed(pwsh7::Placeholder(0)));
  ASSERT_TRUE(referenceScript && referenceFull);
  size_t named = 0;
  for (const pwsh7::Hostile& h : pwsh7::HostileValues()) {
    if (!validateVPNProfileName(h.value)) continue;
    ++named;
    auto split = buildCorpScript(recordNamed(h.value));
    auto full = buildFullTunnelScript(recordNamed(h.value));
    ASSERT_TRUE(split && full) << h.label;
    cases.push_back({"apply with " + h.label, *split, *referenceScript, {h.value}});
    cases.push_back({"full tunnel with " + h.label, *full, *referenceFull, {h.value}});
  }
  EXPECT_GT(named, 20u);
  pwsh7::ExpectScriptsParse(cases);
}

}  // namespace
}  // namespace velmora::corp
