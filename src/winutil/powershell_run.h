#pragma once

// Scripts run by powershell.exe from its standard input. The encoded command is
// a fixed wrapper that reads the script from standard input and runs it, so no
// value of the script ever passes a command-line parser; a wrapper reports any
// failure as one line beginning with the error marker, followed by the
// failure's message, and exit code 1.

#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/error.h"

namespace velmora::winutil {

// The line a failed script ends with, followed by the failure's message.
inline constexpr std::string_view kPowerShellErrorMarker = "VELMORA_ERROR|";

struct PowerShellRun {
  // Standard output and error together, every "\r" removed, white space
  // trimmed at both ends.
  std::string output;
  // How the process ended: a start failure, "exit status N", or the context's
  // error when the limit ended it.
  Status status;
  // Set ("context deadline exceeded") when the time limit had passed once the
  // run was over, whatever the exit code.
  std::optional<Error> deadline;
};

// Runs System32's powershell.exe hidden with -NoProfile -NonInteractive
// -ExecutionPolicy Bypass -EncodedCommand <wrapper>, `script` on its standard
// input, killed when `limit` has passed. A missing powershell.exe fails like a
// start that failed.
PowerShellRun RunPowerShellStdin(std::string_view wrapper, std::string_view script,
                                 clock::Duration limit);

// The message of a failed run: what follows the last error marker of the
// output (the whole output without one), white space collapsed to single
// blanks; the process's own failure text when that leaves nothing.
std::string PowerShellFailureText(const PowerShellRun& run);

// `d` rounded to the nearest whole second, in the short form of a limit: "8s",
// "15s", "1m30s".
std::string RoundedSecondsText(clock::Duration d);

}  // namespace velmora::winutil
