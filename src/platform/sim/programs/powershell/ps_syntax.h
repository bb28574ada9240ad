#pragma once

// The little of PowerShell's syntax the stand-in reads: single-quoted literals
// (ended by any of the five quote characters U+0027 and U+2018 to U+201B, each
// written twice inside to stand for itself) and the lines of a script.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::standin::powershell {

// The length of a single-quote character at byte `i` of `s`, or 0.
size_t QuoteAt(std::string_view s, size_t i);

// The value of the single-quoted literal that makes up all of `text`; nullopt
// when `text` is not exactly one literal.
std::optional<std::string> LiteralValue(std::string_view text);

// The lines of a script (split at line feeds, a carriage return before one
// dropped) that begin outside any literal; nullopt when a literal is never
// closed, which PowerShell refuses to parse.
std::optional<std::vector<std::string_view>> CodeLines(std::string_view script);

// The values of a PowerShell array of single-quoted literals that makes up all
// of `text`: "@()" or "@('a','b',...)"; nullopt for anything else.
std::optional<std::vector<std::string>> LiteralArray(std::string_view text);

// The values of `line` read against `pattern`, in which "{L}" stands for one
// single-quoted literal and "{N}" for a decimal number; the rest must match
// exactly, and the whole line must be used. Nullopt when it does not match.
std::optional<std::vector<std::string>> MatchLine(std::string_view line, std::string_view pattern);

}  // namespace velmora::standin::powershell
