/*
 * Runs a script in a hidden PowerShell under a time limit and turns the outcome into text.
 * RunPowerShellStdin puts the wrapper on the command line and the script on standard input; the
 * PowerShellRun it returns is what PowerShellFailureText draws its message from.
 * RoundedSecondsText stands apart and only formats a duration.
 */
#include "winutil/powershell_run.h"

#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "common/text.h"
#include "winutil/powershell_quote.h"
#include "winutil/process.h"

namespace velmora::winutil {

PowerShellRun RunPowerShellStdin(std::string_view wrapper, std::string_view script,
                                 clock::Duration limit) {
  PowerShellRun run;
  auto program = PowerShellPath();
  if (!program) {
    run.status = Fail(program.error());
    return run;
  }
  Context ctx = Context::WithTimeout(limit);
  Cmd cmd = CommandContext(ctx, *program,
                           {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                            "-EncodedCommand", EncodePowerShellCommand(wrapper)});
  cmd.stdinText = std::string(script);
  RunOutput out = cmd.CombinedOutput();
  std::string output;
  output.reserve(out.output.size());
  for (char c : out.output) {
    if (c != '\r') output += c;
  }
  run.output = text::TrimSpace(output);
  run.status = std::move(out.status);
  if (auto done = ctx.Err(); done && done->Is(std::errc::timed_out)) run.deadline = *done;
  return run;
}

std::string PowerShellFailureText(const PowerShellRun& run) {
  std::string_view message = run.output;
  if (size_t at = message.rfind(kPowerShellErrorMarker); at != std::string_view::npos) {
    message.remove_prefix(at + kPowerShellErrorMarker.size());
  }
  std::string text = text::CollapseSpace(message);
  // The error is read only from a failed status; a run that succeeded without output gives an
  // empty text.
  if (text.empty() && !run.status) text = run.status.error().message();
  return text;
}

std::string RoundedSecondsText(clock::Duration d) {
  // Rounding comes before the split into units, so 59.6 s becomes 60 and prints as "1m0s", not
  // "60s".
  auto seconds = std::chrono::round<std::chrono::seconds>(d).count();
  std::string sign;
  if (seconds < 0) {
    sign = "-";
    seconds = -seconds;
  }
  if (seconds < 60) return fmt::format("{}{}s", sign, seconds);
  if (seconds < 3600) return fmt::format("{}{}m{}s", sign, seconds / 60, seconds % 60);
  // 3725 seconds: 3725 / 60 is 62, and 62 % 60 leaves 2, which gives "1h2m5s".
  return fmt::format("{}{}h{}m{}s", sign, seconds / 3600, seconds / 60 % 60, seconds % 60);
}

}  // namespace velmora::winutil
