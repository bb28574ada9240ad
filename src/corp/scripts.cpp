#include "corp/scripts.h"

#include "corp/powershell.h"

namespace velmora::corp {
namespace {

// The profile from the user's phone book, else from the all-users one.
constexpr std::string_view kFindProfile =
    "$c=Get-VpnConnection -Name $n -ErrorAction SilentlyContinue\n"
    "if (-not $c) { $c=Get-VpnConnection -Name $n -AllUserConnection -ErrorAction "
    "SilentlyContinue }\n";

std::string nameLine(std::string_view name) {
  return "$n=" + psLiteral(name) + "\n";
}

// `order` is how the tunnel adapters are walked: by metric for the index, in
// listing order for the alias. `field` is what is printed.
std::string interfaceScript(std::string_view name, std::string_view order,
                            std::string_view field) {
  std::string s = nameLine(name);
  s += kFindProfile;
  s += "$profileUp=[bool]($c -and [string]$c.ConnectionStatus -eq 'Connected')\n";
  s += "$ifs=@(Get-NetIPInterface -AddressFamily IPv4 -ErrorAction SilentlyContinue | "
       "Where-Object { [string]$_.ConnectionState -eq 'Connected' -and [string]$_.InterfaceAlias "
       "-ne 'Velmora' -and [string]$_.InterfaceAlias -notmatch "
       "'Loopback|vEthernet|WSL|Docker|Hyper-V' })\n";
  s += "$adapters=@{}\n";
  s += "Get-NetAdapter -IncludeHidden -ErrorAction SilentlyContinue | ForEach-Object { "
       "$adapters[[int]$_.ifIndex]=$_ }\n";
  s += "$pick=@($ifs | Where-Object { [string]$_.InterfaceAlias -eq $n })[0]\n";
  s += "if (-not $pick -and $profileUp) {\n";
  s += "  $tunnels=@($ifs";
  s += order;
  s += " | Where-Object { $a=$adapters[[int]$_.InterfaceIndex]; $a -and "
       "[string]$a.InterfaceDescription -match 'WAN Miniport|PPP|SSTP|IKEv2|L2TP|PPTP|VPN' })\n";
  s += "  if ($tunnels.Count -eq 1) { $pick=$tunnels[0] }\n";
  s += "}\n";
  s += "if (-not $pick -and $profileUp) {\n";
  s += "  $onLink=@($ifs | Sort-Object InterfaceMetric | Where-Object { @(Get-NetRoute "
       "-AddressFamily IPv4 -DestinationPrefix '0.0.0.0/0' -InterfaceIndex $_.InterfaceIndex "
       "-ErrorAction SilentlyContinue | Where-Object { [string]$_.NextHop -eq '0.0.0.0' }).Count "
       "-gt 0 })\n";
  s += "  if ($onLink.Count -eq 1) { $pick=$onLink[0] }\n";
  s += "}\n";
  s += "if ($pick) { [string]$pick.";
  s += field;
  s += " }\n";
  return s;
}

std::string metricFilterLine(int64_t metric) {
  return "$routeMatches = @($routeMatches | Where-Object { [int]$_.RouteMetric -eq " +
         std::to_string(metric) + " })";
}

}  // namespace

std::string vpnStatusScript(std::string_view name) {
  std::string s = nameLine(name);
  s += kFindProfile;
  s += "if ($c -and [string]$c.ConnectionStatus -eq 'Connected') { 'connected'; return }\n";
  s += "$up=@(Get-NetIPInterface -AddressFamily IPv4 -ErrorAction SilentlyContinue | "
       "Where-Object { [string]$_.InterfaceAlias -eq $n -and [string]$_.ConnectionState -eq "
       "'Connected' })\n";
  s += "if ($up.Count -gt 0) { 'connected' } else { 'disconnected' }\n";
  return s;
}

std::string vpnInterfaceIndexScript(std::string_view name) {
  return interfaceScript(name, " | Sort-Object InterfaceMetric", "InterfaceIndex");
}

std::string vpnInterfaceAliasScript(std::string_view name) {
  return interfaceScript(name, "", "InterfaceAlias");
}

std::string vpnScopeScript(std::string_view name) {
  return nameLine(name) +
         "(Get-VpnConnection -Name $n -AllUserConnection -EA SilentlyContinue).Name\n";
}

std::string vpnServerAddressScript(std::string_view name, std::string_view scope) {
  // The scope is one fixed switch or nothing; no other text enters the script.
  constexpr std::string_view kAllUsers = "-AllUserConnection ";
  return nameLine(name) + "(Get-VpnConnection -Name $n " +
         std::string(scope == kAllUsers ? kAllUsers : "") + "-EA SilentlyContinue).ServerAddress\n";
}

std::string tunBypassUplinkScript() {
  return "$physical=@(Get-NetAdapter -Physical -ErrorAction SilentlyContinue | Where-Object { "
         "[string]$_.Status -eq 'Up' } | ForEach-Object { [int]$_.ifIndex })\n"
         "$best=@(Get-NetRoute -AddressFamily IPv4 -DestinationPrefix '0.0.0.0/0' -ErrorAction "
         "SilentlyContinue | Where-Object { $_.NextHop -and [string]$_.NextHop -ne '0.0.0.0' -and "
         "$physical -contains [int]$_.InterfaceIndex } | Sort-Object @{Expression={[int]"
         "$_.RouteMetric + [int]$_.InterfaceMetric}}, @{Expression={[int]$_.InterfaceIndex}})\n"
         "if ($best.Count -gt 0) { [string]$best[0].NextHop + '|' + [string]$best[0].InterfaceIndex "
         "}\n";
}

std::string tunBypassLookupLine(const RouteScriptValues& route) {
  return "$routeMatches = @(Get-NetRoute -PolicyStore ActiveStore -DestinationPrefix " +
         psLiteral(route.prefix) + " -InterfaceIndex " + std::to_string(route.interfaceIndex) +
         " -ErrorAction SilentlyContinue | Where-Object { [string]$_.NextHop -eq " +
         psLiteral(route.nextHop) + " })";
}

std::string tunBypassRouteLookupScript(const RouteScriptValues& route) {
  return tunBypassLookupLine(route) + "\n" + metricFilterLine(route.metric);
}

std::string tunBypassPresenceScript(const RouteScriptValues& route, bool withMetric) {
  std::string s = withMetric ? tunBypassRouteLookupScript(route) : tunBypassLookupLine(route);
  s += "\nif ($routeMatches.Count -gt 0) { 'present' } else { 'absent' }\n";
  return s;
}

std::string tunBypassAddScript(const RouteScriptValues& route) {
  const std::string lookup = tunBypassLookupLine(route);
  const std::string filter = metricFilterLine(route.metric);
  const std::string index = std::to_string(route.interfaceIndex);
  const std::string metric = std::to_string(route.metric);
  std::string s = lookup + "\n";
  s += "if ($routeMatches.Count -gt 0) { 'existing'; return }\n";
  s += "try {\n";
  s += "  New-NetRoute -PolicyStore ActiveStore -DestinationPrefix " + psLiteral(route.prefix) +
       " -InterfaceIndex " + index + " -NextHop " + psLiteral(route.nextHop) + " -RouteMetric " +
       metric + " -ErrorAction Stop | Out-Null\n";
  s += "} catch {\n";
  s += "  $newRouteError=[string]$_.Exception.Message\n";
  s += "  " + lookup + "\n";
  s += "  if ($routeMatches.Count -gt 0) { 'existing'; return }\n";
  s += "  $routeExe=Join-Path $env:SystemRoot 'System32\\route.exe'\n";
  s += "  if (-not (Test-Path -LiteralPath $routeExe -PathType Leaf)) { throw ('New-NetRoute: ' + "
       "$newRouteError + '; route.exe not found') }\n";
  // route.exe writes its complaints to the error stream, which must not end
  // the script under the stop preference: its exit code and the lookup decide.
  s += "  & { $ErrorActionPreference='Continue'; & $routeExe ADD " + psLiteral(route.address) +
       " MASK 255.255.255.255 " + psLiteral(route.nextHop) + " METRIC " + metric + " IF " + index +
       " *> $null }\n";
  s += "  $routeExit=$LASTEXITCODE\n";
  s += "  " + lookup + "\n";
  s += "  if ($routeMatches.Count -gt 0) {\n";
  s += "    " + filter + "\n";
  s += "    if ($routeMatches.Count -gt 0) { 'created' } else { 'existing' }\n";
  s += "    return\n";
  s += "  }\n";
  s += "  throw ('New-NetRoute: ' + $newRouteError + '; route.exe exit=' + $routeExit)\n";
  s += "}\n";
  s += lookup + "\n";
  s += filter + "\n";
  s += "if ($routeMatches.Count -ne 1) { throw 'route verification failed' }\n";
  s += "'created'\n";
  return s;
}

std::string tunBypassVerifyScript(const std::vector<RouteScriptValues>& routes) {
  std::string s;
  for (const RouteScriptValues& route : routes) {
    s += tunBypassLookupLine(route) + "\n";
    s += "if ($routeMatches.Count -eq 0) { throw 'route verification failed' }\n";
  }
  s += "'ok'\n";
  return s;
}

std::string tunBypassRemoveScript(const std::vector<RouteScriptValues>& routes) {
  std::string s;
  for (const RouteScriptValues& route : routes) {
    const std::string lookup = tunBypassRouteLookupScript(route) + "\n";
    s += lookup;
    s += "$routeMatches | ForEach-Object { $_ | Remove-NetRoute -Confirm:$false -ErrorAction Stop "
         "}\n";
    s += lookup;
    s += "if ($routeMatches.Count -gt 0) { throw 'route removal failed' }\n";
  }
  s += "'ok'\n";
  return s;
}

}  // namespace velmora::corp
