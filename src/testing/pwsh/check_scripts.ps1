# Reads every script of a manifest with PowerShell's own parser and writes one
# verdict per script. Run as:
#   pwsh -NoProfile -NonInteractive -File check_scripts.ps1 <manifest.json> <verdicts.json>
#
# The manifest is a JSON object:
#   references  [{key, encoding, script, placeholders}]: scripts built with
#               placeholder words in place of the outside values
#   (every text is a file named by its path)
#   scripts     [{name, encoding, script, reference, values, numbers}]:
#     name       what the verdict is reported under
#     encoding   "utf8": the texts are UTF-8 bytes, decoded as PowerShell
#                decodes a script read from standard input (invalid bytes
#                become U+FFFD); "utf16": they are -EncodedCommand arguments
#                (Base64 of UTF-16LE)
#     script     the file of the script as the system writes it
#     reference  optional: the key of the same builder's reference
#     values     with a reference: [{placeholder, value}], the value's file
#                encoded as the script
#     numbers    optional: decimal numbers that must stand as number constants
#
# Each script must parse without error and hold none of the syntax that Windows
# PowerShell 5.1 lacks or reads otherwise. A reference's placeholders must each
# be a single-quoted literal of its own, and a script built from it must have
# the same tokens, each literal of a placeholder holding exactly the value: so
# every outside value is one single-quoted string constant equal to it, and
# changes nothing else.
#
# The verdicts are a JSON array of {name, problems}; an empty list is a pass.

param([string]$ManifestPath, [string]$VerdictPath)

$ErrorActionPreference = 'Stop'
$utf8 = [Text.UTF8Encoding]::new($false)

function ConvertFrom-Payload([string]$path, [string]$encoding) {
  $bytes = [IO.File]::ReadAllBytes($path)
  if ($encoding -eq 'utf16') {
    # An -EncodedCommand argument: Base64 text whose bytes are UTF-16LE.
    return [Text.Encoding]::Unicode.GetString([Convert]::FromBase64String($utf8.GetString($bytes)))
  }
  return $utf8.GetString($bytes)
}

# The list under `name` of a manifest entry; empty when it has none.
function Get-List($entry, [string]$name) {
  $property = $entry.PSObject.Properties[$name]
  if ($property) { return @($property.Value) }
  return @()
}

function Read-Script([string]$text) {
  $tokens = $null
  $errors = $null
  $ast = [System.Management.Automation.Language.Parser]::ParseInput($text, [ref]$tokens, [ref]$errors)
  [pscustomobject]@{ Ast = $ast; Tokens = $tokens; Errors = $errors }
}

function Get-Where($ast) {
  'line ' + $ast.Extent.StartLineNumber + ' ("' + (Get-Short $ast.Extent.Text) + '")'
}

function Get-Short([string]$text) {
  if ($text.Length -gt 80) { $text = $text.Substring(0, 80) + '...' }
  $text -replace '[\r\n]+', ' '
}

