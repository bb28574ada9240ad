#include "platform/sim/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text.h"
#include "platform/command_line.h"

namespace velmora::platform {
namespace {

using Args = std::vector<std::string>;

TEST(SimCommandLine, SplitsLikeTheWindowsRuntime) {
  struct Case {
    std::string line;
    Args want;
  };
  // The documented examples of the C runtime's argument parsing, after a
  // quoted program name.
  const std::vector<Case> cases = {
      {R"("C:\p q\x.exe" "a b c" d e)", {R"(C:\p q\x.exe)", "a b c", "d", "e"}},
      {R"(x.exe "ab\"c" "\\" d)", {"x.exe", "ab\"c", "\\", "d"}},
      {R"(x.exe a\\\b d"e f"g h)", {"x.exe", R"(a\\\b)", "de fg", "h"}},
      {R"(x.exe a\\\"b c d)", {"x.exe", R"(a\"b)", "c", "d"}},
      {R"(x.exe a\\\\"b c" d e)", {"x.exe", R"(a\\b c)", "d", "e"}},
      {R"(x.exe a"b"" c d)", {"x.exe", "ab\" c d"}},
      {"x.exe \t  \"\"  ", {"x.exe", ""}},
      // The program name takes no escapes.
      {R"("C:\dir\"rest)", {R"(C:\dir\)", "rest"}},
  };
  for (const Case& c : cases) EXPECT_EQ(sim::SplitCommandLine(c.line), c.want) << c.line;
}

TEST(SimCommandLine, EveryArgumentComesBackUnchanged) {
  const Args args = {"",
                     "plain",
                     "two words",
                     "tab\there",
                     "line\nbreak",
                     R"(quote"inside)",
                     R"("leading and trailing")",
                     R"(trailing\)",
                     R"(trailing space\ )",
                     R"(\\server\share\)",
                     R"(back\\"quote)",
                     R"(Office" /PHONEBOOK:C:\evil.pbk ")",
                     "/disconnect",
                     "Офис’s VPN",
                     "\\\\\"\\\\"};
  const std::string program = "/sim/Windows/System32/rasdial.exe";
  const std::string line = ComposeCommandLine(program, args);
  Args want{program};
  want.insert(want.end(), args.begin(), args.end());
  EXPECT_EQ(sim::SplitCommandLine(line), want) << line;
  for (const std::string& arg : args) {
    Args one = sim::SplitCommandLine(ComposeCommandLine(program, {arg}));
    ASSERT_EQ(one.size(), 2u) << text::Quote(arg);
    EXPECT_EQ(one[1], arg) << QuoteCommandLineArgument(arg);
  }
  // Plain arguments stay as they are.
  EXPECT_EQ(QuoteCommandLineArgument("-NoProfile"), "-NoProfile");
  EXPECT_EQ(QuoteCommandLineArgument(R"(C:\dir\)"), R"(C:\dir\)");
}

}  // namespace
}  // namespace velmora::platform
