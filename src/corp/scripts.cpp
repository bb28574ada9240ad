#include "corp/scripts.h"

#include <initializer_list>

#include "corp/powershell.h"

namespace velmora::corp {
namespace {

// The profile from the user's phone book, else from the all-users one.
constexpr std::string_view kFindProfile =
    "$c=Get-VpnConnection -Name $n -ErrorAction SilentlyContinue\n"
    "if (-not $c) { $c=Get-VpnConnection -Name $n -AllUserConnection -ErrorAction "
    "SilentlyContinue }\n";

// The IPv4 interfaces that are up and may be a VPN's: not the TUN adapter, not
// loopback or virtual switches; and the adapters by interface index.
constexpr std::string_view kCandidateInterfaces =
    "$ifs=@(Get-NetIPInterface -AddressFamily IPv4 -ErrorAction SilentlyContinue | "
    "Where-Object { [string]$_.ConnectionState -eq 'Connected' -and [string]$_.InterfaceAlias "
    "-ne 'Velmora' -and [string]$_.InterfaceAlias -notmatch "
    "'Loopback|vEthernet|WSL|Docker|Hyper-V' })\n"
    "$adapters=@{}\n"
    "Get-NetAdapter -IncludeHidden -ErrorAction SilentlyContinue | ForEach-Object { "
    "$adapters[[int]$_.ifIndex]=$_ }\n";

// Leaves in $pick the first candidate, by metric, that is no hardware adapter
// and has an active route for every prefix of the list variable `list`.
std::string routeHolderLines(std::string_view list) {
  std::string s = "if (-not $pick -and ";
  s += list;
  s += ".Count -gt 0) {\n";
  s += "  foreach ($candidate in @($ifs | Sort-Object InterfaceMetric)) {\n";
  s += "    $adapter=$adapters[[int]$candidate.InterfaceIndex]\n";
  s += "    if ($adapter -and $adapter.HardwareInterface) { continue }\n";
  s += "    $holds=$true\n";
  s += "    foreach ($prefix in ";
  s += list;
  s += ") { if (@(Get-NetRoute -PolicyStore ActiveStore -AddressFamily IPv4 -InterfaceIndex "
       "$candidate.InterfaceIndex -DestinationPrefix $prefix -ErrorAction SilentlyContinue).Count "
       "-eq 0) { $holds=$false; break } }\n";
  s += "    if ($holds) { $pick=$candidate; break }\n";
  s += "  }\n";
  s += "}\n";
  return s;
}

// Leaves in $pick the one tunnel adapter among the candidates, only while the
// profile counts as connected: another VPN's tunnel never stands in for it.
constexpr std::string_view kSingleTunnel =
    "if (-not $pick -and $verified -eq 1) {\n"
    "  $tunnels=@($ifs | Sort-Object InterfaceMetric | Where-Object { "
    "$adapter=$adapters[[int]$_.InterfaceIndex]; $adapter -and -not $adapter.HardwareInterface "
    "-and [string]$adapter.InterfaceDescription -match "
    "'WAN Miniport|PPP|SSTP|IKEv2|L2TP|PPTP|VPN' })\n"
    "  if ($tunnels.Count -eq 1) { $pick=$tunnels[0] }\n"
    "}\n";

// The scope table: the all-users profile when there is one, else the user's.
constexpr std::string_view kScopeTable =
    "$sc=@{}\r\n"
    "if (Get-VpnConnection -Name $n -AllUserConnection -ErrorAction SilentlyContinue) { "
    "$sc['AllUserConnection']=$true }\r\n";

std::string nameLine(std::string_view name) {
  return "$n=" + psLiteral(name) + "\n";
}

// A PowerShell array of literals; "@()" when empty, so that an empty list never
// leaves an assignment without its value.
std::string literalArray(const std::vector<std::string>& values) {
  std::string s = "@(";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) s += ",";
    s += psLiteral(values[i]);
  }
  return s + ")";
}

