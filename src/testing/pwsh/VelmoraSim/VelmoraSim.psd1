# The stand-in cmdlets of the simulated Windows (VelmoraSim.psm1).
@{
  RootModule = 'VelmoraSim.psm1'
  ModuleVersion = '1.0.0'
  GUID = '5b0e3c1e-7a55-4d0c-9c2e-6f1f2a7c3d41'
  Description = 'Stand-in VpnClient, NetTCPIP, NetAdapter, DnsClient and ScheduledTasks cmdlets over the simulated Windows of the tests.'
  PowerShellVersion = '7.2'
  FunctionsToExport = @('Get-VpnConnection', 'Set-VpnConnection', 'Add-VpnConnectionRoute', 'Get-NetRoute', 'New-NetRoute',
    'Remove-NetRoute', 'Get-NetIPInterface', 'Get-NetIPAddress', 'Get-NetAdapter', 'Get-DnsClientServerAddress', 'Get-DnsClient',
    'New-ScheduledTaskAction', 'New-ScheduledTaskTrigger', 'New-ScheduledTaskPrincipal', 'New-ScheduledTaskSettingsSet',
    'Register-ScheduledTask', 'Set-VelmoraSimRoot')
  CmdletsToExport = @()
  VariablesToExport = @()
  AliasesToExport = @()
}
