/*
 * Runs generated scripts through powershell.exe and turns each result into an output and a Status.
 * Callers quote values with psLiteral while building a script, run it through one of the functions
 * that set a time limit, and split what it printed with answerFields.
 */
#include "corp/powershell.h"

#include <fmt/format.h>

#include "common/text.h"
#include "winutil/powershell_quote.h"
#include "winutil/powershell_run.h"

namespace velmora::corp {
namespace {

constexpr std::string_view kTimeoutText = "PowerShell превысил {}";
constexpr std::string_view kApplyRoutesFailed = "не удалось применить корпоративные маршруты";

// The encodings are set before standard input is read, so non-ASCII text in the script survives.
// 'Stop' turns errors that would otherwise only be printed into exceptions, which then reach the
// catch block and exit code 1.
constexpr std::string_view kWrapper =
    "$ErrorActionPreference='Stop'; "
    "[Console]::InputEncoding=[Text.UTF8Encoding]::new($false); "
    "[Console]::OutputEncoding=[Text.UTF8Encoding]::new($false); "
    "try { $source=[Console]::In.ReadToEnd(); $block=[ScriptBlock]::Create($source); "
    "& $block | ForEach-Object { [Console]::Out.WriteLine([string]$_) }; exit 0 } "
    "catch { [Console]::Out.WriteLine('VELMORA_ERROR|' + [string]$_.Exception.Message); exit 1 }";

}  // namespace

std::string_view stdinScriptWrapper() {
  return kWrapper;
}

ScriptRun runPowerShellScript(std::string_view script, clock::Duration limit) {
  winutil::PowerShellRun run = winutil::RunPowerShellStdin(kWrapper, script, limit);
  Status status = Ok();
  if (run.deadline) {
    // The limit decides before the exit code: a killed process also fails.
    status = Fail(fmt::format(fmt::runtime(kTimeoutText), winutil::RoundedSecondsText(limit)),
                  *run.deadline);
  } else if (!run.status) {
    status = Fail(cutFailureText(winutil::PowerShellFailureText(run)));
  }
  return ScriptRun{std::move(run.output), std::move(status)};
}

ScriptRun pwsh(std::string_view script) {
  return runPowerShellScript(script, kQueryScriptLimit);
}

Status runGeneratedCorpScript(std::string_view script) {
  ScriptRun run = runPowerShellScript(script, kProfileScriptLimit);
  if (!run.status) return Fail(std::string(kApplyRoutesFailed), run.status.error());
  return Ok();
}

std::string psLiteral(std::string_view value) {
  return winutil::QuotePowerShellLiteral(value);
}

// Only the first "|" separates, and the key keeps any space before it: " ip | a|b " gives the key
// "ip " and the value "a|b". Repeated keys are all kept, in order.
std::vector<std::pair<std::string, std::string>> answerFields(std::string_view answer) {
  std::string clean;
  for (char c : answer) {
    if (c != '\r') clean += c;
  }
  std::vector<std::pair<std::string, std::string>> fields;
  for (const std::string& raw : text::Split(clean, "\n")) {
    const std::string line = text::TrimSpace(raw);
    const size_t bar = line.find('|');
    if (bar == std::string::npos) continue;
    fields.emplace_back(line.substr(0, bar),
                        text::TrimSpace(std::string_view(line).substr(bar + 1)));
  }
  return fields;
}

// Counts characters, not bytes, and advances by whole decoded characters so that a multi-byte one
// is not split. A cut text is 701 characters long with its "…".
std::string cutFailureText(std::string_view text) {
  if (text::RuneCount(text) <= kMaxFailureTextChars) return std::string(text);
  size_t end = 0;
  for (size_t n = 0; n < kMaxFailureTextChars; ++n) end += text::DecodeRune(text, end).size;
  return std::string(text.substr(0, end)) + "…";
}

}  // namespace velmora::corp
