# Runs the scripts of a manifest one after another in this one PowerShell, with
# the stand-in cmdlets of VelmoraSim, each on the sim root its entry names, and
# writes what each answered. Run as:
#   pwsh -NoProfile -NonInteractive -File run_scripts.ps1 <manifest.json> <answers.json>
#
# The manifest is a JSON array of {name, root, mode, script}:
#   mode "lines"    the script as the corporate VPN's stdin wrapper runs it:
#                   every object it outputs is one line, and a failure is one
#                   line "VELMORA_ERROR|<message>" with exit code 1;
#   mode "discard"  as the TUN clean-up's wrapper runs it: the output is
#                   discarded, a failure as above;
#   mode "encoded"  the script is an -EncodedCommand argument, run as
#                   PowerShell runs one: the output as lines, a failure is exit
#                   code 1 with the failure's message as the last line.
#   script          the script (Base64 of its UTF-8 bytes; for "encoded" the
#                   argument itself)
# The answers are a JSON array of {name, exit, lines}.
#
# The wrappers themselves are run for real, as the system starts PowerShell,
# by the tests of the wrappers; here their two ends (standard input and the
# exit code) are bound to this batch, so that many scripts cost one start.

param([string]$ManifestPath, [string]$AnswerPath)

$ErrorActionPreference = 'Stop'
Import-Module (Join-Path $PSScriptRoot 'VelmoraSim/VelmoraSim.psd1')
$utf8 = [System.Text.UTF8Encoding]::new($false)
$marker = 'VELMORA_ERROR|'

function Invoke-Entry($entry) {
  $bytes = [System.Convert]::FromBase64String($entry.script)
  $source = if ($entry.mode -eq 'encoded') {
    [System.Text.Encoding]::Unicode.GetString([System.Convert]::FromBase64String($utf8.GetString($bytes)))
  } else { $utf8.GetString($bytes) }
  Set-VelmoraSimRoot $entry.root
  $lines = New-Object 'System.Collections.Generic.List[string]'
  $exit = & {
    $ErrorActionPreference = 'Stop'
    try {
      $block = [ScriptBlock]::Create($source)
      if ($entry.mode -eq 'discard') {
        & $block | Out-Null
      } else {
        & $block | ForEach-Object { $lines.Add([string]$_) }
      }
      0
    } catch {
      if ($entry.mode -eq 'encoded') { $lines.Add([string]$_.Exception.Message) } else { $lines.Add($marker + [string]$_.Exception.Message) }
      1
    }
  }
  [pscustomobject]@{ name = $entry.name; exit = $exit; lines = @($lines) }
}

$manifest = [System.IO.File]::ReadAllText($ManifestPath, $utf8) | ConvertFrom-Json
$answers = foreach ($entry in $manifest) { Invoke-Entry $entry }
[System.IO.File]::WriteAllText($AnswerPath, (ConvertTo-Json -InputObject @($answers) -Depth 4), $utf8)
