// The page's browser window under wine: Edge's app window on a fresh address
// (a stand-in for Edge, started through the desktop's shell as the real one
// is, records what it was started with and shows a window titled as the
// page), brought forward rather than opened again while it is open, and the
// default browser when Edge is not installed.

#include "app/win/page_window.h"

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/win/page_window_test_util.h"
#include "app/win/window_test_util.h"
#include "testing/wait.h"

namespace velmora::app::win_shell {
namespace {

using namespace std::chrono_literals;
using ::velmora::testing::WaitUntil;

constexpr auto kWindowWait = 60s;

PageWindowOptions pageOptions(int& addresses) {
  return PageWindowOptions{
      .title = "Velmora",
      .width = 1100,
      .height = 760,
      .pageAddress =
          [&addresses]() -> Result<std::string> {
        return "http://127.0.0.1:9/#code=" + std::to_string(++addresses);
      },
  };
}

struct BrowserOverride {
  explicit BrowserOverride(std::string program) { detail::SetBrowserProgramForTest(program); }
  ~BrowserOverride() {
    detail::SetBrowserProgramForTest(std::nullopt);
    detail::SetDefaultBrowserForTest(nullptr);
  }
};

TEST(WinPageWindow, OpensEdgesAppWindowOnAFreshAddressAndBringsItForwardWhileItIsOpen) {
  if (!WindowsCanBeMade()) GTEST_SKIP() << "wine has no display here: no browser window";
  BrowserStandIn edge;
  BrowserOverride browser(edge.program());
  int addresses = 0;
  PageWindow page(pageOptions(addresses));

  page.Show();
  ASSERT_TRUE(WaitUntil([&] { return edge.Launches().size() == 1; }, kWindowWait));
  const std::vector<std::string> args = edge.Launches()[0];
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[0], "--app=http://127.0.0.1:9/#code=1");
  EXPECT_EQ(args[1], "--window-size=1100,760");
  EXPECT_EQ(args[2].rfind("--user-data-dir=", 0), 0u) << args[2];
  EXPECT_TRUE(args[2].ends_with("\\Velmora\\Browser")) << args[2];
  EXPECT_EQ(args[3], "--no-first-run");

  // Open (even minimised): it comes forward, on no new address.
  HWND window = nullptr;
  ASSERT_TRUE(WaitUntil([&] { return (window = edge.Window()) != nullptr; }, kWindowWait));
  ShowWindow(window, SW_MINIMIZE);
  ASSERT_TRUE(WaitUntil([&] { return IsIconic(window) != FALSE; }, kWindowWait));
  page.Show();
  EXPECT_TRUE(WaitUntil([&] { return !IsIconic(window); }, kWindowWait));
  EXPECT_EQ(edge.Launches().size(), 1u);
  EXPECT_EQ(addresses, 1);

  // Closed: a new window on a new address.
  PostMessageW(window, WM_CLOSE, 0, 0);
  ASSERT_TRUE(WaitUntil([&] { return !IsWindow(window); }, kWindowWait));
  page.Show();
  ASSERT_TRUE(WaitUntil([&] { return edge.Launches().size() == 2; }, kWindowWait));
  EXPECT_EQ(edge.Launches()[1][0], "--app=http://127.0.0.1:9/#code=2");
}

TEST(WinPageWindow, WithoutEdgeTheDefaultBrowserOpensAFreshAddressEachTime) {
  BrowserOverride browser("");
  std::mutex mu;
  std::vector<std::string> opened;
  detail::SetDefaultBrowserForTest([&](const std::string& address) {
    std::lock_guard lock(mu);
    opened.push_back(address);
  });
  int addresses = 0;
  PageWindow page(pageOptions(addresses));
  page.Show();
  page.Show();
  std::lock_guard lock(mu);
  EXPECT_EQ(opened, (std::vector<std::string>{"http://127.0.0.1:9/#code=1",
                                              "http://127.0.0.1:9/#code=2"}));
}

}  // namespace
}  // namespace velmora::app::win_shell
