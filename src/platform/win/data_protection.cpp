#include "platform/data_protection.h"

#include <windows.h>
#include <dpapi.h>

#include <climits>

#include "platform/win/win_error.h"

namespace velmora::platform {
namespace {

// CryptProtectData or CryptUnprotectData over `input`, without entropy and
// without any prompt; the system's blob is wiped and freed before returning.
Result<std::string> transform(std::string_view input, bool protect) {
  const char* what = protect ? "protect data" : "unprotect data";
  if (input.size() > UINT_MAX) return Fail(win::WinError(what, ERROR_INVALID_PARAMETER));
  DATA_BLOB in{static_cast<DWORD>(input.size()),
               reinterpret_cast<BYTE*>(const_cast<char*>(input.data()))};
  DATA_BLOB out{};
  const BOOL done = protect ? CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr,
                                               CRYPTPROTECT_UI_FORBIDDEN, &out)
                            : CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr,
                                                 CRYPTPROTECT_UI_FORBIDDEN, &out);
  if (!done) return Fail(win::LastError(what));
  std::string result(reinterpret_cast<const char*>(out.pbData), out.cbData);
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return result;
}

}  // namespace

Result<std::string> ProtectForCurrentUser(std::string_view plain) {
  return transform(plain, true);
}

Result<std::string> UnprotectForCurrentUser(std::string_view blob) {
  return transform(blob, false);
}

}  // namespace velmora::platform
