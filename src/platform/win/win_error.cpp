#include "platform/win/win_error.h"

#include <windows.h>

#include <fmt/format.h>

#include "platform/win/wide.h"

namespace velmora::platform::win {

std::error_code WinErrorCode(uint32_t code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
      return std::make_error_code(std::errc::no_such_file_or_directory);
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
      return std::make_error_code(std::errc::permission_denied);
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return std::make_error_code(std::errc::file_exists);
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return std::make_error_code(std::errc::device_or_resource_busy);
    case ERROR_DIR_NOT_EMPTY:
      return std::make_error_code(std::errc::directory_not_empty);
    case ERROR_TIMEOUT:
    case WAIT_TIMEOUT:
      return std::make_error_code(std::errc::timed_out);
    default:
      return {static_cast<int>(code), std::system_category()};
  }
}

namespace {

std::string systemMessage(uint32_t code) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length > 0 && buffer != nullptr) {
    text = Narrow(std::wstring_view(buffer, length));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '.')) {
      text.pop_back();
    }
  }
  if (buffer != nullptr) LocalFree(buffer);
  if (text.empty()) text = "system error";
  return text;
}

}  // namespace

Error WinError(std::string what, uint32_t code) {
  return Error(fmt::format("{}: {} (code {})", what, systemMessage(code), code),
               WinErrorCode(code));
}

Error WinErrorReason(uint32_t code) {
  return Error(fmt::format("{} (code {})", systemMessage(code), code), WinErrorCode(code));
}

Error LastError(std::string what) {
  const DWORD code = GetLastError();
  return WinError(std::move(what), code);
}

}  // namespace velmora::platform::win
