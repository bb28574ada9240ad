#include "platform/internet_options.h"

#include <windows.h>
#include <wininet.h>
// <wininet.h> names InternetSetOptionW so; ours is platform::InternetSetOption.
#undef InternetSetOption

#include <string>
#include <system_error>

#include "platform/win/win_error.h"

namespace velmora::platform {

Status InternetSetOption(uint32_t option) {
  if (::InternetSetOptionW(nullptr, option, nullptr, 0)) return Ok();
  const std::string what = "InternetSetOption " + std::to_string(option);
  const DWORD code = GetLastError();
  if (code == ERROR_SUCCESS) {
    return Fail(Error(what + ": invalid argument", std::make_error_code(std::errc::invalid_argument)));
  }
  return Fail(win::WinError(what, code));
}

}  // namespace velmora::platform