std::string decimal(int64_t value) {
  return std::to_string(value);
}

// "(Get-VpnConnection -Name $n <scope>-EA SilentlyContinue).<property>": the
// scope is one fixed switch or nothing; no other text enters the script.
std::string profilePropertyScript(std::string_view name, std::string_view scope,
                                  std::string_view property) {
  constexpr std::string_view kAllUsers = "-AllUserConnection ";
  return nameLine(name) + "(Get-VpnConnection -Name $n " +
         std::string(scope == kAllUsers ? kAllUsers : "") + "-EA SilentlyContinue)." +
         std::string(property) + "\n";
}

// Lines joined with CR LF, the form of the profile scripts.
std::string crlf(std::initializer_list<std::string_view> lines) {
  std::string s;
  for (std::string_view line : lines) {
    s += line;
    s += "\r\n";
  }
  return s;
}

// `order` is how the tunnel adapters are walked: by metric for the index, in
// listing order for the alias. `field` is what is printed.
std::string interfaceScript(std::string_view name, std::string_view order,
                            std::string_view field) {
  std::string s = nameLine(name);
  s += kFindProfile;
  s += "$profileUp=[bool]($c -and [string]$c.ConnectionStatus -eq 'Connected')\n";
  s += kCandidateInterfaces;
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
  return profilePropertyScript(name, scope, "ServerAddress");
}

std::string vpnSplitFlagScript(std::string_view name, std::string_view scope) {
  return profilePropertyScript(name, scope, "SplitTunneling");
}

