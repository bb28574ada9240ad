#pragma once

// Tests of the Windows program's windows (the tray's, the dialog, the page's
// browser window): whether this wine can make windows at all (it needs an X
// display: the tests run under one of their own, scripts/wine_display.sh), and
// finding the top-level windows of a process.

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

namespace velmora::app::win_shell {

// False under wine without a display: no window can be made, and a test of one
// skips, saying so.
inline bool WindowsCanBeMade() {
  HWND probe = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                               GetModuleHandleW(nullptr), nullptr);
  if (probe == nullptr) return false;
  DestroyWindow(probe);
  return true;
}

// The top-level windows of class `cls` (any when empty) and title `title` (any
// when empty) of the process `pid` (any when 0).
inline std::vector<HWND> TopLevelWindows(DWORD pid, std::wstring_view cls, std::wstring_view title) {
  struct Search {
    DWORD pid;
    std::wstring_view cls, title;
    std::vector<HWND> found;
  } search{pid, cls, title, {}};
  EnumWindows(
      [](HWND window, LPARAM param) -> BOOL {
        auto& s = *reinterpret_cast<Search*>(param);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (s.pid != 0 && owner != s.pid) return TRUE;
        wchar_t text[256] = {};
        if (!s.cls.empty() && (GetClassNameW(window, text, 256) == 0 || s.cls != text)) return TRUE;
        if (!s.title.empty() && (GetWindowTextW(window, text, 256) == 0 || s.title != text)) {
          return TRUE;
        }
        s.found.push_back(window);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

inline HWND TopLevelWindow(DWORD pid, std::wstring_view cls, std::wstring_view title = L"") {
  std::vector<HWND> found = TopLevelWindows(pid, cls, title);
  return found.empty() ? nullptr : found.front();
}

}  // namespace velmora::app::win_shell
