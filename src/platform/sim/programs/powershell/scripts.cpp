#include "scripts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <span>
#include <vector>

#include "corp_scripts.h"
#include "platform/sim/programs/schtasks/task_state.h"
#include "ps_syntax.h"

// The script kinds the stand-in knows, one row each. A script is recognised by
// a fixed line fragment that only scripts of its kind hold; the first row whose
// marker occurs answers. A new kind is a new row and its answer function.

namespace velmora::standin::powershell {
namespace {

// The autostart task registration: nine lines joined by ";" and CR LF, of which
// only the task name and the executable vary, each a single-quoted literal. The
// literals are read as PowerShell reads them, so a badly quoted value ends its
// literal early and the script fails to parse, as it would on Windows. The task
// is recorded in the sim root (task_state.h) and replaces one of the same name.
namespace autostart {

namespace tasks = velmora::platform::sim::tasks;

constexpr std::string_view kLineSeparator = ";\r\n";
constexpr const char* kFixedLines[] = {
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

ScriptAnswer failure(std::string message) {
  return ScriptAnswer{1, message + "\n"};
}

std::optional<std::string> assignment(std::string_view line, std::string_view variable) {
  if (!line.starts_with(variable)) return std::nullopt;
  return LiteralValue(line.substr(variable.size()));
}

bool writeDefinition(const std::string& path, const tasks::Task& task) {
  const std::string temp = path + ".new-" + std::to_string(::getpid());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << "Execute: " << task.execute << "\nRunLevel: " << task.runLevel << '\n';
    if (!out.flush()) return false;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

ScriptAnswer answer(std::string_view script) {
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    size_t at = script.find(kLineSeparator, start);
    lines.push_back(
        script.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + kLineSeparator.size();
  }
  constexpr size_t kFixed = std::size(kFixedLines);
  if (lines.size() != 3 + kFixed || lines[0] != "$ErrorActionPreference='Stop'") {
    return failure("The autostart registration script is not of the known form.");
  }
  auto name = assignment(lines[1], "$taskName=");
  auto exe = assignment(lines[2], "$exe=");
  if (!name || !exe) {
    return failure(
        "ParserError: the string is missing the terminator or is followed by "
        "unexpected text.");
  }
  for (size_t i = 0; i < kFixed; ++i) {
    if (lines[3 + i] != kFixedLines[i]) {
      return failure("The autostart registration script is not of the known form.");
    }
  }
  if (!tasks::ValidName(*name))
    return failure("Register-ScheduledTask : The task name is invalid.");
  if (exe->empty()) {
    return failure("New-ScheduledTaskAction : Cannot validate argument on parameter 'Execute'.");
  }
  auto root = SimRoot();
  if (!root) return failure("This PowerShell cannot tell the simulated Windows root.");

  tasks::Lock lock(*root);
  if (!lock.locked()) return failure("The task state of " + *root + " cannot be locked.");
  auto all = tasks::Load(*root);
  if (!all) return failure("The task state " + tasks::StatePath(*root) + " cannot be read.");
  const tasks::Task task{*exe, "AtLogOn", "Interactive", "Highest", "Velmora per-user autostart"};
  (*all)[*name] = task;
  ::mkdir(tasks::TasksFolder(*root).c_str(), 0755);
  if (!tasks::Save(*root, *all) || !writeDefinition(tasks::DefinitionPath(*root, *name), task)) {
    return failure("Register-ScheduledTask : Access is denied.");
  }
  return ScriptAnswer{0, ""};
}

}  // namespace autostart

ScriptAnswer autostartRegistration(std::string_view, std::string_view script) {
  return autostart::answer(script);
}

constexpr ScriptKind kKinds[] = {
    {"autostart task registration", "-Description 'Velmora per-user autostart' -Force", false,
     autostartRegistration},
};

bool hasCodeLine(std::string_view script, std::string_view marker) {
  auto lines = CodeLines(script);
  if (!lines) return false;
  for (std::string_view line : *lines) {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line == marker) return true;
  }
  return false;
}

}  // namespace

std::optional<ScriptAnswer> AnswerScript(std::string_view script) {
  for (std::span<const ScriptKind> table : {std::span<const ScriptKind>(kKinds), CorpScriptKinds()}) {
    for (const ScriptKind& kind : table) {
      const bool match = kind.wholeLine ? hasCodeLine(script, kind.marker)
                                        : script.find(kind.marker) != std::string_view::npos;
      if (match) return kind.answer(kind.name, script);
    }
  }
  return std::nullopt;
}

}  // namespace velmora::standin::powershell