std::string splitProfileScript(std::string_view name, const std::vector<std::string>& prefixes,
                               std::string_view markerPattern,
                               const std::vector<std::string>& hostPatterns,
                               const std::vector<std::string>& hostLines) {
  std::string s = crlf({"$ErrorActionPreference='Stop'"});
  s += "$n=" + psLiteral(name) + "\r\n";
  s += kScopeTable;
  s += crlf({
      "$canGetRoute=[bool](Get-Command Get-VpnConnectionRoute -ErrorAction SilentlyContinue)",
      "$canAddRoute=[bool](Get-Command Add-VpnConnectionRoute -ErrorAction SilentlyContinue)",
      "$existing=New-Object 'System.Collections.Generic.List[string]'",
      "if ($canGetRoute) {",
      "  Get-VpnConnectionRoute -ConnectionName $n @sc | ForEach-Object { if "
      "($_.DestinationPrefix) { $existing.Add([string]$_.DestinationPrefix) } }",
      "} else {",
      "  $conn=Get-VpnConnection -Name $n @sc -ErrorAction SilentlyContinue",
      "  if ($conn -and $conn.PSObject.Properties['Routes']) {",
      "    foreach ($route in @($conn.Routes)) { $p=[string]$route.DestinationPrefix; if (-not $p) "
      "{ $p=[string]$route }; if ($p) { $existing.Add($p) } }",
      "  }",
      "}",
  });
  s += "$prefixes=" + literalArray(prefixes) + "\r\n";
  s += crlf({
      "if ($canAddRoute) {",
      "  foreach ($prefix in $prefixes) {",
      "    if (-not $existing.Contains($prefix)) {",
      "      Add-VpnConnectionRoute -ConnectionName $n @sc -DestinationPrefix $prefix",
      "      $existing.Add($prefix)",
      "    }",
      "  }",
      "  $conn=Get-VpnConnection -Name $n @sc -ErrorAction SilentlyContinue",
      // A connected profile keeps its mode until it is disconnected.
      "  if ($conn -and [string]$conn.ConnectionStatus -ne 'Connected') { Set-VpnConnection -Name "
      "$n @sc -SplitTunneling $true }",
      "}",
      "$hp=Join-Path ([Environment]::SystemDirectory) 'drivers\\etc\\hosts'",
      "$bak=Join-Path ([Environment]::GetFolderPath('CommonApplicationData')) "
      "'Velmora\\hosts.backup'",
      // The copies the rewrite keeps beside the file while it replaces it (see
      // the end). When no hosts file stands, a copy left by a rewrite that
      // could move neither back is put in its place: the old one, else the
      // new one; each is tried in turn.
      "$tmp=$hp + '.velmora-new'",
      "$old=$hp + '.velmora-old'",
      "function Restore-Hosts {",
      "  foreach ($left in @($old,$tmp)) { if (-not [IO.File]::Exists($hp) -and "
      "[IO.File]::Exists($left)) { try { [IO.File]::Move($left,$hp) } catch { } } }",
      "}",
      "Restore-Hosts",
      "if (-not (Test-Path $bak)) { Copy-Item $hp $bak -Force }",
  });
  s += "$markerPattern=" + psLiteral(markerPattern) + "\r\n";
  s += "$hostPatterns=" + literalArray(hostPatterns) + "\r\n";
  s += "$hostLines=" + literalArray(hostLines) + "\r\n";
  // The file is taken as bytes: its own encoding (by its byte-order mark, else
  // UTF-8 when it reads as such, else the ANSI code page) only decodes a line to
  // match it, and a kept line is written back as the bytes it was. The ANSI
  // code page is GetEncoding(0), which Windows PowerShell 5.1 and PowerShell 7
  // both answer with the system's code page; Encoding.Default is UTF-8 in 7.
  s += crlf({
      "$raw=[IO.File]::ReadAllBytes($hp)",
      "$bom=0",
      "$unit=1",
      "$bigEndian=$false",
      "if ($raw.Length -ge 3 -and $raw[0] -eq 0xEF -and $raw[1] -eq 0xBB -and $raw[2] -eq 0xBF) { "
      "$bom=3; $enc=New-Object Text.UTF8Encoding($false) } elseif ($raw.Length -ge 2 -and $raw[0] "
      "-eq 0xFF -and $raw[1] -eq 0xFE) { $bom=2; $unit=2; $enc=New-Object "
      "Text.UnicodeEncoding($false,$false) } elseif ($raw.Length -ge 2 -and $raw[0] -eq 0xFE -and "
      "$raw[1] -eq 0xFF) { $bom=2; $unit=2; $bigEndian=$true; $enc=New-Object "
      "Text.UnicodeEncoding($true,$false) } else { try { [void](New-Object "
      "Text.UTF8Encoding($false,$true)).GetString($raw); $enc=New-Object Text.UTF8Encoding($false) "
      "} catch { $enc=[Text.Encoding]::GetEncoding(0) } }",
      // The start of the next code unit `value` (a line feed or a carriage
      // return) at or after `from`, or -1.
      "function Find-Unit([byte]$value,[int]$from) {",
      "  $i=$from",
      "  while ($true) {",
      "    $i=[Array]::IndexOf($raw,$value,$i)",
      "    if ($i -lt 0) { return -1 }",
      "    if ($unit -eq 1) { return $i }",
      "    $even=((($i - $bom) % 2) -eq 0)",
      "    if ($bigEndian) { if (-not $even -and $raw[$i - 1] -eq 0) { return $i - 1 } } elseif "
      "($even -and $i + 1 -lt $raw.Length -and $raw[$i + 1] -eq 0) { return $i }",
      "    $i++",
      "  }",
      "}",
      "$out=New-Object System.IO.MemoryStream",
      "$out.Write($raw,0,$bom)",
      "$ended=$true",
      "$pos=$bom",
      // The lines are read in whole code units: a UTF-16 file with an odd
      // number of bytes has one byte past its last unit, which stays its
      // last byte, after the lines added. Read as part of the last line, it
      // would put the lines added off their units, where the next apply
      // could not find them.
      "$limit=$raw.Length - (($raw.Length - $bom) % $unit)",
      // A line ends at CR LF, at LF or at a lone CR. The next of each is
      // looked for again only once the lines have passed it, so a file
      // without one kind is not searched to its end for every line.
      "$nextLf=-2",
      "$nextCr=-2",
      "while ($pos -lt $limit) {",
      "  if ($nextLf -ne -1 -and $nextLf -lt $pos) { $nextLf=Find-Unit 10 $pos }",
      "  if ($nextCr -ne -1 -and $nextCr -lt $pos) { $nextCr=Find-Unit 13 $pos }",
      "  $end=$limit",
      "  $terminated=$true",
      "  if ($nextCr -ge 0 -and ($nextLf -lt 0 -or $nextCr -lt $nextLf)) {",
      "    $end=$nextCr + $unit",
      "    if ($nextLf -eq $end) { $end=$nextLf + $unit }",
      "  } elseif ($nextLf -ge 0) {",
      "    $end=$nextLf + $unit",
      "  } else {",
      "    $terminated=$false",
      "  }",
      "  $text=$enc.GetString($raw,$pos,$end - $pos)",
      "  $keep=$text -notmatch $markerPattern",
      "  if ($keep) { foreach ($pattern in $hostPatterns) { if ($text -match $pattern) { "
      "$keep=$false; break } } }",
      "  if ($keep) { $out.Write($raw,$pos,$end - $pos); $ended=$terminated }",
      "  $pos=$end",
      "}",
      "$newline=$enc.GetBytes([string][char]13 + [char]10)",
      "if (-not $ended -and $hostLines.Count -gt 0) { $out.Write($newline,0,$newline.Length) }",
      "foreach ($line in $hostLines) { $bytes=$enc.GetBytes($line); $out.Write($bytes,0,"
      "$bytes.Length); $out.Write($newline,0,$newline.Length) }",
      "$out.Write($raw,$limit,$raw.Length - $limit)",
      // Written beside the file and put in its place in one step, so that a
      // failed write never leaves a cut-off hosts file. The replaced file is
      // kept under a backup name until the step is over: when Windows cannot
      // move the new file in, the old one may already have left its place
      // (ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) and is put back, or, when that
      // move fails too, the new one is; the copies beside it go only once a
      // whole hosts file stands, and the next rewrite puts back what neither
      // move could.
      "try {",
      "  if ([IO.File]::Exists($old)) { [IO.File]::Delete($old) }",
      "  [IO.File]::WriteAllBytes($tmp,$out.ToArray())",
      "  [IO.File]::Replace($tmp,$hp,$old)",
      "} finally {",
      "  Restore-Hosts",
      "  if ([IO.File]::Exists($hp)) {",
      "    foreach ($left in @($tmp,$old)) { try { if ([IO.File]::Exists($left)) { "
      "[IO.File]::Delete($left) } } catch { } }",
      "  }",
      "}",
      "& (Join-Path ([Environment]::SystemDirectory) 'ipconfig.exe') /flushdns | Out-Null",
  });
  return s;
}

