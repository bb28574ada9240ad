#pragma once

// The tray of the Windows program: a notification icon (Shell_NotifyIconW) on
// a hidden window of its own, served by the thread that runs the facility. A
// left click on the icon clicks one item of the menu, a right click shows the
// menu; an item's tooltip is shown beside it while it is selected. The icon
// comes back when the taskbar is made again (explorer restarted), and the
// window also hears the end of the user's session.

#include <functional>
#include <memory>
#include <string_view>

#include "app/window.h"

namespace velmora::app::win_shell {

// The window's class, and the messages it takes besides WM_COMMAND (an item's
// id in its low word clicks that item): the icon's own message (WM_APP + 1,
// the mouse message in lParam) and a stop (WM_APP + 2).
inline constexpr std::wstring_view kTrayWindowClass = L"VelmoraTrayWindow";
inline constexpr unsigned kTrayIconMessage = 0x8000 + 1;
inline constexpr unsigned kTrayStopMessage = 0x8000 + 2;
// The icon's id beside its window.
inline constexpr unsigned kTrayIconId = 1;

struct TrayOptions {
  // The item a left click on the icon clicks (0: none).
  int leftClickItem = 0;
  // The session ends (log-off, shut-down): called on the tray's thread, and the
  // session may end as soon as it returns.
  std::function<void()> onSessionEnd;
};

std::shared_ptr<TrayFacility> MakeTray(TrayOptions options);

namespace detail {
// The image of an ICO file for icons of `size` pixels: the smallest that is at
// least that large, else the largest; "" when the file holds none.
std::string_view IcoImageForSize(std::string_view ico, int size);
}  // namespace detail

}  // namespace velmora::app::win_shell
