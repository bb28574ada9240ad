#include "scripts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <vector>

#include "platform/sim/programs/schtasks/task_state.h"

// The script kinds the stand-in knows, one row each. A script is recognised by
// a fixed line fragment that only scripts of its kind hold; the first row whose
// marker occurs answers. A new kind is a new row and its answer function.

namespace velmora::standin::powershell {
namespace {

// The TUN route clean-up removes the default routes left on the "Velmora"
// adapter. The simulation has no such routes, so there is nothing to remove and
// the script succeeds without output.
ScriptAnswer answerTunRouteCleanup(std::string_view /*script*/) {
  return ScriptAnswer{0, ""};
}

// The autostart task registration: nine lines joined by ";" and CR LF, of which
// only the task name and the executable vary, each a single-quoted literal. The
// literals are read as PowerShell reads them, so a badly quoted value ends its
// literal early and the script fails to parse, as it would on Windows. The task
// is recorded in the sim root (task_state.h) and replaces one of the same name.
namespace autostart {

namespace tasks = velmora::platform::sim::tasks;

constexpr std::string_view kSelfSuffix = "/Windows/System32/WindowsPowerShell/v1.0/powershell.exe";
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

// The length of a single-quote character (U+0027, U+2018 to U+201B) at `i`, or 0.
size_t quoteAt(std::string_view s, size_t i) {
  if (i < s.size() && s[i] == '\'') return 1;
  if (i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xE2 &&
      static_cast<unsigned char>(s[i + 1]) == 0x80) {
    const unsigned char c = static_cast<unsigned char>(s[i + 2]);
    if (c >= 0x98 && c <= 0x9B) return 3;
  }
  return 0;
}

// The value of the single-quoted literal that must make up all of `text`.
std::optional<std::string> literalValue(std::string_view text) {
  size_t i = quoteAt(text, 0);
  if (i == 0) return std::nullopt;
  std::string value;
  while (i < text.size()) {
    if (size_t q = quoteAt(text, i); q != 0) {
      if (size_t q2 = quoteAt(text, i + q); q2 != 0) {
        value += text.substr(i, q);
        i += q + q2;
        continue;
      }
      // The literal ends here; it must end the line too.
      return i + q == text.size() ? std::optional<std::string>(value) : std::nullopt;
    }
    value += text[i++];
  }
  return std::nullopt;  // never closed
}

std::optional<std::string> assignment(std::string_view line, std::string_view variable) {
  if (!line.starts_with(variable)) return std::nullopt;
  return literalValue(line.substr(variable.size()));
}

std::optional<std::string> simRoot() {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  std::string self = n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  return tasks::RootOf(self.c_str(), kSelfSuffix);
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
  auto root = simRoot();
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

struct ScriptKind {
  const char* name;
  const char* marker;
  ScriptAnswer (*answer)(std::string_view script);
};

constexpr ScriptKind kKinds[] = {
    {"TUN route clean-up", "маршрут 0.0.0.0/0 интерфейса Velmora остался в ActiveStore",
     answerTunRouteCleanup},
    {"autostart task registration", "-Description 'Velmora per-user autostart' -Force",
     autostart::answer},
};

}  // namespace

std::optional<ScriptAnswer> AnswerScript(std::string_view script) {
  for (const ScriptKind& kind : kKinds) {
    if (script.find(kind.marker) != std::string_view::npos) return kind.answer(script);
  }
  return std::nullopt;
}

}  // namespace velmora::standin::powershell
