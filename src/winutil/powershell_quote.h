#pragma once

// Values handed to PowerShell. A value from outside never becomes script text of
// its own: it goes in as a single-quoted literal, and a whole script goes in as
// an encoded command, so that nothing in it is read by a command line parser.

#include <string>
#include <string_view>

namespace velmora::winutil {

// `value` as a single-quoted PowerShell literal, quotes included. PowerShell
// ends such a literal at any of five characters (the apostrophe U+0027 and the
// typographic quotes U+2018 to U+201B), so each of them is written twice, which
// PowerShell reads back as that one character. Every other byte is kept as it is.
std::string QuotePowerShellLiteral(std::string_view value);

// `script` as the argument of -EncodedCommand: UTF-16 little-endian (surrogate
// pairs above U+FFFF, invalid UTF-8 bytes as U+FFFD, no byte-order mark), then
// standard Base64.
std::string EncodePowerShellCommand(std::string_view script);

}  // namespace velmora::winutil
