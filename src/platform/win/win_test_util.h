#pragma once

// Tests of the win backend: whether they run under wine, which does not act as
// Windows for some calls (such a test says so by name and skips).

#include <windows.h>

namespace velmora::platform::win {

inline bool RunningUnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace velmora::platform::win
