#pragma once

// What a script kind of the PowerShell stand-in is and answers.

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

// A kind of script the stand-in knows, recognised by its marker. With
// `wholeLine` the marker is a whole line of the script's code (a line that
// begins outside any literal, leading blanks aside), so no value inside a
// literal can pass for it; otherwise it may stand anywhere in the script.
struct ScriptKind {
  const char* name;
  const char* marker;
  bool wholeLine;
  ScriptAnswer (*answer)(std::string_view kind, std::string_view script);
};

// The sim root this stand-in was installed in (from its own place), else
// VELMORA_SIM_ROOT.
std::optional<std::string> SimRoot();

}  // namespace velmora::standin::powershell
