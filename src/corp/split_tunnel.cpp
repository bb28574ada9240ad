/*
 * Turns a corporate settings record into PowerShell scripts, runs them and reports the result as a
 * Status or an Outcome. The two operations that change the profile share one path: check the
 * record, go on with the checked copy, clear the legacy task, build the script, run it. The first
 * failing step ends the operation and its message is what the caller gets. Reading the split flag
 * and resolving names are separate queries that check their input before it reaches a script.
 */
#include "corp/split_tunnel.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/text.h"
#include "config/store.h"
#include "corp/discovery.h"
#include "corp/powershell.h"
#include "corp/scripts.h"
#include "corp/status.h"
#include "corp/validation.h"
#include "corp/watchdog_state.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "winutil/process.h"

namespace velmora::corp {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kNoRoutes =
    "не найдены корпоративные подсети: сначала подключите VPN в обычном режиме и обновите "
    "параметры либо добавьте подсеть вручную";
constexpr std::string_view kApplied =
    "корпоративные назначения сохранены; профиль изменяется только в отключённом состоянии";
constexpr std::string_view kFullTunnelFailed = "не удалось вернуть VPN-профиль в полный режим";
// The placeholder takes the profile name already in quotes.
constexpr std::string_view kSplitStillOn = "Windows не отключила split-tunneling у профиля {}";
constexpr std::string_view kTaskDeleteFailed = "не удалось удалить устаревшую задачу HarbexCorpApply";
constexpr std::string_view kTaskNotDeleted = "устаревшая задача HarbexCorpApply не удалена";
constexpr std::string_view kNoTaskNeeded =
    "Velmora уже запущен с нужными правами; служебная задача не требуется";

// The legacy script files of the data folder, only ever deleted.
constexpr std::string_view kLegacyFiles[] = {"corp-apply.ps1", "corp-apply.done"};

// Bounds how long an apply or a return to full tunnel can wait for schtasks.
constexpr auto kTaskDeleteLimit = 8s;

// The characters regexEscape escapes.
constexpr std::string_view kRegexSpecial = ".\\+*?[^]$(){}=!<>|:-#";

// The error code overload does not throw, and its result is dropped: a missing file is the normal
// case, and one that cannot be deleted does not stop the caller.
void removeDataFile(std::string_view name) {
  std::error_code ec;
  std::filesystem::remove(config::Path(name), ec);
}

// /F suppresses the confirmation question, which nobody could answer here. Success means only that
// schtasks exited cleanly, so the caller looks for the task again.
Status deleteLegacyTask() {
  auto schtasks = winutil::System32Program({"schtasks.exe"});
  if (!schtasks) return Fail(schtasks.error());
  winutil::Cmd cmd =
      winutil::CommandContext(winutil::Context::WithTimeout(kTaskDeleteLimit), *schtasks,
                              {"/Delete", "/TN", std::string(kLegacyTaskName), "/F"});
  return cmd.Run();
}

}  // namespace

