// The stdin script wrapper run for real: the system's own runner starts a real
// PowerShell in the place of powershell.exe, with the system's arguments
// (-EncodedCommand with the wrapper) and the script on standard input.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "corp/corp_test_util.h"
#include "corp/powershell.h"
#include "testing/linux/file_anew.h"
#include "testing/linux/pwsh.h"
#include "winutil/powershell_run.h"
#include "winutil/process.h"

namespace velmora::corp {
namespace {

namespace pwsh7 = testing::pwsh;
using namespace std::chrono_literals;

// Long enough for PowerShell's own start on a busy machine; the limits
// themselves are the stand-in's tests' concern.
constexpr auto kLimit = 90s;

class CorpWrapperPowerShellTest : public CorpVpnTest {
 protected:
  void SetUp() override {
    CorpVpnTest::SetUp();
    if (pwsh7::Program().empty()) GTEST_SKIP() << pwsh7::kMissing;
    auto program = winutil::PowerShellPath();
    ASSERT_TRUE(program);
    const Status launcher =
        ::velmora::testing::WriteFileAnew(*program, pwsh7::LauncherScript(), 0755);
    ASSERT_TRUE(launcher) << launcher.error().message();
  }
};

TEST_F(CorpWrapperPowerShellTest, RunsTheScriptOnStandardInputAsThePartSays) {
  const std::string value = "Main Office’s ‘VPN’ $(calc) `n ${x} # <# \"q\"";
  auto lines = std::async(std::launch::async, [&] {
    return runPowerShellScript("'первый'\n2\n@('a','b')\n[pscustomobject]@{x=1}\n$v=" +
                                   psLiteral(value) + "\n$v\n",
                               kLimit);
  });
  // The failure's message after the last marker, whatever came before.
  auto thrown = std::async(std::launch::async, [] {
    return runPowerShellScript("'before'\nthrow 'сбой VELMORA_ERROR|второй   сбой'\n'after'\n", kLimit);
  });
  // A cmdlet failing under the stop preference ends the script.
  auto stopped = std::async(std::launch::async, [] {
    return runPowerShellScript("Get-Item -LiteralPath '/nonexistent/velmora'\n'after'\n", kLimit);
  });
  auto exitCode = std::async(std::launch::async, [] {
    return winutil::RunPowerShellStdin(stdinScriptWrapper(), "throw 'x'", kLimit);
  });

  ScriptRun ok = lines.get();
  ASSERT_TRUE(ok.status) << ok.status.error().message();
  EXPECT_EQ(ok.output, "первый\n2\na\nb\n@{x=1}\n" + value);

  ScriptRun failed = thrown.get();
  ASSERT_FALSE(failed.status);
  EXPECT_EQ(failed.status.error().message(), "второй сбой");
  EXPECT_EQ(failed.output, "before\nVELMORA_ERROR|сбой VELMORA_ERROR|второй   сбой");

  ScriptRun cmdlet = stopped.get();
  ASSERT_FALSE(cmdlet.status);
  EXPECT_NE(cmdlet.status.error().message().find("/nonexistent/velmora"), std::string::npos)
      << cmdlet.status.error().message();
  EXPECT_EQ(cmdlet.output.find("after"), std::string::npos) << cmdlet.output;

  winutil::PowerShellRun exited = exitCode.get();
  ASSERT_FALSE(exited.status);
  EXPECT_EQ(exited.status.error().message(), "exit status 1");
  EXPECT_EQ(exited.output, "VELMORA_ERROR|x");
}

}  // namespace
}  // namespace velmora::corp