std::string fullTunnelScript(std::string_view name) {
  std::string s = crlf({"$ErrorActionPreference='Stop'"});
  s += "$n=" + psLiteral(name) + "\r\n";
  s += kScopeTable;
  s += crlf({"Set-VpnConnection -Name $n @sc -SplitTunneling $false"});
  return s;
}

std::string resolveHostScript(std::string_view domain) {
  return "$d=" + psLiteral(domain) +
         "\n([Net.Dns]::GetHostAddresses($d)|?{$_.AddressFamily -eq "
         "'InterNetwork'}|Select -First 1).IPAddressToString\n";
}

std::string discoveryScript(std::string_view name, std::string_view preferredAlias,
                            int preferredIndex, bool verified) {
  std::string s = nameLine(name);
  s += "$preferredAlias=" + psLiteral(preferredAlias) + "\n";
  s += "$preferredIndex=" + decimal(preferredIndex) + "\n";
  s += "$verified=" + decimal(verified ? 1 : 0) + "\n";
  s += "$user=Get-VpnConnection -Name $n -ErrorAction SilentlyContinue\n";
  s += "$all=Get-VpnConnection -Name $n -AllUserConnection -ErrorAction SilentlyContinue\n";
  s += "$profilePrefixes=@()\n";
  s += "foreach ($c in @($user,$all)) { if ($c -and [string]$c.ConnectionStatus -eq 'Connected') "
       "{ 'state|connected' } }\n";
  s += "if (Get-Command Get-VpnConnectionRoute -ErrorAction SilentlyContinue) {\n";
  s += "  $listed=@()\n";
  s += "  if ($user) { $listed+=@(Get-VpnConnectionRoute -ConnectionName $n -ErrorAction "
       "SilentlyContinue) }\n";
  s += "  if ($all) { $listed+=@(Get-VpnConnectionRoute -ConnectionName $n -AllUserConnection "
       "-ErrorAction SilentlyContinue) }\n";
  s += "  foreach ($r in $listed) { if ($r.DestinationPrefix) { "
       "$profilePrefixes+=[string]$r.DestinationPrefix; 'route|' + [string]$r.DestinationPrefix } "
       "}\n";
  s += "}\n";
  s += "foreach ($c in @($user,$all)) {\n";
  s += "  if ($c -and $c.PSObject.Properties['Routes']) {\n";
  s += "    foreach ($r in @($c.Routes)) { $p=[string]$r.DestinationPrefix; if (-not $p) { "
       "$p=[string]$r }; if ($p) { $profilePrefixes+=$p; 'route|' + $p } }\n";
  s += "  }\n";
  s += "}\n";
  s += "$up=@(Get-NetIPInterface -AddressFamily IPv4 -ErrorAction SilentlyContinue | "
       "Where-Object { [string]$_.ConnectionState -eq 'Connected' })\n";
  s += kCandidateInterfaces;
  s += "$pick=$null\n";
  s += "if ($preferredIndex -gt 0) { $pick=@($up | Where-Object { [int]$_.InterfaceIndex -eq "
       "$preferredIndex })[0] }\n";
  s += "$aliases=@()\n";
  s += "if ($preferredAlias) { $aliases+=$preferredAlias }\n";
  s += "if (-not ($aliases -contains $n)) { $aliases+=$n }\n";
  // Aliases are compared, never given to a cmdlet that would read them as
  // wildcard patterns.
  s += "foreach ($a in $aliases) { if (-not $pick) { $pick=@($up | Where-Object { "
       "[string]$_.InterfaceAlias -eq $a })[0] } }\n";
  s += "$specific=@($profilePrefixes | Where-Object { $_ -and $_ -ne '0.0.0.0/0' })\n";
  s += routeHolderLines("$specific");
  s += kSingleTunnel;
  s += "if ($pick) {\n";
  s += "  $index=[int]$pick.InterfaceIndex\n";
  s += "  'state|connected'\n";
  s += "  'interface|seen'\n";
  s += "  Get-NetRoute -AddressFamily IPv4 -InterfaceIndex $index -ErrorAction SilentlyContinue | "
       "ForEach-Object { if ($_.DestinationPrefix) { 'route|' + [string]$_.DestinationPrefix } }\n";
  s += "  Get-DnsClientServerAddress -AddressFamily IPv4 -InterfaceIndex $index -ErrorAction "
       "SilentlyContinue | ForEach-Object { foreach ($server in @($_.ServerAddresses)) { if "
       "($server) { 'dns|' + [string]$server } } }\n";
  s += "  $suffix=[string](Get-DnsClient -InterfaceIndex $index -ErrorAction "
       "SilentlyContinue).ConnectionSpecificSuffix\n";
  s += "  if ($suffix) { 'suffix|' + $suffix }\n";
  s += "}\n";
  return s;
}