// Works byte by byte. The special characters are all ASCII, so the bytes of a multi-byte UTF-8
// character are never split by a backslash. "corp-1.example" becomes "corp\-1\.example".
std::string regexEscape(std::string_view input) {
  std::string out;
  // Twice the input is the worst case, when each character needs a backslash.
  out.reserve(input.size() * 2);
  for (char c : input) {
    if (kRegexSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

namespace detail {

std::vector<std::string> hostsFileLines(const config::Corp& corp) {
  std::vector<std::string> lines;
  for (const config::HostEntry& host : corp.hosts) {
    const std::string address = validIP(host.ip);
    const std::string domain = validDomain(host.domain);
    // A line needs both halves, so an entry with one invalid half is skipped and the others keep
    // their order.
    if (address.empty() || domain.empty()) continue;
    lines.push_back(address + " " + domain + " " + std::string(kHostsMarker));
  }
  return lines;
}

// The address plays no part, so an entry whose address is invalid still yields a pattern. The
// leading \s keeps "myintranet.corp.example" from matching "intranet.corp.example", and the
// closing (\s|$) does the same for "intranet.corp.example.other".
std::vector<std::string> hostsFilePatterns(const config::Corp& corp) {
  std::vector<std::string> patterns;
  for (const config::HostEntry& host : corp.hosts) {
    const std::string domain = validDomain(host.domain);
    if (domain.empty()) continue;
    patterns.push_back("\\s" + regexEscape(domain) + "(\\s|$)");
  }
  return patterns;
}

}  // namespace detail

Result<std::string> buildCorpScript(const config::Corp& input) {
  auto corp = validateCorpElevatedInput(input);
  // The script gets its values from the checked copy, never from the input, so a refused record
  // produces no script text.
  if (!corp) return Fail(corp.error());
  // The marker is passed as a pattern, hence the escaping: "# harbex-vpn-client" becomes "\#
  // harbex\-vpn\-client". The host lines carry it unescaped.
  return splitProfileScript(corp->vpn_name, effectiveActivePrefixes(*corp),
                            regexEscape(kHostsMarker), detail::hostsFilePatterns(*corp),
                            detail::hostsFileLines(*corp));
}

Result<std::string> buildFullTunnelScript(const config::Corp& input) {
  auto corp = validateCorpElevatedInput(input);
  if (!corp) return Fail(corp.error());
  return fullTunnelScript(corp->vpn_name);
}

Outcome applyRoutesCore(const config::Corp& input) {
  auto corp = validateCorpElevatedInput(input);
  if (!corp) return Outcome{false, corp.error().message()};
  // Tested before the clean-up, so settings that route nothing are refused without touching files,
  // task or profile.
  if (!HasEffectiveRoutes(*corp)) return Outcome{false, std::string(kNoRoutes)};
  if (auto cleaned = CleanupLegacyTask(); !cleaned) return Outcome{false, cleaned.error().message()};
  auto script = buildCorpScript(*corp);
  if (!script) return Outcome{false, script.error().message()};
  if (auto ran = runGeneratedCorpScript(*script); !ran) return Outcome{false, ran.error().message()};
  // Reached only once the script has succeeded; a failed apply leaves the watchdog as it was.
  StopSplitWatchdog();
  return Outcome{true, std::string(kApplied)};
}

Outcome ApplyRoutesNoReconnect(const config::Corp& corp) {
  return applyRoutesCore(corp);
}

Status SetFullTunnelChecked(const config::Corp& input) {
  auto corp = validateCorpElevatedInput(input);
  if (!corp) return Fail(corp.error());
  // Unlike the apply, this stops the watchdog before the script runs, so it stays stopped even if
  // a later step fails.
  StopSplitWatchdog();
  if (auto cleaned = CleanupLegacyTask(); !cleaned) return cleaned;
  auto script = buildFullTunnelScript(*corp);
  if (!script) return Fail(script.error());
  if (auto ran = runGeneratedCorpScript(*script); !ran) {
    return Fail(std::string(kFullTunnelFailed), ran.error());
  }
  // A script that ends without an error does not prove that the flag changed, so the flag is read
  // back with a second script.
  if (IsSplitOn(corp->vpn_name)) {
    return Fail(fmt::format(fmt::runtime(kSplitStillOn), text::Quote(corp->vpn_name)));
  }
  return Ok();
}

bool IsSplitOn(std::string_view input) {
  const std::string name = text::TrimSpace(input);
  if (!validateVPNProfileName(name)) return false;
  ScriptRun run = pwsh(vpnSplitFlagScript(name, vpnConnScope(name)));
  if (!run.status) return false;
  // PowerShell prints a boolean as "True" with a line end, so the text is trimmed and lowered
  // before the search.
  return text::ToLower(text::TrimSpace(run.output)).find("true") != std::string::npos;
}

// Looks for the task's file instead of starting schtasks, so the check costs no process. A blank
// SystemRoot or a folder at that path counts as no task.
bool TaskExists() {
  const std::string systemRoot = text::TrimSpace(platform::EnvironmentValue("SystemRoot"));
  if (systemRoot.empty()) return false;
  auto info =
      platform::StatPath(platform::JoinPath({systemRoot, "System32", "Tasks", kLegacyTaskName}));
  return info && !info->directory;
}

Status CleanupLegacyTask() {
  // The files go first, whether or not the task exists.
  for (std::string_view file : kLegacyFiles) removeDataFile(file);
  if (!TaskExists()) return Ok();
  if (auto deleted = deleteLegacyTask(); !deleted) {
    return Fail(std::string(kTaskDeleteFailed), deleted.error());
  }
  // Catches a schtasks that exits with 0 although the task is still there.
  if (TaskExists()) return Fail(std::string(kTaskNotDeleted));
  return Ok();
}

Outcome SetupTask() {
  if (auto cleaned = CleanupLegacyTask(); !cleaned) return Outcome{false, cleaned.error().message()};
  return Outcome{true, std::string(kNoTaskNeeded)};
}

std::string ResolveHost(std::string_view input) {
  // A timeout and a name without an address both end up as an empty string here.
  return ResolveHostWithin(input, kQueryScriptLimit).value_or("");
}

std::optional<std::string> ResolveHostWithin(std::string_view input, clock::Duration limit) {
  const std::string domain = validDomain(input);
  if (domain.empty()) return "";
  const clock::Monotonic started = clock::Now();
  ScriptRun run = runPowerShellScript(resolveHostScript(domain), limit);
  if (!run.status) {
    // A failed run does not say why it failed, so the elapsed time decides. With a limit of 300
    // ms, a run cut off at 300 ms gives no value, while one that fails after 100 ms gives an empty
    // string.
    if (clock::Now() - started >= limit) return std::nullopt;
    return "";
  }
  return text::TrimSpace(run.output);
}

}  // namespace velmora::corp
