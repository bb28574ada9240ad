// The real-PowerShell checks themselves: what the parse check refuses and what
// it lets through.

#include "testing/linux/pwsh.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/sim/sim_test_util.h"
#include "testing/linux/file_anew.h"

namespace velmora::testing::pwsh {
namespace {

TEST(PowerShellParseCheck, RefusesWhatWindowsPowerShell51LacksOrReadsOtherwise) {
  VELMORA_REQUIRE_PWSH();
  const std::vector<std::string> refused = {
      "$a = $b ? 1 : 2",
      "$a = $b ?? 2",
      "$a ?" "?= 2",
      "Get-Item x && Get-Item y",
      "Get-Item x || Get-Item y",
      "${a}?.b",
      "${a}?[0]",
      "function f { process { 1 } clean { 2 } }",
      "[Text.Encoding]::Default.GetString($b)",
      "Set-Content -Path x -Value 1",
      "Get-Content x -Encoding Byte",
      "Set-Content -Path x -Value 1 -Encoding UTF8",
      "Get-Content x -AsByteStream",
      "'a' > x",
      "if ($a) { 'b' ",
  };
  const std::vector<std::string> accepted = {
      "$a = if ($b) { 1 } else { 2 }",
      "[Text.Encoding]::GetEncoding(0).GetString($b)",
      "Set-Content -Path x -Value 1 -Encoding ASCII",
      "& $exe *> $null",
  };
  std::vector<ParseCase> cases;
  for (const std::string& s : refused) cases.push_back({s, s});
  for (const std::string& s : accepted) cases.push_back({s, s});
  auto verdicts = CheckScripts(cases);
  ASSERT_TRUE(verdicts) << verdicts.error().message();
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ((*verdicts)[i].empty(), i >= refused.size()) << cases[i].name;
  }
}

// A value must come out of the parser as exactly the one literal it was put in
// as: quoting only the apostrophe lets a typographic quote end the literal.
TEST(PowerShellParseCheck, AValueMustStandAsOneLiteralEqualToIt) {
  VELMORA_REQUIRE_PWSH();
  const std::string reference = "$n='" + Placeholder(0) + "'\nGet-Item $n\n";
  auto script = [](const std::string& literal) { return "$n=" + literal + "\nGet-Item $n\n"; };
  const std::vector<ParseCase> cases = {
      {"every quote doubled", script("'a''b\xE2\x80\x98\xE2\x80\x98" "c'"), reference, {"a'b\xE2\x80\x98" "c"}},
      {"only U+0027 doubled", script("'a''b\xE2\x80\x98" "c'"), reference, {"a'b\xE2\x80\x98" "c"}},
      {"only U+0027 doubled, the literal ended early",
       script("'x\xE2\x80\x99; Remove-Item C:\\; \xE2\x80\x99'"), reference,
       {"x\xE2\x80\x99; Remove-Item C:\\; \xE2\x80\x99"}},
      {"a value outside its literal", "$n='a'+$b\nGet-Item $n\n", reference, {"a"}},
      {"a reference with the value inside a longer literal", script("'ab'"),
       "$n='a" + Placeholder(0) + "'\nGet-Item $n\n", {"b"}},
  };
  auto verdicts = CheckScripts(cases);
  ASSERT_TRUE(verdicts) << verdicts.error().message();
  EXPECT_TRUE((*verdicts)[0].empty()) << ::testing::PrintToString((*verdicts)[0]);
  for (size_t i = 1; i < cases.size(); ++i) EXPECT_FALSE((*verdicts)[i].empty()) << cases[i].name;
}

// PowerShell keeps caches in its HOME and XDG folders: in the tests, in a
// folder of the test's own in TMPDIR, both in the batch and as the launcher
// at powershell.exe's place starts it; never the HOME the tests were given.
TEST(PowerShellRunner, RunsWithAHomeOfItsOwn) {
  VELMORA_REQUIRE_PWSH();
  const platform::sim::TestRoot root;
  const std::string home = Home();
  ASSERT_FALSE(home.empty());
  EXPECT_EQ(std::filesystem::path(home).parent_path(), std::filesystem::temp_directory_path());
  if (const char* given = std::getenv("HOME")) EXPECT_NE(home, given);
  const std::vector<std::string> want = {home, home + "/.config", home + "/.cache",
                                         home + "/.local/share"};
  const std::string show =
      "$env:HOME\n$env:XDG_CONFIG_HOME\n$env:XDG_CACHE_HOME\n$env:XDG_DATA_HOME\n";

  auto answers = RunScripts({{"home", root.path(), show}});
  ASSERT_TRUE(answers) << answers.error().message();
  EXPECT_EQ(answers->at("home").lines, want);

  const std::string launcher = root.path() + "/powershell.exe";
  ASSERT_TRUE(WriteFileAnew(launcher, LauncherScript(), 0755));
  const std::string command =
      "'" + launcher + "' -NoLogo -NoProfile -NonInteractive -Command '" +
      "$env:HOME; $env:XDG_CONFIG_HOME; $env:XDG_CACHE_HOME; $env:XDG_DATA_HOME'";
  FILE* out = ::popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string printed;
  char buffer[512];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) printed.append(buffer, n);
  EXPECT_EQ(::pclose(out), 0) << printed;
  EXPECT_EQ(OutputLines(printed), want);
}

}  // namespace
}  // namespace velmora::testing::pwsh
