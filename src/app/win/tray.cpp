#include "app/win/tray.h"

#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>

#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"
#include "platform/win/wide.h"

namespace velmora::app::win_shell {

namespace {

using platform::win::Wide;

// Brings the icon up to date with the tooltip and the icon file kept.
constexpr UINT kTrayRefreshMessage = WM_APP + 3;

struct MenuEntry {
  int id = 0;  // 0: a separator
  std::wstring title;
  std::wstring tooltip;
};

// One tray. The window and everything drawn on it belong to the tray's thread;
// what other threads may touch is under mu.
struct Tray {
  explicit Tray(TrayOptions o) : options(std::move(o)) {}
  const TrayOptions options;

  // Guards the fields up to window: set by the facility's calls, read by the
  // tray's thread.
  std::mutex mu;
  std::wstring tooltip;
  std::string ico;
  std::vector<MenuEntry> menu;
  std::function<void(int)> onClick;
  bool stopAsked = false;
  bool shown = false;  // the icon was added: changes go to it through the window
  HWND window = nullptr;

  // The tray's thread only.
  UINT taskbarCreated = 0;
  HICON icon = nullptr;
  HWND itemTip = nullptr;
};

void click(Tray& tray, int id) {
  std::function<void(int)> onClick;
  {
    std::lock_guard lock(tray.mu);
    onClick = tray.onClick;
  }
  if (onClick && id != 0) onClick(id);
}

// The icon from the carried file at the size the system draws small icons at.
HICON makeIcon(const std::string& ico) {
  const int cx = GetSystemMetrics(SM_CXSMICON), cy = GetSystemMetrics(SM_CYSMICON);
  const std::string_view image = detail::IcoImageForSize(ico, cx);
  if (image.empty()) return nullptr;
  std::string bytes(image);  // the call wants a writable buffer
  return CreateIconFromResourceEx(reinterpret_cast<PBYTE>(bytes.data()),
                                  static_cast<DWORD>(bytes.size()), TRUE, 0x00030000, cx, cy,
                                  LR_DEFAULTCOLOR);
}

NOTIFYICONDATAW iconData(Tray& tray) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = tray.window;
  data.uID = kTrayIconId;
  data.uFlags = NIF_MESSAGE | NIF_TIP;
  data.uCallbackMessage = kTrayIconMessage;
  std::wstring tip;
  {
    std::lock_guard lock(tray.mu);
    tip = tray.tooltip;
  }
  wcsncpy(data.szTip, tip.c_str(), std::size(data.szTip) - 1);
  if (tray.icon != nullptr) {
    data.uFlags |= NIF_ICON;
    data.hIcon = tray.icon;
  }
  return data;
}

// Brings the icon up to date, adding it when it is not there (yet, or any
// more, after the taskbar was made again).
void showIcon(Tray& tray) {
  std::string ico;
  {
    std::lock_guard lock(tray.mu);
    ico = tray.ico;
  }
  if (tray.icon != nullptr) DestroyIcon(tray.icon);
  tray.icon = makeIcon(ico);
  NOTIFYICONDATAW data = iconData(tray);
  if (Shell_NotifyIconW(NIM_MODIFY, &data)) return;
  if (!Shell_NotifyIconW(NIM_ADD, &data)) log::Line("tray: the icon could not be added");
}

void removeIcon(Tray& tray) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = tray.window;
  data.uID = kTrayIconId;
  Shell_NotifyIconW(NIM_DELETE, &data);
  if (tray.icon != nullptr) DestroyIcon(tray.icon);
  tray.icon = nullptr;
}

