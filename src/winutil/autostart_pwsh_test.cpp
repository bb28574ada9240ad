// The autostart registration script held to a real PowerShell: read by
// PowerShell's own parser as the encoded command it is passed as, with
// ordinary and hostile executable paths.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/linux/pwsh.h"
#include "winutil/autostart.h"
#include "winutil/powershell_quote.h"

namespace velmora::winutil {
namespace {

namespace pwsh = testing::pwsh;

TEST(AutostartPowerShell, TheRegistrationScriptParsesWithThePathAsOneLiteral) {
  VELMORA_REQUIRE_PWSH();
  const std::string reference =
      EncodePowerShellCommand(detail::autostartRegistrationScript(pwsh::Placeholder(0)));
  std::vector<pwsh::ParseCase> cases;
  for (const pwsh::Hostile& h : pwsh::HostileValues()) {
    cases.push_back({"registration with " + h.label,
                     EncodePowerShellCommand(detail::autostartRegistrationScript(h.value)), reference,
                     {EncodePowerShellCommand(h.value)}, {}, true});
  }
  pwsh::ExpectScriptsParse(cases);
}

}  // namespace
}  // namespace velmora::winutil
