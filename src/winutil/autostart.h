#pragma once

// Starting the system at logon. A scheduled task, VelmoraAutostart in the root
// folder of the Task Scheduler, runs the installed executable with the highest
// run level; since it runs elevated, it is only ever registered for the
// executable at the protected install path <ProgramFiles>\Velmora\Velmora.exe.
// Autostart is on exactly while that task exists. An older autostart entry (the
// "Velmora" value of the current user's Run key) is moved to the task.
//
// The same change is offered as a helper mode of the executable, which runs
// without a window and reports by its exit code.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace velmora::winutil {

// The task's name and its path in the scheduler.
inline constexpr std::string_view kAutostartTaskName = "VelmoraAutostart";
inline constexpr std::string_view kAutostartTaskPath = "\\VelmoraAutostart";
// The legacy Run entry.
inline constexpr std::string_view kAutostartRunKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kAutostartRunValue = "Velmora";
// The helper mode's arguments.
inline constexpr std::string_view kAutostartHelperPrefix = "--velmora-private-autostart";
inline constexpr std::string_view kAutostartHelperEnable = "--velmora-private-autostart-v1=enable";
inline constexpr std::string_view kAutostartHelperDisable =
    "--velmora-private-autostart-v1=disable";

// True while the task exists: its definition file
// <Windows>\System32\Tasks\VelmoraAutostart is there and is not a folder. Without a Windows folder the
// task counts as absent.
bool GetAutostart();

// On: registers the task for the running executable, which must be the one at
// the protected install path (anything else is refused and nothing changes),
// then removes the legacy Run entry. Off: deletes the task and the Run entry,
// always trying both; their failures are joined one per line. Serialised with
// MigrateAutostart.
[[nodiscard]] Status SetAutostart(bool on);

// Moves a legacy Run entry to the task: with the entry present, does what
// SetAutostart(true) does, so the entry goes only once the task is registered;
// without it, nothing. Serialised with SetAutostart.
[[nodiscard]] Status MigrateAutostart();

struct AutostartHelperOutcome {
  bool handled = false;  // the arguments asked for the helper mode
  int exitCode = 0;      // when handled: the code the process ends with at once
};

// Exit codes of the helper mode.
inline constexpr int kAutostartHelperOk = 0;
inline constexpr int kAutostartHelperFailed = 1;
inline constexpr int kAutostartHelperBadArgs = 2;

// The helper mode, given the process's arguments (the program name first). Not
// handled when no argument after the program name starts with the helper
// prefix. Otherwise exactly one argument, the enable or the disable command,
// is accepted and the change is made: 0 when it succeeded, 1 when it failed,
// 2 for other arguments. A failure prints one line "Velmora autostart helper:
// <error>" to standard error.
AutostartHelperOutcome RunAutostartHelperFromArgs(const std::vector<std::string>& args);

namespace detail {

// The registration script for `exe`: nine lines joined by ";" and CR LF, the
// executable path its only outside value, as a single-quoted literal.
std::string autostartRegistrationScript(std::string_view exe);

}  // namespace detail

}  // namespace velmora::winutil
