# Stand-in cmdlets of the simulated Windows for a real PowerShell: the
# VpnClient, NetTCPIP, NetAdapter, DnsClient and ScheduledTasks cmdlets the
# system's scripts call, and the .NET calls they make, written from the
# cmdlets' documented behaviour. They read and change the same state as the
# simulation's C++ stand-ins (src/platform/sim/corp_network.h and
# src/platform/sim/programs/schtasks/task_state.h), in the sim root that
# VELMORA_SIM_ROOT names:
#
#   sim-state/corp-network.json           profiles, connections, interfaces,
#                                         routes, names, faults
#   sim-state/tasks.json, Windows/System32/Tasks/<name>
#                                         the Task Scheduler's tasks
#   Windows/System32/drivers/etc/hosts    the hosts file (through [IO.File])
#
# Importing the module puts the .NET stand-ins in place of [Environment],
# [IO.File], [Net.Dns], [Text.Encoding] and [Security.Principal.WindowsIdentity]
# for every script compiled afterwards. What a stand-in does not know fails
# clearly, as the missing member of a class does.

Set-StrictMode -Version 2

function Get-SimRoot {
  $root = [System.Environment]::GetEnvironmentVariable('VELMORA_SIM_ROOT')
  if (-not $root) { throw 'VELMORA_SIM_ROOT does not name the simulated Windows.' }
  $root
}

