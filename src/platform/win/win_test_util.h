#pragma once

// Test helpers of the win backend.

#include <windows.h>

namespace velmora::platform::win {

// Whether the tests run under wine, which does not act as Windows in a few
// places; those tests say so by name and are skipped there.
inline bool RunningUnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace velmora::platform::win
