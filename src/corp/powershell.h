#pragma once

// The one channel through which the corporate VPN reads and changes Windows:
// generated PowerShell scripts handed to powershell.exe on standard input
// through a fixed wrapper, each within its time limit. A script reports
// success only through its exit code; a failure always carries a text.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/error.h"

namespace velmora::corp {

// Time limits: queries and checks; the profile scripts; the VPN server bypass
// route scripts.
inline constexpr clock::Duration kQueryScriptLimit = std::chrono::seconds(15);
inline constexpr clock::Duration kProfileScriptLimit = std::chrono::seconds(30);
inline constexpr clock::Duration kBypassScriptLimit = std::chrono::seconds(8);

// The longest lower-level failure text shown, in characters, before "…".
inline constexpr size_t kMaxFailureTextChars = 700;

// What a script run gave: its whole output ("\r" removed, trimmed), kept on
// failure too, and the error.
struct ScriptRun {
  std::string output;
  Status status;
};

// The wrapper given to PowerShell as its encoded command: it reads the script
// from standard input, runs it, writes every object the script outputs as one
// line and exits 0; any failure becomes one line "VELMORA_ERROR|<message>" and
// exit code 1.
std::string_view stdinScriptWrapper();

// Runs `script` within `limit`. Errors: "PowerShell превысил <limit>: context
// deadline exceeded" once the limit has passed (whatever the exit code);
// otherwise for a failed run the text after the last error marker (the whole
// output without one), white space collapsed, cut to 700 characters and "…",
// or the process's own failure text when that leaves nothing.
ScriptRun runPowerShellScript(std::string_view script, clock::Duration limit);
// A query or check, within 15 seconds.
ScriptRun pwsh(std::string_view script);
// A profile script, within 30 seconds; a failure reads "не удалось применить
// корпоративные маршруты: <error>".
Status runGeneratedCorpScript(std::string_view script);

// `value` as a single-quoted PowerShell literal, every one of the five quote
// characters doubled: the only way a text value enters a script.
std::string psLiteral(std::string_view value);

// The "key|value" lines of a script's answer: "\r" removed, each line trimmed
// and split at its first "|", the value trimmed; lines without "|" left out.
std::vector<std::pair<std::string, std::string>> answerFields(std::string_view answer);

// `text` cut to its first 700 characters followed by "…" when it is longer.
std::string cutFailureText(std::string_view text);

}  // namespace velmora::corp