function ConvertTo-SimPath([string]$path) {
  $path.Replace('\', '/')
}

# ---- the state file ----------------------------------------------------------

# The machine without a state file, as the C++ side has it (DefaultNetwork).
function New-DefaultNetwork {
  [pscustomobject]@{
    profiles = @(); connections = @()
    interfaces = @(
      [pscustomobject]@{ index = 1; luid = 6755399441055745; alias = 'Loopback Pseudo-Interface 1'; description = 'Software Loopback Interface 1'; hardware = $false; up = $true; ipv4 = '127.0.0.1'; prefix_length = 8; metric = 75 },
      [pscustomobject]@{ index = 12; luid = 1688849860263948; alias = 'Ethernet'; description = 'Intel(R) Ethernet Connection I219-V'; hardware = $true; up = $true; ipv4 = '192.168.1.20'; prefix_length = 24; metric = 25 })
    routes = @(
      [pscustomobject]@{ destination_prefix = '0.0.0.0/0'; next_hop = '192.168.1.1'; interface_index = 12; route_metric = 0 },
      [pscustomobject]@{ destination_prefix = '192.168.1.0/24'; next_hop = '0.0.0.0'; interface_index = 12; route_metric = 256 },
      [pscustomobject]@{ destination_prefix = '127.0.0.0/8'; next_hop = '0.0.0.0'; interface_index = 1; route_metric = 256 })
    names = [pscustomobject]@{}; route_faults = @(); script_overrides = @(); next_handle = 1
  }
}

function Get-StatePath { Join-Path (Get-SimRoot) 'sim-state/corp-network.json' }

function Read-Network {
  $path = Get-StatePath
  if (-not [System.IO.File]::Exists($path)) { return New-DefaultNetwork }
  $text = [System.IO.File]::ReadAllText($path)
  if (-not $text.Trim()) { return New-DefaultNetwork }
  $net = $text | ConvertFrom-Json
  foreach ($list in 'profiles', 'connections', 'interfaces', 'routes', 'route_faults', 'script_overrides') {
    if (-not $net.PSObject.Properties[$list] -or $null -eq $net.$list) {
      $net | Add-Member -Force -NotePropertyName $list -NotePropertyValue @()
    } else {
      $net.$list = @($net.$list)
    }
  }
  foreach ($p in $net.profiles) { $p.routes = @($p.routes) }
  $net
}

function Get-Optional($object, [string]$name, $default) {
  $p = $object.PSObject.Properties[$name]
  if ($p -and $null -ne $p.Value) { return $p.Value }
  $default
}

# Runs `change` on the state under the state's lock (the C++ side's flock of
# sim-state/corp-network.lock) and writes what it leaves, whole, in one step.
function Update-Network([scriptblock]$change) {
  $dir = Join-Path (Get-SimRoot) 'sim-state'
  [void][System.IO.Directory]::CreateDirectory($dir)
  $lock = $null
  for ($i = 0; -not $lock; $i++) {
    try {
      $lock = [System.IO.FileStream]::new((Join-Path $dir 'corp-network.lock'), 'OpenOrCreate', 'ReadWrite', 'None')
    } catch [System.IO.IOException] {
      if ($i -gt 3000) { throw }
      Start-Sleep -Milliseconds 10
    }
  }
  try {
    $net = Read-Network
    $result = & $change $net
    $path = Get-StatePath
    $temp = $path + '.new-' + $PID
    [System.IO.File]::WriteAllText($temp, (ConvertTo-Json -InputObject $net -Depth 10), [Text.UTF8Encoding]::new($false))
    [System.IO.File]::Move($temp, $path, $true)
    $result
  } finally {
    $lock.Dispose()
  }
}

function Find-Profile($net, [string]$name, [bool]$allUsers) {
  @($net.profiles | Where-Object { $_.name -eq $name -and [bool](Get-Optional $_ 'all_users' $false) -eq $allUsers })[0]
}

function Find-Interface($net, $index) {
  @($net.interfaces | Where-Object { [int64]$_.index -eq [int64]$index })[0]
}

function Get-RouteFault($net, [string]$operation, [string]$prefix) {
  $fault = @($net.route_faults | Where-Object { $_.operation -ceq $operation -and $_.destination_prefix -ceq $prefix })[0]
  if ($fault) { return [string]$fault.message }
  $null
}

function Write-NotFound([string]$message, [string]$category = 'ObjectNotFound') {
  Write-Error -Message $message -Category $category
}

# ---- VpnClient ---------------------------------------------------------------

function ConvertTo-VpnConnection($net, $profile) {
  $conn = @($net.connections | Where-Object { $_.profile -eq $profile.name })[0]
  $connected = $conn -and [bool]$conn.up
  [pscustomobject]@{
    PSTypeName = 'VpnConnection'
    Name = [string]$profile.name
    ServerAddress = [string]$profile.server
    AllUserConnection = [bool](Get-Optional $profile 'all_users' $false)
    SplitTunneling = [bool]$profile.split_tunneling
    ConnectionStatus = if ($connected) { 'Connected' } else { 'Disconnected' }
    Routes = @($profile.routes | ForEach-Object { [pscustomobject]@{ PSTypeName = 'VpnConnectionRoute'; DestinationPrefix = [string]$_ } })
  }
}

# Get-VpnConnection [[-Name] <String[]>] [-AllUserConnection]: the profiles of
# the user's phone book, or of the all-users one; a name not found is an error.
function Get-VpnConnection {
  [CmdletBinding()]
  param([Parameter(Position = 0)][string[]]$Name, [switch]$AllUserConnection)
  $net = Read-Network
  $book = @($net.profiles | Where-Object { [bool](Get-Optional $_ 'all_users' $false) -eq [bool]$AllUserConnection })
  if (-not $Name) {
    foreach ($p in $book) { ConvertTo-VpnConnection $net $p }
    return
  }
  foreach ($n in $Name) {
    $p = @($book | Where-Object { $_.name -eq $n })[0]
    if ($p) { ConvertTo-VpnConnection $net $p } else { Write-NotFound ('VPN connection ' + $n + ' was not found.') }
  }
}

# Set-VpnConnection [-Name] <String> [-SplitTunneling <Boolean>] [-AllUserConnection]
function Set-VpnConnection {
  [CmdletBinding()]
  param([Parameter(Mandatory, Position = 0)][string]$Name, [bool]$SplitTunneling, [switch]$AllUserConnection, [switch]$PassThru)
  $setSplit = $PSBoundParameters.ContainsKey('SplitTunneling')
  $found = Update-Network {
    param($net)
    $p = Find-Profile $net $Name ([bool]$AllUserConnection)
    if (-not $p) { return $false }
    if ($setSplit) { $p.split_tunneling = $SplitTunneling }
    $true
  }
  if (-not $found) { Write-NotFound ('VPN connection ' + $Name + ' was not found.') }
}

# Add-VpnConnectionRoute [-ConnectionName] <String> [-DestinationPrefix] <String>
# [-AllUserConnection]: adds a route to the profile.
function Add-VpnConnectionRoute {
  [CmdletBinding()]
  param([Parameter(Mandatory, Position = 0)][string]$ConnectionName, [Parameter(Mandatory, Position = 1)][string]$DestinationPrefix,
    [Parameter(Position = 2)][uint32]$RouteMetric, [switch]$AllUserConnection, [switch]$PassThru)
  $outcome = Update-Network {
    param($net)
    $p = Find-Profile $net $ConnectionName ([bool]$AllUserConnection)
    if (-not $p) { return 'missing' }
    if (@($p.routes) -contains $DestinationPrefix) { return 'exists' }
    $p.routes = @($p.routes) + $DestinationPrefix
    'added'
  }
  if ($outcome -eq 'missing') { Write-NotFound ('VPN connection ' + $ConnectionName + ' was not found.') }
  elseif ($outcome -eq 'exists') { Write-Error -Message ('The route ' + $DestinationPrefix + ' already exists on VPN connection ' + $ConnectionName + '.') -Category ResourceExists }
}

# ---- NetTCPIP ------------------------------------------------------------------

function ConvertTo-NetRoute($net, $route) {
  $iface = Find-Interface $net $route.interface_index
  [pscustomobject]@{
    PSTypeName = 'NetRoute'
    DestinationPrefix = [string]$route.destination_prefix
    NextHop = [string]$route.next_hop
    InterfaceIndex = [int]$route.interface_index
    InterfaceAlias = if ($iface) { [string]$iface.alias } else { '' }
    RouteMetric = [int]$route.route_metric
    InterfaceMetric = if ($iface) { [int]$iface.metric } else { 0 }
    AddressFamily = 'IPv4'
    PolicyStore = 'ActiveStore'
  }
}

function Test-SameRoute($a, $route) {
  $a.destination_prefix -eq $route.DestinationPrefix -and $a.next_hop -eq $route.NextHop -and
    [int64]$a.interface_index -eq [int64]$route.InterfaceIndex -and [int64]$a.route_metric -eq [int64]$route.RouteMetric
}

# Get-NetRoute: the IPv4 routes of the active store (the simulation keeps no
# persistent ones) that match every filter given; none is an error.
function Get-NetRoute {
  [CmdletBinding()]
  param([string[]]$DestinationPrefix, [uint32[]]$InterfaceIndex, [string[]]$InterfaceAlias, [string[]]$NextHop,
    [string]$AddressFamily, [string]$PolicyStore)
  $net = Read-Network
  $found = @(foreach ($r in $net.routes) {
      $route = ConvertTo-NetRoute $net $r
      if ($DestinationPrefix -and -not ($DestinationPrefix | Where-Object { $route.DestinationPrefix -like $_ })) { continue }
      if ($InterfaceIndex -and -not ($InterfaceIndex -contains [uint32]$route.InterfaceIndex)) { continue }
      if ($InterfaceAlias -and -not ($InterfaceAlias | Where-Object { $route.InterfaceAlias -like $_ })) { continue }
      if ($NextHop -and -not ($NextHop -contains $route.NextHop)) { continue }
      if ($AddressFamily -and $AddressFamily -ne 'IPv4') { continue }
      if ($PolicyStore -and $PolicyStore -ne 'ActiveStore') { continue }
      $route
    })
  if ($found.Count -eq 0) { Write-NotFound 'No matching MSFT_NetRoute objects found by CIM query for instances of the ROOT/StandardCimv2/MSFT_NetRoute class on the  CIM server.' }
  $found
}

# New-NetRoute -DestinationPrefix -InterfaceIndex [-NextHop] [-RouteMetric]
# [-PolicyStore] [-AddressFamily]: a route of the same prefix, interface and next
# hop may exist only once.
function New-NetRoute {
  [CmdletBinding()]
  param([Parameter(Mandatory)][string]$DestinationPrefix, [uint32]$InterfaceIndex, [string]$InterfaceAlias, [string]$NextHop = '0.0.0.0',
    [uint16]$RouteMetric = 256, [string]$PolicyStore = 'ActiveStore', [string]$AddressFamily)
  $outcome = Update-Network {
    param($net)
    $fault = Get-RouteFault $net 'New-NetRoute' $DestinationPrefix
    if ($fault) { return @{ Error = $fault } }
    if (-not (Find-Interface $net $InterfaceIndex)) { return @{ Error = 'Invalid parameter InterfaceIndex' } }
    if (@($net.routes | Where-Object { $_.destination_prefix -eq $DestinationPrefix -and [int64]$_.interface_index -eq $InterfaceIndex -and $_.next_hop -eq $NextHop }).Count -gt 0) {
      return @{ Error = 'Instance MSFT_NetRoute already exists' }
    }
    $route = [pscustomobject]@{ destination_prefix = $DestinationPrefix; next_hop = $NextHop; interface_index = [int64]$InterfaceIndex; route_metric = [int64]$RouteMetric }
    $net.routes = @($net.routes) + $route
    @{ Route = ConvertTo-NetRoute $net $route }
  }
  if ($outcome.ContainsKey('Error')) { Write-Error -Message $outcome.Error -Category InvalidArgument; return }
  $outcome.Route
}

# Remove-NetRoute [-InputObject] <route>[] -Confirm:$false: removes each route
# given, or fails for it.
function Remove-NetRoute {
  [CmdletBinding(SupportsShouldProcess, ConfirmImpact = 'High')]
  param([Parameter(ValueFromPipeline, Mandatory)][object[]]$InputObject, [switch]$PassThru)
  process {
    foreach ($route in $InputObject) {
      if (-not $PSCmdlet.ShouldProcess($route.DestinationPrefix)) { continue }
      $fault = Update-Network {
        param($net)
        $f = Get-RouteFault $net 'Remove-NetRoute' $route.DestinationPrefix
        if ($f) { return $f }
        $net.routes = @($net.routes | Where-Object { -not (Test-SameRoute $_ $route) })
        $null
      }
      if ($fault) { Write-Error -Message $fault -Category PermissionDenied }
    }
  }
}

# Get-NetIPInterface [-InterfaceAlias] [-InterfaceIndex] [-AddressFamily]: one
# IPv4 interface for each interface of the network.
function Get-NetIPInterface {
  [CmdletBinding()]
  param([Parameter(Position = 0)][string[]]$InterfaceAlias, [uint32[]]$InterfaceIndex, [string]$AddressFamily)
  $net = Read-Network
  $found = @(foreach ($i in $net.interfaces) {
      if ($InterfaceAlias -and -not ($InterfaceAlias | Where-Object { [string]$i.alias -like $_ })) { continue }
      if ($InterfaceIndex -and -not ($InterfaceIndex -contains [uint32]$i.index)) { continue }
      if ($AddressFamily -and $AddressFamily -ne 'IPv4') { continue }
      [pscustomobject]@{
        PSTypeName = 'NetIPInterface'
        InterfaceIndex = [int]$i.index
        InterfaceAlias = [string]$i.alias
        AddressFamily = 'IPv4'
        ConnectionState = if ([bool]$i.up) { 'Connected' } else { 'Disconnected' }
        InterfaceMetric = [int]$i.metric
      }
    })
  if ($found.Count -eq 0) { Write-NotFound 'No matching MSFT_NetIPInterface objects found.' }
  $found
}

# Get-NetIPAddress [-InterfaceIndex] [-AddressFamily]: the interface's IPv4
# address, when it has one.
function Get-NetIPAddress {
  [CmdletBinding()]
  param([uint32[]]$InterfaceIndex, [string]$AddressFamily)
  $net = Read-Network
  $found = @(foreach ($i in $net.interfaces) {
      if ($InterfaceIndex -and -not ($InterfaceIndex -contains [uint32]$i.index)) { continue }
      if ($AddressFamily -and $AddressFamily -ne 'IPv4') { continue }
      if (-not [string]$i.ipv4) { continue }
      [pscustomobject]@{
        PSTypeName = 'NetIPAddress'
        IPAddress = [string]$i.ipv4
        InterfaceIndex = [int]$i.index
        InterfaceAlias = [string]$i.alias
        PrefixLength = [int]$i.prefix_length
        PrefixOrigin = if ([string]$i.ipv4 -like '169.254.*') { 'WellKnown' } else { 'Manual' }
        SkipAsSource = $false
      }
    })
  if ($found.Count -eq 0) { Write-NotFound 'No matching MSFT_NetIPAddress objects found.' }
  $found
}

# ---- NetAdapter ----------------------------------------------------------------

# Get-NetAdapter [-IncludeHidden] [-Physical]: every interface but loopback is
# an adapter; the hardware ones are the physical adapters.
function Get-NetAdapter {
  [CmdletBinding()]
  param([Parameter(Position = 0)][string[]]$Name, [switch]$IncludeHidden, [switch]$Physical, [uint32[]]$InterfaceIndex)
  $net = Read-Network
  foreach ($i in $net.interfaces) {
    if ([string]$i.description -match 'Loopback') { continue }
    if ($Physical -and -not [bool]$i.hardware) { continue }
    if ($Name -and -not ($Name | Where-Object { [string]$i.alias -like $_ })) { continue }
    if ($InterfaceIndex -and -not ($InterfaceIndex -contains [uint32]$i.index)) { continue }
    [pscustomobject]@{
      PSTypeName = 'NetAdapter'
      Name = [string]$i.alias
      InterfaceAlias = [string]$i.alias
      InterfaceDescription = [string]$i.description
      ifIndex = [int]$i.index
      InterfaceIndex = [int]$i.index
      Status = if ([bool]$i.up) { 'Up' } else { 'Disconnected' }
      HardwareInterface = [bool]$i.hardware
    }
  }
}

# ---- DnsClient -----------------------------------------------------------------

# Get-DnsClientServerAddress [-InterfaceIndex] [-AddressFamily]: the IPv4 DNS
# servers of each interface.
function Get-DnsClientServerAddress {
  [CmdletBinding()]
  param([Parameter(Position = 0)][uint32[]]$InterfaceIndex, [string]$AddressFamily)
  $net = Read-Network
  foreach ($i in $net.interfaces) {
    if ($InterfaceIndex -and -not ($InterfaceIndex -contains [uint32]$i.index)) { continue }
    $servers = @(Get-Optional $i 'dns_servers' @() | Where-Object {
        $address = $null
        [System.Net.IPAddress]::TryParse([string]$_, [ref]$address) -and ($AddressFamily -ne 'IPv4' -or $address.AddressFamily -eq 'InterNetwork')
      })
    [pscustomobject]@{ PSTypeName = 'DnsClientServerAddress'; InterfaceIndex = [int]$i.index; InterfaceAlias = [string]$i.alias; AddressFamily = 2; ServerAddresses = $servers }
  }
}

# Get-DnsClient [-InterfaceIndex]: the connection-specific suffix of each
# interface.
function Get-DnsClient {
  [CmdletBinding()]
  param([uint32[]]$InterfaceIndex)
  $net = Read-Network
  foreach ($i in $net.interfaces) {
    if ($InterfaceIndex -and -not ($InterfaceIndex -contains [uint32]$i.index)) { continue }
    [pscustomobject]@{ PSTypeName = 'DnsClient'; InterfaceIndex = [int]$i.index; InterfaceAlias = [string]$i.alias; ConnectionSpecificSuffix = [string](Get-Optional $i 'dns_suffix' '') }
  }
}

# ---- ScheduledTasks --------------------------------------------------------------

function New-ScheduledTaskAction {
  [CmdletBinding()]
  param([Parameter(Mandatory)][ValidateNotNullOrEmpty()][string]$Execute, [string]$Argument, [string]$WorkingDirectory)
  [pscustomobject]@{ PSTypeName = 'ScheduledTaskAction'; Execute = $Execute; Arguments = $Argument; WorkingDirectory = $WorkingDirectory }
}

function New-ScheduledTaskTrigger {
  [CmdletBinding()]
  param([switch]$AtLogOn, [string]$User)
  if (-not $AtLogOn) { throw 'New-ScheduledTaskTrigger: only -AtLogOn is known to this stand-in.' }
  [pscustomobject]@{ PSTypeName = 'ScheduledTaskTrigger'; Kind = 'AtLogOn'; UserId = $User }
}

function New-ScheduledTaskPrincipal {
  [CmdletBinding()]
  param([Parameter(Mandatory)][string]$UserId, [ValidateSet('None', 'Password', 'S4U', 'Interactive', 'Group', 'ServiceAccount', 'InteractiveOrPassword')][string]$LogonType,
    [ValidateSet('Limited', 'Highest')][string]$RunLevel = 'Limited')
  [pscustomobject]@{ PSTypeName = 'ScheduledTaskPrincipal'; UserId = $UserId; LogonType = $LogonType; RunLevel = $RunLevel }
}

function New-ScheduledTaskSettingsSet {
  [CmdletBinding()]
  param([switch]$AllowStartIfOnBatteries, [switch]$DontStopIfGoingOnBatteries,
    [ValidateSet('Parallel', 'Queue', 'IgnoreNew', 'StopExisting')][string]$MultipleInstances = 'IgnoreNew', [TimeSpan]$ExecutionTimeLimit)
  [pscustomobject]@{ PSTypeName = 'ScheduledTaskSettings'; AllowStartIfOnBatteries = [bool]$AllowStartIfOnBatteries
    DontStopIfGoingOnBatteries = [bool]$DontStopIfGoingOnBatteries; MultipleInstances = $MultipleInstances; ExecutionTimeLimit = $ExecutionTimeLimit }
}

# Register-ScheduledTask [-TaskName] -Action -Trigger -Principal -Settings
# [-Description] [-Force]: a task of the root folder, replaced only with -Force.
function Register-ScheduledTask {
  [CmdletBinding()]
  param([Parameter(Mandatory, Position = 0)][string]$TaskName, [Parameter(Mandatory)][object[]]$Action, [object[]]$Trigger,
    [object]$Principal, [object]$Settings, [string]$Description, [switch]$Force)
  if ($TaskName -match '[\\/\x00\r\n]' -or $TaskName -in '', '.', '..') { throw 'The task name is invalid.' }
  $root = Get-SimRoot
  $statePath = Join-Path $root 'sim-state/tasks.json'
  $tasks = [ordered]@{}
  if ([System.IO.File]::Exists($statePath)) {
    $text = [System.IO.File]::ReadAllText($statePath)
    if ($text.Trim()) {
      $read = ($text | ConvertFrom-Json).tasks
      foreach ($p in $read.PSObject.Properties) { $tasks[$p.Name] = $p.Value }
    }
  }
  if ($tasks.Contains($TaskName) -and -not $Force) { throw ('Cannot create a file when that file already exists.') }
  $task = [ordered]@{
    execute = [string]$Action[0].Execute; trigger = 'AtLogOn'; logonType = [string]$Principal.LogonType
    runLevel = [string]$Principal.RunLevel; description = $Description
  }
  $tasks[$TaskName] = $task
  [void][System.IO.Directory]::CreateDirectory((Split-Path $statePath))
  [System.IO.File]::WriteAllText($statePath, (ConvertTo-Json -InputObject @{ tasks = $tasks } -Depth 5), [Text.UTF8Encoding]::new($false))
  $folder = Join-Path $root 'Windows/System32/Tasks'
  [void][System.IO.Directory]::CreateDirectory($folder)
  [System.IO.File]::WriteAllText((Join-Path $folder $TaskName), ('Execute: ' + $task.execute + "`nRunLevel: " + $task.runLevel + "`n"), [Text.UTF8Encoding]::new($false))
  [pscustomobject]@{ PSTypeName = 'ScheduledTask'; TaskName = $TaskName; TaskPath = '\'; State = 'Ready' }
}

# ---- .NET ------------------------------------------------------------------------

# A failure of a .NET method as PowerShell reports one.
class VelmoraSimFailure {
  static [System.Exception] Of([string]$method, [int]$arguments, [System.Exception]$cause) {
    $inner = $cause
    while ($inner -is [System.Management.Automation.MethodInvocationException] -and $inner.InnerException) { $inner = $inner.InnerException }
    return [System.Management.Automation.MethodInvocationException]::new(
      ('Exception calling "{0}" with "{1}" argument(s): "{2}"' -f $method, $arguments, $inner.Message), $inner)
  }
}

# [Environment]: the simulated Windows' folders.
class VelmoraSimEnvironment {
  static [string] $SystemDirectory
  static [string] GetFolderPath([string]$folder) {
    $root = [System.Environment]::GetEnvironmentVariable('VELMORA_SIM_ROOT')
    switch ($folder) {
      'CommonApplicationData' { return $root + '/ProgramData' }
      'Windows' { return $root + '/Windows' }
      'System' { return $root + '/Windows/System32' }
    }
    throw [VelmoraSimFailure]::Of('GetFolderPath', 1, [System.ArgumentException]::new('The simulated Windows has no folder ' + $folder + '.'))
  }
}

# [IO.File]: the file calls of the scripts, with Windows paths read as the
# simulation's, and Replace as ReplaceFile does it: a read-only file to be
# replaced is refused; the corporate network's hosts_replace_error 1176 fails
# with both files where they were, 1177 after the replaced file has taken the
# backup name. hosts_write_fault makes WriteAllBytes fail after half the bytes;
# Move fails for a file whose name hosts_move_faults lists, as for a file that
# another program holds open.
class VelmoraSimFile {
  static [bool] Exists([string]$path) { return [System.IO.File]::Exists([VelmoraSimFile]::Local($path)) }
  static [void] Delete([string]$path) { [System.IO.File]::Delete([VelmoraSimFile]::Local($path)) }
  static [void] Move([string]$from, [string]$to) {
    $source = [VelmoraSimFile]::Local($from)
    if (@([VelmoraSimFile]::NetworkValue('hosts_move_faults')) -ccontains [System.IO.Path]::GetFileName($source)) {
      throw [VelmoraSimFailure]::Of('Move', 2, [System.IO.IOException]::new('The process cannot access the file because it is being used by another process.'))
    }
    [System.IO.File]::Move($source, [VelmoraSimFile]::Local($to))
  }
  static [byte[]] ReadAllBytes([string]$path) { return [System.IO.File]::ReadAllBytes([VelmoraSimFile]::Local($path)) }
  static [void] WriteAllBytes([string]$path, [byte[]]$bytes) {
    $fault = [VelmoraSimFile]::NetworkValue('hosts_write_fault')
    if ($fault) {
      [System.IO.File]::WriteAllBytes([VelmoraSimFile]::Local($path), $bytes[0..([Math]::Max(0, [int]($bytes.Length / 2) - 1))])
      throw [VelmoraSimFailure]::Of('WriteAllBytes', 2, [System.IO.IOException]::new([string]$fault))
    }
    [System.IO.File]::WriteAllBytes([VelmoraSimFile]::Local($path), $bytes)
  }
  static [void] Replace([string]$replacement, [string]$replaced, [string]$backup) {
    $from = [VelmoraSimFile]::Local($replacement)
    $to = [VelmoraSimFile]::Local($replaced)
    try {
      if (-not ([System.IO.File]::GetUnixFileMode($to) -band [System.IO.UnixFileMode]::UserWrite)) {
        throw [System.UnauthorizedAccessException]::new("Access to the path '$to' is denied.")
      }
      $err = [int][VelmoraSimFile]::NetworkValue('hosts_replace_error')
      if ($err -eq 1176) {
        throw [System.IO.IOException]::new('Unable to move the replacement file to the file to be replaced. The file to be replaced has retained its original name.')
      }
      if ($backup) { [System.IO.File]::Move($to, [VelmoraSimFile]::Local($backup), $true) }
      if ($err -eq 1177) {
        throw [System.IO.IOException]::new('Unable to move the replacement file to the file to be replaced. The file to be replaced has been renamed using the backup name.')
      }
      [System.IO.File]::Move($from, $to, $true)
    } catch {
      throw [VelmoraSimFailure]::Of('Replace', 3, $_.Exception)
    }
  }
  hidden static [string] Local([string]$path) { return $path.Replace('\', '/') }
  hidden static [object] NetworkValue([string]$name) {
    $path = [System.Environment]::GetEnvironmentVariable('VELMORA_SIM_ROOT') + '/sim-state/corp-network.json'
    if (-not [System.IO.File]::Exists($path)) { return $null }
    $p = ([System.IO.File]::ReadAllText($path) | ConvertFrom-Json).PSObject.Properties[$name]
    if ($p) { return $p.Value }
    return $null
  }
}

# [Net.Dns]: the names of the corporate network; a name it does not know is
# not found.
class VelmoraSimDns {
  static [System.Net.IPAddress[]] GetHostAddresses([string]$hostName) {
    $path = [System.Environment]::GetEnvironmentVariable('VELMORA_SIM_ROOT') + '/sim-state/corp-network.json'
    $names = $null
    if ([System.IO.File]::Exists($path)) { $names = ([System.IO.File]::ReadAllText($path) | ConvertFrom-Json).names }
    $entry = if ($names) { $names.PSObject.Properties[$hostName.ToLowerInvariant()] } else { $null }
    if (-not $entry -or @($entry.Value).Count -eq 0) {
      throw [VelmoraSimFailure]::Of('GetHostAddresses', 1, [System.Net.Sockets.SocketException]::new(11001, 'No such host is known'))
    }
    return @($entry.Value | ForEach-Object { [System.Net.IPAddress]::Parse([string]$_) })
  }
}

# [Text.Encoding]::GetEncoding(0): the ANSI code page of the simulated Windows
# (Russian Windows: 1251), as Windows PowerShell 5.1 and PowerShell 7 on
# Windows both answer it.
class VelmoraSimEncoding {
  static [System.Text.Encoding] GetEncoding([int]$codePage) {
    if ($codePage -eq 0) { $codePage = 1251 }
    return [System.Text.Encoding]::GetEncoding($codePage)
  }
}

# [Security.Principal.WindowsIdentity]::GetCurrent(): the simulated user.
class VelmoraSimIdentity {
  static [object] GetCurrent() {
    $user = [System.Environment]::GetEnvironmentVariable('USER')
    if (-not $user) { $user = 'user' }
    return [pscustomobject]@{ Name = 'VELMORA-SIM\' + $user }
  }
}

$accelerators = [psobject].Assembly.GetType('System.Management.Automation.TypeAccelerators')
foreach ($pair in @(
    @('Environment', [VelmoraSimEnvironment]), @('IO.File', [VelmoraSimFile]), @('Net.Dns', [VelmoraSimDns]),
    @('Text.Encoding', [VelmoraSimEncoding]), @('Security.Principal.WindowsIdentity', [VelmoraSimIdentity]))) {
  [void]$accelerators::Remove($pair[0])
  $accelerators::Add($pair[0], $pair[1])
}

# Points the stand-ins at `root` (the batch runner changes it between scripts).
function Set-VelmoraSimRoot([string]$root) {
  [System.Environment]::SetEnvironmentVariable('VELMORA_SIM_ROOT', $root)
  [System.Environment]::SetEnvironmentVariable('SystemRoot', $root + '/Windows')
  [VelmoraSimEnvironment]::SystemDirectory = $root + '/Windows/System32'
}
if ([System.Environment]::GetEnvironmentVariable('VELMORA_SIM_ROOT')) { Set-VelmoraSimRoot (Get-SimRoot) }

Export-ModuleMember -Function Get-VpnConnection, Set-VpnConnection, Add-VpnConnectionRoute, Get-NetRoute, New-NetRoute, Remove-NetRoute,
  Get-NetIPInterface, Get-NetIPAddress, Get-NetAdapter, Get-DnsClientServerAddress, Get-DnsClient, New-ScheduledTaskAction,
  New-ScheduledTaskTrigger, New-ScheduledTaskPrincipal, New-ScheduledTaskSettingsSet, Register-ScheduledTask, Set-VelmoraSimRoot
