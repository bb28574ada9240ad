// The tray under wine (whose desktop has a notification area): its window, the
// icon added, brought back with a new taskbar and removed, its commands and
// clicks, and its menu.

#include "app/win/tray.h"

#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/tray.h"
#include "app/win/window_test_util.h"
#include "testing/wait.h"

namespace velmora::app::win_shell {
namespace {

using namespace std::chrono_literals;
using ::velmora::testing::WaitUntil;

constexpr auto kTrayWait = 30s;

static_assert(kTrayIconMessage == WM_APP + 1 && kTrayStopMessage == WM_APP + 2);

// Whether the notification area holds the icon of `window`.
bool iconShown(HWND window) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = kTrayIconId;
  data.uFlags = NIF_TIP;
  wcscpy(data.szTip, L"Velmora");
  return Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
}

// The items of an open popup menu: titles, "-" for a separator.
std::vector<std::wstring> openMenuItems() {
  HWND menuWindow = TopLevelWindow(GetCurrentProcessId(), L"#32768");
  if (menuWindow == nullptr || !IsWindowVisible(menuWindow)) return {};
  auto menu = reinterpret_cast<HMENU>(SendMessageW(menuWindow, 0x01E1 /* MN_GETHMENU */, 0, 0));
  std::vector<std::wstring> items;
  for (int i = 0, count = GetMenuItemCount(menu); i < count; ++i) {
    if (GetMenuState(menu, i, MF_BYPOSITION) & MF_SEPARATOR) {
      items.push_back(L"-");
      continue;
    }
    wchar_t title[64] = {};
    GetMenuStringW(menu, i, title, 64, MF_BYPOSITION);
    items.push_back(title);
  }
  return items;
}

struct RunningTray {
  std::shared_ptr<TrayFacility> facility = MakeTray(TrayOptions{.leftClickItem = kTrayOpenItem});
  std::mutex mu;
  std::vector<int> clicks;
  std::thread thread;

  RunningTray() {
    thread = std::thread([this] {
      facility->run(
          [this] {
            facility->setTooltip(std::string(kTrayTooltip));
            facility->setIcon(TrayIcon());
            facility->addItem(kTrayOpenItem, std::string(kTrayOpenTitle),
                              std::string(kTrayOpenTooltip));
            facility->addSeparator();
            facility->addItem(kTrayQuitItem, std::string(kTrayQuitTitle),
                              std::string(kTrayQuitTooltip));
          },
          [this](int id) {
            std::lock_guard lock(mu);
            clicks.push_back(id);
          });
    });
  }
  ~RunningTray() {
    facility->quit();
    if (thread.joinable()) thread.join();
  }
  std::vector<int> Clicks() {
    std::lock_guard lock(mu);
    return clicks;
  }
};

TEST(WinTray, ItsWindowShowsTheIconTakesCommandsAndClicksAndRemovesTheIconAtQuit) {
  if (!WindowsCanBeMade()) GTEST_SKIP() << "wine has no display here: no window, no tray";
  RunningTray tray;
  HWND window = nullptr;
  ASSERT_TRUE(WaitUntil(
      [&] {
        window = TopLevelWindow(GetCurrentProcessId(), kTrayWindowClass);
        return window != nullptr && iconShown(window);
      },
      kTrayWait));
  EXPECT_FALSE(IsWindowVisible(window));

  // The menu's commands and a left click on the icon (which opens the window).
  SendMessageW(window, WM_COMMAND, kTrayQuitItem, 0);
  SendMessageW(window, kTrayIconMessage, kTrayIconId, WM_LBUTTONUP);
  SendMessageW(window, WM_COMMAND, kTrayOpenItem, 0);
  EXPECT_EQ(tray.Clicks(), (std::vector<int>{kTrayQuitItem, kTrayOpenItem, kTrayOpenItem}));

  // A right click shows the menu, which a click elsewhere closes unchosen.
  PostMessageW(window, kTrayIconMessage, kTrayIconId, WM_RBUTTONUP);
  std::vector<std::wstring> items;
  EXPECT_TRUE(WaitUntil([&] { return !(items = openMenuItems()).empty(); }, kTrayWait));
  EXPECT_EQ(items, (std::vector<std::wstring>{L"Открыть Velmora", L"-", L"Выход"}));
  SendMessageW(window, WM_CANCELMODE, 0, 0);
  EXPECT_TRUE(WaitUntil([] { return openMenuItems().empty(); }, kTrayWait));
  EXPECT_EQ(tray.Clicks().size(), 3u);

  // The taskbar made again (explorer restarted) has lost the icon: it comes back.
  NOTIFYICONDATAW lost{};
  lost.cbSize = sizeof lost;
  lost.hWnd = window;
  lost.uID = kTrayIconId;
  ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &lost));
  ASSERT_FALSE(iconShown(window));
  SendMessageW(window, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_TRUE(iconShown(window));

  tray.facility->quit();
  tray.thread.join();
  EXPECT_FALSE(IsWindow(window));
  EXPECT_FALSE(iconShown(window));
}

TEST(WinTray, AQuitBeforeTheTrayRunsEndsItsRunAtOnce) {
  std::shared_ptr<TrayFacility> tray = MakeTray({});
  tray->quit();
  bool ready = false;
  tray->run([&] { ready = true; }, [](int) {});
  EXPECT_FALSE(ready);
}

TEST(WinTray, TheIconImageIsTheSmallestAtLeastAsLargeAsAsked) {
  // The carried icon holds 16, 24, 32, 48 and 64 pixels.
  const std::string_view ico = TrayIcon();
  auto widthOf = [&](int size) -> int {
    const std::string_view image = detail::IcoImageForSize(ico, size);
    if (image.size() < 24 || image.substr(1, 3) != "PNG") return -1;
    // The PNG's IHDR width, big-endian at byte 16.
    return static_cast<unsigned char>(image[18]) << 8 | static_cast<unsigned char>(image[19]);
  };
  const std::vector<std::pair<int, int>> cases = {
      {16, 16}, {20, 24}, {32, 32}, {40, 48}, {64, 64}, {96, 64}, {1, 16}};
  for (const auto& [asked, chosen] : cases) EXPECT_EQ(widthOf(asked), chosen) << asked;
  EXPECT_TRUE(detail::IcoImageForSize("", 16).empty());
  EXPECT_TRUE(detail::IcoImageForSize(ico.substr(0, 20), 16).empty());  // entries cut off
}

}  // namespace
}  // namespace velmora::app::win_shell