std::string planeCheckScript(std::string_view name, int preferredIndex,
                             const std::vector<std::string>& desired, bool verified) {
  std::string s = nameLine(name);
  s += "$preferred=" + decimal(preferredIndex) + "\n";
  s += "$desired=" + literalArray(desired) + "\n";
  s += "$verified=" + decimal(verified ? 1 : 0) + "\n";
  s += kCandidateInterfaces;
  s += "$pick=$null\n";
  s += "if ($preferred -gt 0) { $pick=@($ifs | Where-Object { [int]$_.InterfaceIndex -eq "
       "$preferred })[0] }\n";
  s += "if (-not $pick) { $pick=@($ifs | Where-Object { [string]$_.InterfaceAlias -eq $n })[0] "
       "}\n";
  s += routeHolderLines("$desired");
  s += kSingleTunnel;
  s += "if (-not $pick) { 'connected|false'; return }\n";
  s += "$index=[int]$pick.InterfaceIndex\n";
  s += "'connected|true'\n";
  s += "'index|' + [string]$index\n";
  s += "'alias|' + [string]$pick.InterfaceAlias\n";
  s += "$addresses=@(Get-NetIPAddress -AddressFamily IPv4 -InterfaceIndex $index -ErrorAction "
       "SilentlyContinue | Where-Object { $_.IPAddress -and [string]$_.IPAddress -ne '0.0.0.0' "
       "-and [string]$_.IPAddress -notlike '169.254.*' })\n";
  s += "$usable=@($addresses | Where-Object { -not $_.SkipAsSource } | Sort-Object "
       "@{Expression={ if ([string]$_.PrefixOrigin -eq 'WellKnown') { 1 } else { 0 } }; "
       "Descending=$true}, @{Expression={ [int]$_.PrefixLength }; Descending=$true})\n";
  s += "$source=$null\n";
  s += "if ($usable.Count -gt 0) { $source=$usable[0] } elseif ($addresses.Count -gt 0) { "
       "$source=$addresses[0] }\n";
  s += "if ($source) { 'ip|' + [string]$source.IPAddress }\n";
  s += "foreach ($prefix in $desired) { if (@(Get-NetRoute -PolicyStore ActiveStore "
       "-AddressFamily IPv4 -InterfaceIndex $index -DestinationPrefix $prefix -ErrorAction "
       "SilentlyContinue).Count -eq 0) { 'missing|' + $prefix } }\n";
  return s;
}

