// The autostart registration script held to a real PowerShell: read by
// PowerShell's own parser as the encoded command it is passed as, and run with
// the stand-in ScheduledTasks cmdlets on the same task states as the C++
// stand-in, with the same outcome, for ordinary and hostile executable paths.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/sim/corp_network.h"
#include "platform/sim/programs/powershell/agreement_test_util.h"
#include "platform/sim/sim_test_util.h"
#include "testing/linux/pwsh.h"
#include "winutil/autostart.h"
#include "winutil/powershell_quote.h"

namespace velmora::winutil {
namespace {

namespace pwsh7 = testing::pwsh;

TEST(AutostartPowerShell, TheRegistrationScriptParsesWithThePathAsOneLiteral) {
  VELMORA_REQUIRE_PWSH();
  const std::string reference =
      EncodePowerShellCommand(detail::autostartRegistrationScript(pwsh7::Placeholder(0)));
  std::vector<pwsh7::ParseCase> cases;
  for (const pwsh7::Hostile& h : pwsh7::HostileValues()) {
    cases.push_back({"registration with " + h.label,
                     EncodePowerShellCommand(detail::autostartRegistrationScript(h.value)), reference,
                     {EncodePowerShellCommand(h.value)}, {}, true});
  }
  pwsh7::ExpectScriptsParse(cases);
}

// A task of another program and an older registration of ours, to be replaced.
void earlierTasks(const std::string& root) {
  standin::powershell::agreement::writeBytes(
      std::filesystem::path(root) / "sim-state" / "tasks.json",
      R"({"tasks": {"Other": {"execute": "C:\\Other.exe", "trigger": "AtLogOn", "logonType": "Interactive", "runLevel": "Limited", "description": "x"}, "VelmoraAutostart": {"execute": "C:\\Old\\Velmora.exe", "trigger": "AtLogOn", "logonType": "Interactive", "runLevel": "Highest", "description": "Velmora per-user autostart"}}})");
  standin::powershell::agreement::writeBytes(
      std::filesystem::path(root) / "Windows" / "System32" / "Tasks" / "VelmoraAutostart",
      "Execute: C:\\Old\\Velmora.exe\nRunLevel: Highest\n");
}

TEST(AutostartPowerShell, TheRegistrationAgreesWithTheStandIn) {
  VELMORA_REQUIRE_PWSH();
  const platform::sim::TestRoot root;
  std::vector<standin::powershell::AgreementCase> cases;
  auto add = [&](const std::string& name, const std::string& exe,
                 std::function<void(const std::string&)> prepare) {
    cases.push_back({name, platform::sim::corpnet::DefaultNetwork(), std::nullopt,
                     EncodePowerShellCommand(detail::autostartRegistrationScript(exe)),
                     pwsh7::Mode::kEncoded, std::move(prepare)});
  };
  add("installed path", "C:\\Program Files\\Velmora\\Velmora.exe", {});
  add("installed path over earlier tasks", "C:\\Program Files\\Velmora\\Velmora.exe", earlierTasks);
  add("no path", "", earlierTasks);
  // A command line longer than Windows takes (32,767 characters) starts no
  // PowerShell at all, and the executable is always the installed one.
  constexpr size_t kLongestCommandLine = 32767;
  for (const pwsh7::Hostile& h : pwsh7::HostileValues()) {
    if (EncodePowerShellCommand(detail::autostartRegistrationScript(h.value)).size() < kLongestCommandLine) {
      add("path with " + h.label, h.value, {});
    }
  }
  standin::powershell::ExpectStandInAgrees(cases, "");
}

}  // namespace
}  // namespace velmora::winutil
