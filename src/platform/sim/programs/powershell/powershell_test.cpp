// The PowerShell stand-in, run as the installed program of a sim root.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "platform/process.h"
#include "platform/sim/standins.h"
#include "platform/sim/test_root.h"
#include "winutil/process.h"

namespace velmora::standin::powershell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ASCII text as UTF-16LE, then standard Base64: the form of -EncodedCommand.
std::string encodeCommand(std::string_view ascii) {
  std::string bytes;
  for (char c : ascii) {
    bytes += c;
    bytes += '\0';
  }
  return base64::Encode(bytes);
}

// A wrapper that runs the script on standard input, of the kind the system sends.
constexpr std::string_view kStdinWrapper =
    "$ErrorActionPreference='Stop';"
    "[Console]::InputEncoding=[Text.UTF8Encoding]::new($false);"
    "[Console]::OutputEncoding=[Text.UTF8Encoding]::new($false);"
    "try{$source=[Console]::In.ReadToEnd();& ([ScriptBlock]::Create($source)) | "
    "ForEach-Object { [Console]::Out.WriteLine([string]$_) };exit 0}"
    "catch{[Console]::Out.WriteLine('VELMORA_ERROR|'+[string]$_.Exception.Message);exit 1}";

constexpr std::string_view kTunCleanupScript =
    "$ErrorActionPreference='Stop'\n"
    "$deadline=(Get-Date).AddSeconds(4)\n"
    "function Get-VelmoraRoutes { @(Get-NetRoute -PolicyStore ActiveStore -AddressFamily IPv4 "
    "-DestinationPrefix '0.0.0.0/0' -ErrorAction SilentlyContinue | Where-Object { "
    "[string]$_.InterfaceAlias -eq 'Velmora' }) }\n"
    "do { $r=Get-VelmoraRoutes; if ($r.Count -eq 0) { break }; $r | Remove-NetRoute "
    "-Confirm:$false -ErrorAction SilentlyContinue; Start-Sleep -Milliseconds 120 } while "
    "((Get-Date) -lt $deadline)\n"
    "if ((Get-VelmoraRoutes).Count -gt 0) { throw 'маршрут 0.0.0.0/0 интерфейса Velmora "
    "остался в ActiveStore' }\n";

class PowerShellStandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A second install finds the stand-in in place and keeps it.
    ASSERT_TRUE(platform::sim::InstallStandInsForRoot(root_.path()));
    ASSERT_TRUE(platform::sim::InstallStandInsForRoot(root_.path()));
    auto path = winutil::PowerShellPath();
    ASSERT_TRUE(path);
    ps_ = *path;
    ASSERT_TRUE(fs::is_regular_file(ps_)) << ps_;
  }

  winutil::RunOutput run(std::vector<std::string> args, std::optional<std::string> input) {
    winutil::Cmd cmd = winutil::CommandContext(winutil::Context::WithTimeout(20s), ps_, args);
    cmd.stdinText = std::move(input);
    winutil::RunOutput out = cmd.CombinedOutput();
    exitCode_ = cmd.exitStatus() ? cmd.exitStatus()->code : -100;
    return out;
  }

  static std::vector<std::string> stdinArgs() {
    return {"-NoProfile", "-NonInteractive", "-ExecutionPolicy",
            "Bypass",     "-EncodedCommand", encodeCommand(kStdinWrapper)};
  }

  platform::sim::TestRoot root_;
  std::string ps_;
  int exitCode_ = 0;
};

TEST_F(PowerShellStandInTest, RefusesEveryOtherScriptWithTheErrorMarker) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::optional<std::string> input;
  };
  const Case cases[] = {
      {"unknown script on standard input", stdinArgs(), "Get-NetAdapter | Select-Object Name"},
      {"empty script on standard input", stdinArgs(), ""},
      {"unknown encoded script",
       {"-NoLogo", "-NoProfile", "-NonInteractive", "-EncodedCommand",
        encodeCommand("Register-ScheduledTask -TaskName 'x' -Force")},
       std::nullopt},
      {"the clean-up text given as a plain command",
       {"-NoProfile", "-Command", std::string(kTunCleanupScript)},
       std::nullopt},
      {"no command at all", {"-NoProfile"}, std::nullopt},
  };
  for (const Case& c : cases) {
    winutil::RunOutput out = run(c.args, c.input);
    ASSERT_FALSE(out.status) << c.what;
    EXPECT_EQ(exitCode_, 1) << c.what;
    EXPECT_EQ(out.output, "VELMORA_ERROR|not available on this platform\n") << c.what;
  }
}

TEST_F(PowerShellStandInTest, RejectsAMalformedEncodedCommand) {
  const std::string oddBytes = base64::Encode("abc");
  for (const std::string& bad : {std::string("@@not base64@@"), oddBytes}) {
    winutil::RunOutput out = run({"-NoProfile", "-EncodedCommand", bad}, std::nullopt);
    ASSERT_FALSE(out.status) << bad;
    EXPECT_EQ(exitCode_, 1);
    EXPECT_EQ(out.output.find("VELMORA_ERROR|"), std::string::npos) << out.output;
    EXPECT_NE(out.output.find("-EncodedCommand is not valid"), std::string::npos) << out.output;
  }
}

}  // namespace
}  // namespace velmora::standin::powershell