std::string activeRouteScript(int index, std::string_view name,
                              const std::vector<std::string>& prefixes) {
  constexpr std::string_view kLookup =
      "@(Get-NetRoute -PolicyStore ActiveStore -AddressFamily IPv4 -InterfaceIndex $i "
      "-DestinationPrefix $prefix -ErrorAction SilentlyContinue).Count -eq 0";
  std::string s = "$i=" + decimal(index) + "\n";
  s += nameLine(name);
  s += "$desired=" + literalArray(prefixes) + "\n";
  s += "$added=0\n";
  s += "foreach ($prefix in $desired) {\n";
  s += "  if (" + std::string(kLookup) + ") {\n";
  s += "    New-NetRoute -PolicyStore ActiveStore -AddressFamily IPv4 -DestinationPrefix $prefix "
       "-InterfaceIndex $i -NextHop '0.0.0.0' -RouteMetric 5 -ErrorAction Stop | Out-Null\n";
  s += "    $added++\n";
  s += "  }\n";
  s += "}\n";
  s += "foreach ($prefix in $desired) { if (" + std::string(kLookup) +
       ") { throw ('маршрут не появился: ' + $prefix) } }\n";
  s += "$defaultPresent=@(Get-NetRoute -PolicyStore ActiveStore -AddressFamily IPv4 "
       "-InterfaceIndex $i -DestinationPrefix '0.0.0.0/0' -ErrorAction SilentlyContinue).Count "
       "-gt 0\n";
  s += "'added|' + $added + '|default_present|' + $defaultPresent\n";
  return s;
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