# Syntax that Windows PowerShell 5.1 lacks, and forms that it reads otherwise
# than PowerShell 7.
function Get-SyntaxProblems($ast) {
  $found = New-Object 'System.Collections.Generic.List[string]'
  $L = 'System.Management.Automation.Language'
  foreach ($node in $ast.FindAll({ $true }, $true)) {
    $type = $node.GetType().Name
    switch ($type) {
      'TernaryExpressionAst' { $found.Add('the ?: operator, which Windows PowerShell 5.1 lacks, at ' + (Get-Where $node)) }
      'PipelineChainAst' { $found.Add('a && or || chain, which Windows PowerShell 5.1 lacks, at ' + (Get-Where $node)) }
      'BinaryExpressionAst' {
        if ([string]$node.Operator -eq 'QuestionQuestion') { $found.Add('the ?? operator, which Windows PowerShell 5.1 lacks, at ' + (Get-Where $node)) }
      }
      'AssignmentStatementAst' {
        if ([string]$node.Operator -eq 'QuestionQuestionEquals') { $found.Add('the ??= operator, which Windows PowerShell 5.1 lacks, at ' + (Get-Where $node)) }
      }
      { $_ -in 'MemberExpressionAst', 'InvokeMemberExpressionAst', 'IndexExpressionAst' } {
        if ($node.PSObject.Properties['NullConditional'] -and $node.NullConditional) {
          $found.Add('a ?. or ?[] access, which Windows PowerShell 5.1 lacks, at ' + (Get-Where $node))
        }
        if ($type -ne 'IndexExpressionAst' -and $node.Static -and $node.Expression -is [System.Management.Automation.Language.TypeExpressionAst] -and
            $node.Member -is [System.Management.Automation.Language.StringConstantExpressionAst] -and
            ($node.Expression.TypeName.FullName -replace '^System\.', '') -eq 'Text.Encoding' -and $node.Member.Value -eq 'Default') {
          $found.Add('[Text.Encoding]::Default, the ANSI code page in Windows PowerShell 5.1 but UTF-8 in PowerShell 7, at ' + (Get-Where $node))
        }
      }
      'ScriptBlockAst' {
        if ($node.PSObject.Properties['CleanBlock'] -and $node.CleanBlock) { $found.Add('a clean block, which Windows PowerShell 5.1 lacks, at ' + (Get-Where $node)) }
      }
      'FileRedirectionAst' {
        $target = $node.Location
        if (-not ($target -is [System.Management.Automation.Language.VariableExpressionAst] -and $target.VariablePath.UserPath -eq 'null')) {
          $found.Add('a redirection into a file, whose encoding differs between Windows PowerShell 5.1 and PowerShell 7, at ' + (Get-Where $node))
        }
      }
      'CommandAst' {
        $name = $node.GetCommandName()
        $parameters = @($node.CommandElements | Where-Object { $_ -is [System.Management.Automation.Language.CommandParameterAst] })
        if ($name -in 'Set-Content', 'Add-Content', 'Out-File', 'Get-Content', 'Export-Csv', 'Import-Csv') {
          $encoding = @($parameters | Where-Object { $_.ParameterName -eq 'Encoding' })
          if ($encoding.Count -eq 0) {
            $found.Add($name + ' without -Encoding, whose default differs between Windows PowerShell 5.1 and PowerShell 7, at ' + (Get-Where $node))
          } else {
            $at = [array]::IndexOf($node.CommandElements, $encoding[0])
            $value = if ($encoding[0].Argument) { $encoding[0].Argument } elseif ($at + 1 -lt $node.CommandElements.Count) { $node.CommandElements[$at + 1] } else { $null }
            $text = if ($value) { [string]$value.Extent.Text -replace "^['""]|['""]$", '' } else { '' }
            if ($text -in 'Byte', 'UTF8', 'Default', 'OEM', 'String', 'Unknown') {
              $found.Add('-Encoding ' + $text + ', which Windows PowerShell 5.1 and PowerShell 7 read differently, at ' + (Get-Where $node))
            }
          }
        }
        foreach ($p in $parameters) {
          if ($p.ParameterName -eq 'AsByteStream') { $found.Add('-AsByteStream, which Windows PowerShell 5.1 lacks, at ' + (Get-Where $node)) }
        }
      }
    }
  }
  $found
}

# What is known of a reference script: its tokens' kinds and texts with the
# placeholders' tokens blanked, and where each placeholder's token stands.
function Read-Reference($reference, $values) {
  $read = Read-Script (ConvertFrom-Payload $reference.script $reference.encoding)
  $problems = New-Object 'System.Collections.Generic.List[string]'
  foreach ($e in $read.Errors) { $problems.Add('the reference script does not parse: ' + $e.Message) }
  if ($read.Errors.Count -eq 0) { foreach ($p in (Get-SyntaxProblems $read.Ast)) { $problems.Add($p) } }
  $texts = [string[]]$read.Tokens.Text
  $slots = @{}
  for ($i = 0; $i -lt $read.Tokens.Count; $i++) {
    $token = $read.Tokens[$i]
    foreach ($placeholder in $values) {
      if (-not $token.Text.Contains($placeholder)) { continue }
      if ($token.Kind -eq 'StringLiteral' -and $token.Value -ceq $placeholder) {
        $slots[$i] = $placeholder
        $texts[$i] = ''
      } else {
        $problems.Add('the value of ' + $placeholder + ' is not a single-quoted literal of its own: ' + (Get-Short $token.Text))
      }
    }
  }
  foreach ($placeholder in $values) {
    if ($slots.Values -notcontains $placeholder) { $problems.Add('the value of ' + $placeholder + ' does not stand in the script') }
  }
  [pscustomobject]@{ Kinds = [int[]]$read.Tokens.Kind; Texts = $texts; Slots = $slots; Problems = $problems }
}

