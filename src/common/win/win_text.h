#pragma once

// UTF-8 and UTF-16 at the edge of the Windows calls of common/win, and the
// system's own text for an error code.

#include <windows.h>

#include <string>
#include <string_view>

namespace velmora::win {

std::wstring Wide(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);
// The system's message for `code` (from `module`'s table when it has one, for
// the codes of a library such as WinHTTP), without its final full stop;
// "<what> error N" when there is none.
std::string SystemMessage(DWORD code, const wchar_t* module = nullptr, std::string_view what = "Windows");

}  // namespace velmora::win
