#pragma once

// UTF-8 ↔ UTF-16 at the edge of the Windows API. The rest of the program keeps
// text in UTF-8; only the win backend holds wide strings.

#include <string>
#include <string_view>

#include "common/error.h"

namespace velmora::platform::win {

// Ill-formed input is converted with U+FFFD in place of what cannot be read.
std::wstring Wide(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);
// Wide, for text handed to the system as a NUL-terminated string (a path, a
// name): a NUL inside would silently cut it short, so it is refused as
// std::errc::invalid_argument ("invalid argument").
Result<std::wstring> WideArgument(std::string_view utf8);

}  // namespace velmora::platform::win