function Test-Entry($entry, $references) {
  $problems = New-Object 'System.Collections.Generic.List[string]'
  $script = ConvertFrom-Payload $entry.script $entry.encoding
  $read = Read-Script $script
  foreach ($e in $read.Errors) {
    $problems.Add('parse error at line ' + $e.Extent.StartLineNumber + ', column ' + $e.Extent.StartColumnNumber + ': ' + $e.Message)
  }
  if ($read.Errors.Count -gt 0) { return $problems }

  $texts = [string[]]$read.Tokens.Text
  foreach ($n in (Get-List $entry 'numbers')) {
    $text = [string]$n
    $at = [Array]::IndexOf($texts, $text)
    while ($at -ge 0 -and $read.Tokens[$at].Kind -ne 'Number') { $at = [Array]::IndexOf($texts, $text, $at + 1) }
    if ($at -lt 0) { $problems.Add('the number ' + $text + ' is not a number constant of its own') }
  }

  if (-not $entry.PSObject.Properties['reference']) {
    foreach ($p in (Get-SyntaxProblems $read.Ast)) { $problems.Add($p) }
    return $problems
  }
  # The reference's own check covers the syntax: a script whose tokens are the
  # reference's, literals aside, has its syntax.
  $reference = $references[$entry.reference]
  foreach ($p in $reference.Problems) { $problems.Add($p) }
  $values = @{}
  foreach ($v in (Get-List $entry 'values')) { $values[$v.placeholder] = ConvertFrom-Payload $v.value $entry.encoding }
  $kinds = [int[]]$read.Tokens.Kind
  if (-not [Linq.Enumerable]::SequenceEqual($kinds, $reference.Kinds)) {
    $count = [Math]::Min($kinds.Count, $reference.Kinds.Count)
    $at = 0
    while ($at -lt $count -and $kinds[$at] -eq $reference.Kinds[$at]) { $at++ }
    $seen = if ($at -lt $read.Tokens.Count) { Get-Short $read.Tokens[$at].Text } else { 'the end' }
    $problems.Add('the script''s tokens differ from the reference''s at token ' + $at + ' ("' + $seen + '")')
    return $problems
  }
  foreach ($slot in $reference.Slots.GetEnumerator()) {
    $token = $read.Tokens[$slot.Key]
    $want = $values[$slot.Value]
    if ($token.Kind -ne 'StringLiteral' -or $token.Value -cne $want) {
      $problems.Add('the value of ' + $slot.Value + ' is not one single-quoted literal equal to it: ' + (Get-Short $token.Text))
    }
    $texts[$slot.Key] = ''
  }
  if (-not [Linq.Enumerable]::SequenceEqual($texts, $reference.Texts)) {
    $at = 0
    while ($texts[$at] -ceq $reference.Texts[$at]) { $at++ }
    $problems.Add('the script differs from the reference outside the values at token ' + $at + ' ("' + (Get-Short $texts[$at]) + '")')
  }
  $problems
}

$manifest = [IO.File]::ReadAllText($ManifestPath, $utf8) | ConvertFrom-Json
$references = @{}
foreach ($r in $manifest.references) {
  $references[$r.key] = Read-Reference $r @($r.placeholders)
}
$verdicts = foreach ($entry in $manifest.scripts) {
  $problems = @(try { Test-Entry $entry $references } catch { 'the check failed: ' + $_.Exception.Message })
  [pscustomobject]@{ name = $entry.name; problems = $problems }
}
[IO.File]::WriteAllText($VerdictPath, (ConvertTo-Json -InputObject @($verdicts) -Depth 4), $utf8)
