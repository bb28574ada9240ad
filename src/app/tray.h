#pragma once

// The tray icon and its menu (open the window, or quit the application): its
// texts and its carried icon. The tray task itself is in app.h.

#include <string_view>

namespace velmora::app {

inline constexpr std::string_view kTrayTooltip = "Velmora";
inline constexpr std::string_view kTrayOpenTitle = "Открыть Velmora";
inline constexpr std::string_view kTrayOpenTooltip = "Показать окно";
inline constexpr std::string_view kTrayQuitTitle = "Выход";
inline constexpr std::string_view kTrayQuitTooltip = "Закрыть приложение";

inline constexpr int kTrayOpenItem = 1;
inline constexpr int kTrayQuitItem = 2;

// The carried tray icon: an ICO of five PNG images (16 to 64 pixels).
std::string_view TrayIcon();

}  // namespace velmora::app
