// The real-PowerShell checks themselves: what the parse check refuses and what
// it lets through.

#include "testing/linux/pwsh.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
}  // namespace velmora::testing::pwsh