// The tooltip of the selected menu item, shown beside the cursor (a menu has
// no tooltips of its own).
void showItemTip(Tray& tray, const std::wstring& text) {
  if (tray.itemTip == nullptr) {
    tray.itemTip = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr,
                                   WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP, CW_USEDEFAULT,
                                   CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, tray.window,
                                   nullptr, GetModuleHandleW(nullptr), nullptr);
    if (tray.itemTip == nullptr) return;
    TOOLINFOW tool{};
    tool.cbSize = TTTOOLINFOW_V2_SIZE;
    tool.uFlags = TTF_TRACK | TTF_ABSOLUTE;
    tool.hwnd = tray.window;
    tool.uId = 1;
    tool.lpszText = const_cast<wchar_t*>(L"");
    SendMessageW(tray.itemTip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
  }
  TOOLINFOW tool{};
  tool.cbSize = TTTOOLINFOW_V2_SIZE;
  tool.hwnd = tray.window;
  tool.uId = 1;
  SendMessageW(tray.itemTip, TTM_TRACKACTIVATE, FALSE, reinterpret_cast<LPARAM>(&tool));
  if (text.empty()) return;
  tool.lpszText = const_cast<wchar_t*>(text.c_str());
  SendMessageW(tray.itemTip, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&tool));
  POINT at{};
  GetCursorPos(&at);
  SendMessageW(tray.itemTip, TTM_TRACKPOSITION, 0, MAKELPARAM(at.x + 16, at.y + 16));
  SendMessageW(tray.itemTip, TTM_TRACKACTIVATE, TRUE, reinterpret_cast<LPARAM>(&tool));
}

void onMenuSelect(Tray& tray, WPARAM wParam, LPARAM lParam) {
  std::wstring text;
  const bool closed = HIWORD(wParam) == 0xFFFF && lParam == 0;
  if (!closed && (HIWORD(wParam) & MF_POPUP) == 0) {
    std::lock_guard lock(tray.mu);
    for (const MenuEntry& entry : tray.menu) {
      if (entry.id != 0 && entry.id == LOWORD(wParam)) text = entry.tooltip;
    }
  }
  showItemTip(tray, text);
}

void showMenu(Tray& tray) {
  HMENU menu = CreatePopupMenu();
  if (menu == nullptr) return;
  {
    std::lock_guard lock(tray.mu);
    for (const MenuEntry& entry : tray.menu) {
      if (entry.id == 0) {
        AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      } else {
        AppendMenuW(menu, MF_STRING, static_cast<UINT_PTR>(entry.id), entry.title.c_str());
      }
    }
  }
  POINT at{};
  GetCursorPos(&at);
  // Without the foreground the menu would stay open when the user clicks
  // elsewhere; the message after it lets the menu close properly.
  SetForegroundWindow(tray.window);
  TrackPopupMenu(menu, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, 0, tray.window, nullptr);
  PostMessageW(tray.window, WM_NULL, 0, 0);
  DestroyMenu(menu);
  showItemTip(tray, L"");
}

LRESULT CALLBACK trayWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* tray = reinterpret_cast<Tray*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (tray == nullptr) return DefWindowProcW(window, message, wParam, lParam);
  try {
    if (message == kTrayIconMessage) {
      if (LOWORD(lParam) == WM_LBUTTONUP) click(*tray, tray->options.leftClickItem);
      if (LOWORD(lParam) == WM_RBUTTONUP) showMenu(*tray);
      return 0;
    }
    if (message == tray->taskbarCreated && message != 0) {
      showIcon(*tray);
      return 0;
    }
    switch (message) {
      case WM_COMMAND:
        if (HIWORD(wParam) == 0) click(*tray, LOWORD(wParam));
        return 0;
      case WM_MENUSELECT:
        onMenuSelect(*tray, wParam, lParam);
        return 0;
      case WM_QUERYENDSESSION:
        return TRUE;
      case WM_ENDSESSION:
        if (wParam && tray->options.onSessionEnd) tray->options.onSessionEnd();
        return 0;
      case kTrayRefreshMessage:
        showIcon(*tray);
        return 0;
      case kTrayStopMessage:
        DestroyWindow(window);
        return 0;
      case WM_DESTROY:
        removeIcon(*tray);
        if (tray->itemTip != nullptr) DestroyWindow(tray->itemTip);
        tray->itemTip = nullptr;
        PostQuitMessage(0);
        return 0;
      default:
        break;
    }
  } catch (...) {
    log::Line("tray: handling a window message failed");
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

bool registerTrayClass() {
  static const bool registered = [] {
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_BAR_CLASSES};
    InitCommonControlsEx(&controls);
    WNDCLASSEXW cls{};
    cls.cbSize = sizeof cls;
    cls.lpfnWndProc = trayWindowProc;
    cls.hInstance = GetModuleHandleW(nullptr);
    cls.lpszClassName = kTrayWindowClass.data();
    return RegisterClassExW(&cls) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  }();
  return registered;
}

