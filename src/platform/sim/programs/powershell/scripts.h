#pragma once

// The scripts the PowerShell stand-in answers.

#include <optional>
#include <string_view>

#include "script_kind.h"

namespace velmora::standin::powershell {

// The answer to `script` when it is of a kind the system really sends; nullopt
// for every other script.
std::optional<ScriptAnswer> AnswerScript(std::string_view script);

}  // namespace velmora::standin::powershell
