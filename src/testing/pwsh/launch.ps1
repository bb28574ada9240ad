# powershell.exe of a simulated Windows as a real PowerShell with the stand-in
# cmdlets: given powershell.exe's own arguments (-NoLogo, -NoProfile,
# -NonInteractive, -ExecutionPolicy <policy>, -EncodedCommand <Base64>), it
# imports VelmoraSim for the sim root of VELMORA_SIM_ROOT and runs the encoded
# command as PowerShell runs one: its exit ends this process with its code,
# and a failure that ends it is printed with exit code 1. Anything else on the
# command line is refused, as the C++ stand-in refuses it.

$ErrorActionPreference = 'Stop'
$encoded = $null
for ($i = 0; $i -lt $args.Count; $i++) {
  switch -Regex ($args[$i]) {
    '^-(NoLogo|NoProfile|NonInteractive)$' { continue }
    '^-ExecutionPolicy$' { $i++; continue }
    '^-EncodedCommand$' { $i++; $encoded = $args[$i]; continue }
    default { [Console]::Error.WriteLine('powershell: ' + $args[$i] + ' is not known here'); exit 1 }
  }
}
if (-not $encoded) { [Console]::Error.WriteLine('powershell: no -EncodedCommand'); exit 1 }
Import-Module (Join-Path $PSScriptRoot 'VelmoraSim/VelmoraSim.psd1')
$command = [System.Text.Encoding]::Unicode.GetString([System.Convert]::FromBase64String($encoded))
$ErrorActionPreference = 'Continue'
& ([ScriptBlock]::Create($command))
if (-not $?) { exit 1 }
