/*
 * Turns starting at logon on and off by way of a scheduled task, and clears the older Run entry.
 * SetAutostart and MigrateAutostart take one mutex and then call the locked helpers. Enabling
 * resolves and checks the running executable, registers the task through an encoded PowerShell
 * script, confirms that the task file exists and only then deletes the Run entry. Disabling tries
 * both deletions and joins their errors. The helper mode parses the process arguments and goes
 * through SetAutostart, so it follows the same path.
 */
#include "winutil/autostart.h"

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/clock.h"
#include "common/text.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "winutil/powershell_quote.h"
#include "winutil/process.h"

namespace velmora::winutil {
namespace {

using namespace std::chrono_literals;

constexpr clock::Duration kRegisterLimit = 20s;
constexpr clock::Duration kDeleteLimit = 12s;
// Counted in bytes, from the end of the trimmed output, where a command usually states its error.
constexpr size_t kOutputTail = 800;

// Held by SetAutostart and MigrateAutostart for their whole run, so that turning
// on, turning off and the migration never interleave. Guards no variable.
std::mutex g_autostartMu;

bool hasLineBreakOrNul(std::string_view s) {
  // The length is given because the literal starts with NUL; without it the view would be empty
  // and nothing would ever be found.
  return s.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
}

bool isAbsolute(const std::string& path) {
  return std::filesystem::path(path).is_absolute();
}

// The extension of the last path element, from its last dot ("" without one).
std::string extensionOf(const std::string& path) {
  // Taking the last element first keeps a dot in a folder name from counting: "C:\a.b\tool" has no
  // extension.
  const std::string base = platform::BaseName(path);
  const size_t dot = base.rfind('.');
  return dot == std::string::npos ? std::string() : base.substr(dot);
}

// A path fit to be the task's action: no line break or NUL, absolute once
// trimmed and cleaned, ending in ".exe" in any letter case. The cleaned path.
Result<std::string> normalizeAutostartExecutable(std::string_view path) {
  // Checked before trimming, since trimming would silently drop a trailing line break and accept
  // the path.
  if (hasLineBreakOrNul(path)) return Fail("autostart executable contains invalid characters");
  std::string cleaned = platform::CleanPath(text::TrimSpace(path));
  if (!isAbsolute(cleaned)) {
    return Fail(fmt::format("autostart executable must be absolute: {}", text::Quote(cleaned)));
  }
  if (!text::EqualFold(extensionOf(cleaned), ".exe")) {
    return Fail(fmt::format("autostart action must be an executable: {}", text::Quote(cleaned)));
  }
  return cleaned;
}

// `path` with every symbolic link resolved; the file must exist.
Result<std::string> resolveLinks(const std::string& path) {
  std::error_code ec;
  // The error_code overload reports a missing file or an unreadable link as a value instead of
  // throwing.
  std::filesystem::path resolved = std::filesystem::canonical(path, ec);
  if (ec) return Fail(Error(fmt::format("{}: {}", path, ec.message()), ec));
  return resolved.string();
}

// The executable the task may run: the one at <ProgramFiles>\Velmora\Velmora.exe,
// reached by any spelling of the path that names it (other letter case,
// symbolic links). The resolved executable path.
Result<std::string> validateProtectedAutostartExecutable(std::string_view exe,
                                                         std::string_view programFiles) {
  // The cheap checks on the text come first; the file system is only asked about a path that is
  // already absolute and ends in ".exe".
  auto normalized = normalizeAutostartExecutable(exe);
  if (!normalized) return Fail(normalized.error());
  if (hasLineBreakOrNul(programFiles))
    return Fail("Program Files path contains invalid characters");
  const std::string base = platform::CleanPath(text::TrimSpace(programFiles));
  if (!isAbsolute(base)) {
    return Fail(fmt::format("Program Files path must be absolute: {}", text::Quote(base)));
  }
  auto resolvedBase = resolveLinks(base);
  if (!resolvedBase) return Fail("canonicalize Program Files", resolvedBase.error());
  auto resolvedExe = resolveLinks(*normalized);
  if (!resolvedExe) return Fail("canonicalize autostart executable", resolvedExe.error());
  // Built from the resolved Program Files folder, because the executable is resolved too. If the
  // folder itself is reached through a link, comparing against the unresolved name would refuse a
  // correct install.
  const std::string expected =
      platform::JoinPath({platform::CleanPath(*resolvedBase), "Velmora", "Velmora.exe"});
  // Checked again after resolving: a link named Velmora.exe may lead to a file with another
  // extension.
  auto canonical = normalizeAutostartExecutable(*resolvedExe);
  if (!canonical) return Fail("canonical autostart executable", canonical.error());
  if (!text::EqualFold(*canonical, expected)) {
    return Fail(fmt::format("refusing Highest autostart action outside protected install path {}",
                            text::Quote(expected)));
  }
  // The spelling found on disk is returned, not the expected one. For an install under
  // "VELMORA\velmora.EXE" that is the path the task gets.
  return *canonical;
}

// "<operation>: <error>", with the end of what the command printed when it
// printed anything.
Error commandError(std::string_view operation, const Error& err, std::string_view output) {
  std::string trimmed = text::TrimSpace(output);
  if (trimmed.empty()) return Error::Wrap(std::string(operation), err);
  // With 1000 bytes of output the first 200 are erased and the last 800 stay.
  if (trimmed.size() > kOutputTail) trimmed.erase(0, trimmed.size() - kOutputTail);
  return Error(fmt::format("{}: {}: {}", operation, err.message(), trimmed));
}

Result<std::string> windowsDirectory() {
  auto windows = platform::WindowsDirectory();
  if (!windows) return Fail("Windows directory", windows.error());
  return *windows;
}

// Looks at the scheduler's definition file, so no process has to be started to answer. A failed
// stat counts as no task, whatever the cause.
bool taskExistsIn(const std::string& windows) {
  auto info =
      platform::StatPath(platform::JoinPath({windows, "System32", "Tasks", kAutostartTaskName}));
  return info && !info->directory;
}

// Expects a path that validateProtectedAutostartExecutable has returned; it does no checking of
// its own. The Windows folder is looked up before PowerShell starts because the check afterwards
// depends on it.
Status registerAutostartTask(const std::string& exe) {
  auto windows = windowsDirectory();
  if (!windows) return Fail(windows.error());
  auto powershell = PowerShellPath();
  if (!powershell) return Fail("Windows directory", powershell.error());
  // The script travels encoded, so quotes and blanks in the executable path never meet
  // command-line quoting.
  Cmd cmd = CommandContext(Context::WithTimeout(kRegisterLimit), *powershell,
                           {"-NoLogo", "-NoProfile", "-NonInteractive", "-EncodedCommand",
                            EncodePowerShellCommand(detail::autostartRegistrationScript(exe))});
  RunOutput run = cmd.CombinedOutput();
  if (!run.status) {
    return Fail(commandError(fmt::format("register {}", kAutostartTaskName), run.status.error(),
                             run.output));
  }
  // An exit code of zero is not enough. enableLocked removes the Run entry after this returns
  // success, so a registration that never happened would leave the user with no autostart at all.
  if (!taskExistsIn(*windows)) {
    return Fail(fmt::format("Task Scheduler reported success, but {} was not registered",
                            kAutostartTaskName));
  }
  return Ok();
}

Status deleteAutostartTask() {
  auto windows = windowsDirectory();
  if (!windows) return Fail(windows.error());
  // With no task there is nothing to do, so turning off twice succeeds and schtasks is not
  // started.
  if (!taskExistsIn(*windows)) return Ok();
  auto schtasks = System32Program({"schtasks.exe"});
  if (!schtasks) return Fail("Windows directory", schtasks.error());
  // /F suppresses the confirmation question, which nobody could answer here.
  Cmd cmd = CommandContext(Context::WithTimeout(kDeleteLimit), *schtasks,
                           {"/Delete", "/TN", std::string(kAutostartTaskPath), "/F"});
  RunOutput run = cmd.CombinedOutput();
  // What counts is the outcome: a failure that still removed the task is none.
  if (!run.status && taskExistsIn(*windows)) {
    return Fail(
        commandError(fmt::format("delete {}", kAutostartTaskName), run.status.error(), run.output));
  }
  return Ok();
}

// Separates "the key or value is not there", a normal state for the Run entry, from real registry
// errors.
bool isNotFound(const Error& err) {
  return err.Is(std::errc::no_such_file_or_directory);
}

// The legacy Run entry's text; nullopt when the key or the value is missing.
Result<std::optional<std::string>> readLegacyRunEntry() {
  auto key = platform::OpenCurrentUserKey(kAutostartRunKey, platform::kKeyQueryValue);
  if (!key) {
    if (isNotFound(key.error())) return std::optional<std::string>();
    return Fail(key.error());
  }
  auto value = platform::QueryStringValue(*key, kAutostartRunValue);
  if (!value) {
    if (isNotFound(value.error())) return std::optional<std::string>();
    return Fail(value.error());
  }
  return std::optional<std::string>(std::move(*value));
}

// A missing key or value counts as success, so this can follow every registration whether or not
// an old entry exists.
Status deleteLegacyRunEntry() {
  auto key = platform::OpenCurrentUserKey(kAutostartRunKey, platform::kKeySetValue);
  if (!key) return isNotFound(key.error()) ? Ok() : Fail(key.error());
  auto deleted = platform::DeleteValue(*key, kAutostartRunValue);
  if (!deleted && !isNotFound(deleted.error())) return Fail(deleted.error());
  return Ok();
}

// The caller must hold g_autostartMu, which is not recursive, so nothing here may call
// SetAutostart. The Run entry goes last: a failure in any earlier step leaves the old autostart
// working.
Status enableLocked() {
  auto exe = platform::ExecutablePath();
  if (!exe) return Fail("autostart executable", exe.error());
  auto programFiles = platform::GetKnownFolder(platform::KnownFolder::ProgramFiles);
  if (!programFiles) return Fail("Program Files directory", programFiles.error());
  auto target = validateProtectedAutostartExecutable(*exe, *programFiles);
  if (!target) return Fail(target.error());
  if (auto registered = registerAutostartTask(*target); !registered) return registered;
  // The new task is kept when this fails; the message says so, and a later call can try the
  // cleanup again.
  if (auto cleaned = deleteLegacyRunEntry(); !cleaned) {
    return Fail("scheduled task created, but legacy Run cleanup failed", cleaned.error());
  }
  return Ok();
}

// The caller must hold g_autostartMu.
Status disableLocked() {
  // Both deletions run before either result is looked at, so a task that cannot be deleted does
  // not keep the Run entry alive.
  const Status task = deleteAutostartTask();
  const Status run = deleteLegacyRunEntry();
  if (task && run) return Ok();
  std::string joined;
  for (const Status* s : {&task, &run}) {
    if (*s) continue;
    if (!joined.empty()) joined += '\n';
    joined += s->error().message();
  }
  return Fail(std::move(joined));
}

enum class HelperCommand { Enable, Disable };

// What the helper arguments ask for: nullopt when no argument after the
// program name has the helper prefix.
Result<std::optional<HelperCommand>> parseAutostartHelperArgs(
    const std::vector<std::string>& args) {
  // The prefix is searched in every position, but the count must then be exactly two.
  // "--minimized" next to the enable command is therefore an error, not a normal start that
  // ignores the command. The comparison is exact, so "=ENABLE" is refused as well.
  bool wanted = false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i].starts_with(kAutostartHelperPrefix)) wanted = true;
  }
  if (!wanted) return std::optional<HelperCommand>();
  if (args.size() != 2) return Fail("invalid private autostart helper arguments");
  if (args[1] == kAutostartHelperEnable) return std::optional(HelperCommand::Enable);
  if (args[1] == kAutostartHelperDisable) return std::optional(HelperCommand::Disable);
  return Fail("invalid private autostart helper command");
}

