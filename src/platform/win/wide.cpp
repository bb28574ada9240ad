#include "platform/win/wide.h"

#include <windows.h>

#include <climits>
#include <system_error>

namespace velmora::platform::win {

std::wstring Wide(std::string_view utf8) {
  if (utf8.empty() || utf8.size() > INT_MAX) return {};
  const int size = static_cast<int>(utf8.size());
  const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  std::wstring out(static_cast<size_t>(length), L'\0');
  if (length > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), length);
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty() || utf16.size() > INT_MAX) return {};
  const int size = static_cast<int>(utf16.size());
  const int length = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(length), '\0');
  if (length > 0) {
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, out.data(), length, nullptr, nullptr);
  }
  return out;
}

Result<std::wstring> WideArgument(std::string_view utf8) {
  if (utf8.find('\0') != std::string_view::npos) {
    return Fail(Error("invalid argument", std::make_error_code(std::errc::invalid_argument)));
  }
  return Wide(utf8);
}

}  // namespace velmora::platform::win