// The tray's thread: the window, the ready callback, the icon, then the
// window's messages until the tray is stopped.
void runTray(Tray& tray, const std::function<void()>& onReady) {
  if (!registerTrayClass()) {
    log::Printf("tray: the window class could not be registered (error {})", GetLastError());
    return;
  }
  // A top-level window, never shown: a message-only window would not hear
  // TaskbarCreated or the end of the session, which are broadcast.
  HWND window = CreateWindowExW(WS_EX_TOOLWINDOW, kTrayWindowClass.data(), L"Velmora tray",
                                WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, GetModuleHandleW(nullptr),
                                nullptr);
  if (window == nullptr) {
    log::Printf("tray: its window could not be made (error {})", GetLastError());
    return;
  }
  SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&tray));
  tray.taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
  // The program runs elevated, the taskbar does not: let its message through.
  if (tray.taskbarCreated != 0) {
    ChangeWindowMessageFilterEx(window, tray.taskbarCreated, MSGFLT_ALLOW, nullptr);
  }
  bool stopAsked = false;
  {
    std::lock_guard lock(tray.mu);
    tray.window = window;
    stopAsked = tray.stopAsked;
  }
  if (!stopAsked) {
    if (onReady) onReady();
    showIcon(tray);
    std::lock_guard lock(tray.mu);
    tray.shown = true;
  } else {
    DestroyWindow(window);
  }
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  std::lock_guard lock(tray.mu);
  tray.window = nullptr;
  tray.shown = false;
}

}  // namespace

std::shared_ptr<TrayFacility> MakeTray(TrayOptions options) {
  auto tray = std::make_shared<Tray>(std::move(options));
  auto facility = std::make_shared<TrayFacility>();
  facility->run = [tray](std::function<void()> onReady, std::function<void(int)> onClick) {
    {
      std::lock_guard lock(tray->mu);
      tray->onClick = std::move(onClick);
    }
    runTray(*tray, onReady);
  };
  // Before the icon is shown (from the ready callback) these only keep what
  // they are given; later ones bring the icon up to date through its window.
  facility->setTooltip = [tray](const std::string& tooltip) {
    std::lock_guard lock(tray->mu);
    tray->tooltip = Wide(tooltip);
    if (tray->shown) PostMessageW(tray->window, kTrayRefreshMessage, 0, 0);
  };
  facility->setIcon = [tray](std::string_view ico) {
    std::lock_guard lock(tray->mu);
    tray->ico = std::string(ico);
    if (tray->shown) PostMessageW(tray->window, kTrayRefreshMessage, 0, 0);
  };
  facility->addItem = [tray](int id, const std::string& title, const std::string& tooltip) {
    std::lock_guard lock(tray->mu);
    tray->menu.push_back(MenuEntry{id, Wide(title), Wide(tooltip)});
  };
  facility->addSeparator = [tray] {
    std::lock_guard lock(tray->mu);
    tray->menu.push_back(MenuEntry{});
  };
  facility->quit = [tray] {
    std::lock_guard lock(tray->mu);
    tray->stopAsked = true;
    if (tray->window != nullptr) PostMessageW(tray->window, kTrayStopMessage, 0, 0);
  };
  return facility;
}

namespace detail {

std::string_view IcoImageForSize(std::string_view ico, int size) {
  auto byte = [&](size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(ico[at])); };
  auto u16 = [&](size_t at) { return byte(at) | byte(at + 1) << 8; };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  if (ico.size() < 6 || u16(0) != 0 || u16(2) != 1) return {};
  std::string_view best;
  int bestSize = 0;
  for (unsigned i = 0, count = u16(4); i < count && 6 + 16 * (i + 1) <= ico.size(); ++i) {
    const size_t entry = 6 + 16 * i;
    const int width = byte(entry) == 0 ? 256 : static_cast<int>(byte(entry));
    const size_t length = u32(entry + 8), offset = u32(entry + 12);
    if (length == 0 || offset > ico.size() || length > ico.size() - offset) continue;
    // Large enough beats too small; among the large enough the smallest, among
    // the too small the largest.
    const bool better = best.empty() ||
                        (width >= size && (bestSize < size || width < bestSize)) ||
                        (width < size && bestSize < size && width > bestSize);
    if (better) {
      best = ico.substr(offset, length);
      bestSize = width;
    }
  }
  return best;
}

}  // namespace detail

}  // namespace velmora::app::win_shell
