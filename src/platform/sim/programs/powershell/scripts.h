#pragma once

// The scripts the PowerShell stand-in answers.

#include <optional>
#include <string>
#include <string_view>

namespace velmora::standin::powershell {

// The error marker line of a failed script, as the system's stdin script
// wrapper writes it.
inline constexpr std::string_view kErrorMarker = "VELMORA_ERROR|";

struct ScriptAnswer {
  int exitCode = 0;
  std::string output;  // what goes to standard output
};

// The answer to `script` when it is of a kind the system really sends; nullopt
// for every other script.
std::optional<ScriptAnswer> AnswerScript(std::string_view script);

}  // namespace velmora::standin::powershell
