#pragma once

// The page in a window of the system's browser (this build has no WebView2):
// a window of Microsoft Edge in app mode when it is installed (its App Paths
// entry), with a browser profile of Velmora's own, else a tab of the default
// browser. The program runs elevated; the browser is started through the
// desktop's shell, so that it runs as the logged-on user, not elevated, where
// Windows allows. The address it is given opens the page once only (a
// one-time code), since other processes can read a command line.

#include <functional>
#include <optional>
#include <string>

#include "common/error.h"

namespace velmora::app::win_shell {

struct PageWindowOptions {
  std::string title;  // the page's title, by which its window is found again
  int width = 0, height = 0;
  // A fresh address that opens the page once.
  std::function<Result<std::string>()> pageAddress;
};

class PageWindow {
 public:
  explicit PageWindow(PageWindowOptions options);

  // Brings the page's window forward (un-minimised) when it is open; otherwise
  // opens a new one on a fresh address. Safe from any thread.
  void Show();

 private:
  PageWindowOptions options_;
};

namespace detail {

// Test-only: `program` stands in for Edge ("": Edge is not installed);
// nullopt brings the real look-up back.
void SetBrowserProgramForTest(std::optional<std::string> program);
// Test-only: the default browser's opening of an address, nullptr for the real
// one.
void SetDefaultBrowserForTest(std::function<void(const std::string& address)> open);

}  // namespace detail

}  // namespace velmora::app::win_shell
