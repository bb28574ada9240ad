#include "xray/tun_cleanup.h"

#include <fmt/format.h>

#include "common/text.h"
#include "winutil/powershell_run.h"

namespace velmora::xray {
namespace {

// Values never enter this script: it is fixed text. route.exe is named by its
// full path under the Windows folder, never found through the search path, and
// runs with the stop preference lifted in its own scope, so that what it writes
// to its error stream cannot abort the script.
constexpr std::string_view kScript = R"PS($ErrorActionPreference = 'Stop'
function Get-VelmoraDefaultRoute {
  @(Get-NetRoute -PolicyStore ActiveStore -AddressFamily IPv4 -DestinationPrefix '0.0.0.0/0' -ErrorAction SilentlyContinue |
    Where-Object { [string]$_.InterfaceAlias -eq 'Velmora' })
}
$deadline = (Get-Date).AddSeconds(4)
do {
  $routes = Get-VelmoraDefaultRoute
  if ($routes.Count -eq 0) { break }
  foreach ($route in $routes) {
    $route | Remove-NetRoute -Confirm:$false -ErrorAction SilentlyContinue
  }
  Start-Sleep -Milliseconds 120
} while ((Get-Date) -lt $deadline)
$routes = Get-VelmoraDefaultRoute
if ($routes.Count -gt 0) {
  $routeExe = Join-Path ([Environment]::GetFolderPath('Windows')) 'System32\route.exe'
  $indexes = @($routes | ForEach-Object { [int]$_.InterfaceIndex } | Sort-Object -Unique)
  foreach ($index in $indexes) {
    & {
      $ErrorActionPreference = 'Continue'
      & $routeExe DELETE 0.0.0.0 MASK 0.0.0.0 0.0.0.0 IF $index *> $null
    }
  }
  Start-Sleep -Milliseconds 200
}
$routes = Get-VelmoraDefaultRoute
if ($routes.Count -gt 0) {
  throw 'маршрут 0.0.0.0/0 интерфейса Velmora остался в ActiveStore'
}
)PS";

// Runs standard input as a script block with every object it outputs
// discarded; any failure becomes one error marker line and exit code 1.
constexpr std::string_view kWrapper =
    "$ErrorActionPreference='Stop';"
    "$enc=[Text.UTF8Encoding]::new($false);"
    "[Console]::InputEncoding=$enc;[Console]::OutputEncoding=$enc;"
    "try{$source=[Console]::In.ReadToEnd();"
    "$block=[ScriptBlock]::Create($source);"
    "& $block|Out-Null;exit 0}"
    "catch{[Console]::Out.WriteLine('VELMORA_ERROR|'+[string]$_.Exception.Message);exit 1}";

}  // namespace

std::string_view tunCleanupScript() {
  return kScript;
}

std::string_view tunCleanupWrapper() {
  return kWrapper;
}

Status cleanupTunState() {
  return runTunCleanupPowerShell(kScript, kTunCleanupLimit);
}

std::string utf16LEBytes(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  auto unit = [&out](uint32_t u) {
    out += static_cast<char>(u & 0xff);
    out += static_cast<char>((u >> 8) & 0xff);
  };
  for (size_t i = 0; i < s.size();) {
    text::Rune r = text::DecodeRune(s, i);
    i += r.size;
    uint32_t cp = r.cp;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3ff));
    } else {
      unit(cp);
    }
  }
  return out;
}

Status runTunCleanupPowerShell(std::string_view script, clock::Duration limit) {
  winutil::PowerShellRun run = winutil::RunPowerShellStdin(kWrapper, script, limit);
  if (run.deadline) {
    return Fail(fmt::format("очистка TUN превысила {}", winutil::RoundedSecondsText(limit)),
                *run.deadline);
  }
  if (run.status) return Ok();
  return Fail(winutil::PowerShellFailureText(run));
}

}  // namespace velmora::xray