void printHelperError(const Error& err) {
  const std::string line = "Velmora autostart helper: " + err.message() + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

namespace detail {

// The first line makes a failing cmdlet end the script, so a later line cannot hide the error.
// -Force replaces an earlier registration, which makes turning on repeatable. The zero time limit
// keeps the scheduler from stopping the program after its default running time, and the battery
// switches let it start and go on without mains power.
std::string autostartRegistrationScript(std::string_view exe) {
  const std::string lines[] = {
      "$ErrorActionPreference='Stop'",
      "$taskName=" + QuotePowerShellLiteral(kAutostartTaskName),
      "$exe=" + QuotePowerShellLiteral(exe),
      "$user=[Security.Principal.WindowsIdentity]::GetCurrent().Name",
      "$action=New-ScheduledTaskAction -Execute $exe",
      "$trigger=New-ScheduledTaskTrigger -AtLogOn -User $user",
      "$principal=New-ScheduledTaskPrincipal -UserId $user -LogonType Interactive -RunLevel "
      "Highest",
      "$settings=New-ScheduledTaskSettingsSet -AllowStartIfOnBatteries "
      "-DontStopIfGoingOnBatteries -MultipleInstances IgnoreNew -ExecutionTimeLimit "
      "([TimeSpan]::Zero)",
      "Register-ScheduledTask -TaskName $taskName -Action $action -Trigger $trigger -Principal "
      "$principal -Settings $settings -Description 'Velmora per-user autostart' -Force | "
      "Out-Null",
  };
  std::string script;
  for (const std::string& line : lines) {
    if (!script.empty()) script += ";\r\n";
    script += line;
  }
  return script;
}

}  // namespace detail

// Takes no lock, so a call during a change reports the task file as it is at that moment.
bool GetAutostart() {
  auto windows = platform::WindowsDirectory();
  return windows && taskExistsIn(*windows);
}

Status SetAutostart(bool on) {
  std::lock_guard lock(g_autostartMu);
  return on ? enableLocked() : disableLocked();
}

Status MigrateAutostart() {
  std::lock_guard lock(g_autostartMu);
  auto entry = readLegacyRunEntry();
  if (!entry) return Fail(entry.error());
  // Only the entry's presence matters. Its text is not used: the task gets the running executable,
  // not the path the old entry names.
  if (!entry->has_value()) return Ok();
  return enableLocked();
}

// Parsing has three outcomes: an error ends the helper with the bad-arguments code, an empty
// optional lets the program start normally, and a command is carried out.
AutostartHelperOutcome RunAutostartHelperFromArgs(const std::vector<std::string>& args) {
  auto command = parseAutostartHelperArgs(args);
  if (!command) {
    printHelperError(command.error());
    return {true, kAutostartHelperBadArgs};
  }
  if (!command->has_value()) return {false, 0};
  if (auto changed = SetAutostart(**command == HelperCommand::Enable); !changed) {
    printHelperError(changed.error());
    return {true, kAutostartHelperFailed};
  }
  return {true, kAutostartHelperOk};
}

}  // namespace velmora::winutil
