#pragma once

// The tier of tests that holds the system's generated PowerShell to a real
// PowerShell: PowerShell 7, which scripts/setup.sh installs as a .NET tool into
// the project's .tools/pwsh. Windows runs the scripts in Windows PowerShell
// 5.1; PowerShell 7 is the closest real reader here, and the checks refuse
// what 5.1 lacks or reads otherwise.
//
// Each helper starts PowerShell once for many scripts (the checker and the
// runner in src/testing/pwsh/), so that the tier stays fast. Where PowerShell is
// not installed, the tests skip themselves by name (VELMORA_REQUIRE_PWSH);
// nothing is faked.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace velmora::testing::pwsh {

// The real PowerShell's program, or empty when it is not installed.
std::string Program();
// The folder of the checker, the runner and the stand-in module.
std::string SupportDir();
// The HOME that PowerShell runs with in this test process, its XDG folders
// inside it: a folder of its own in TMPDIR, made on first use and removed at
// exit. PowerShell keeps caches there (.cache/powershell, .local/share/powershell),
// which must reach neither the user's HOME nor a HOME another test shares.
std::string Home();

inline constexpr std::string_view kMissing =
    "no PowerShell 7 in .tools/pwsh (scripts/setup.sh installs it where the .NET SDK is)";

// Skips the calling test by name when PowerShell is missing.
#define VELMORA_REQUIRE_PWSH()                                          \
  do {                                                                  \
    if (::velmora::testing::pwsh::Program().empty()) {                  \
      GTEST_SKIP() << ::velmora::testing::pwsh::kMissing;               \
    }                                                                   \
  } while (false)

// ---- the parse check --------------------------------------------------------

// One script for PowerShell's parser.
struct ParseCase {
  std::string name;
  // The script as the system writes it (UTF-8, handed over on standard input),
  // or with `encodedCommand` the -EncodedCommand argument it is passed as.
  std::string script;
  // The same builder with Placeholder(i) in place of values[i]; empty when the
  // script takes no outside value. The values are encoded as the script is.
  std::string reference;
  std::vector<std::string> values;
  // Numbers that must stand as number constants of their own.
  std::vector<int64_t> numbers;
  bool encodedCommand = false;
};

// The placeholder of value `i`: a plain word that no script holds otherwise.
std::string Placeholder(size_t i);

// Parses every case in one PowerShell: no parse error, nothing Windows
// PowerShell 5.1 lacks or reads otherwise, and with a reference, each value
// exactly one single-quoted string constant equal to it with nothing else
// changed. The problems of each case, in order; none is a pass.
Result<std::vector<std::vector<std::string>>> CheckScripts(const std::vector<ParseCase>& cases);
// CheckScripts, each failing case one test failure naming it and its problems.
void ExpectScriptsParse(const std::vector<ParseCase>& cases);

// Outside values that try every way out of a single-quoted literal, and a few
// ordinary ones: each of the five quote characters alone, doubled and at both
// ends; backtick, $(...), ${...}, @(...), typographic double quotes, #, <#,
// here-string marks, CR, LF, U+0085, U+2028, NUL, invalid UTF-8, and values of
// 100,000 characters.
struct Hostile {
  std::string label;
  std::string value;
};
const std::vector<Hostile>& HostileValues();

// A shell script to stand at a simulated Windows' powershell.exe that is the
// real PowerShell, given the system's arguments unchanged, with Home() as its
// HOME. Put it there with testing::WriteFileAnew (testing/linux/file_anew.h):
// the stand-in it replaces may be a link to the build's program.
std::string LauncherScript();

// ---- running scripts with the stand-in cmdlets ------------------------------

enum class Mode {
  kLines,    // through the corporate VPN's stdin wrapper: one line per object
  kDiscard,  // through the TUN clean-up's wrapper: the output discarded
  kEncoded,  // as an -EncodedCommand argument (the autostart task)
};

struct RunCase {
  std::string name;
  std::string root;    // the sim root the script acts on
  std::string script;  // for kEncoded the -EncodedCommand argument
  Mode mode = Mode::kLines;
};

// What a script answered: its exit code and its output lines, as the system's
// runner reads them ("\r" removed, trimmed, split at line feeds).
struct Answer {
  int exit = 0;
  std::vector<std::string> lines;
  bool operator==(const Answer&) const = default;
};

// Runs every case, in order, in one PowerShell with the stand-in module
// (src/testing/pwsh/VelmoraSim) on its own sim root.
Result<std::map<std::string, Answer>> RunScripts(const std::vector<RunCase>& cases);

// `output` as the system's runner reads it, split into lines ("" gives none).
std::vector<std::string> OutputLines(std::string_view output);

}  // namespace velmora::testing::pwsh
