#pragma once

// Whether the Windows tests run under wine, which does not act as Windows for
// some calls (such a test says so by name and skips).

#include <windows.h>

namespace velmora::win {

inline bool RunningUnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace velmora::win
