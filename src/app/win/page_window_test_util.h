#pragma once

// The browser's stand-in of the page window's tests, copied into a folder of
// the test's own (programs/browser-stand-in.exe beside the test binary): what
// each start was given, and the window it shows for an app window.

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/win/window_test_util.h"
#include "platform/folders.h"
#include "platform/paths.h"
#include "platform/win/temp_folder_test_util.h"
#include "platform/win/wide.h"
#include "testing/wait.h"

namespace velmora::app::win_shell {

class BrowserStandIn {
 public:
  BrowserStandIn() {
    const std::string self = platform::ExecutablePath().value_or("");
    const std::string source =
        platform::JoinPath({platform::DirName(self), VELMORA_WIN_BROWSER_STAND_IN});
    std::error_code ec;
    std::filesystem::copy_file(platform::win::FsPath(source), platform::win::FsPath(program_), ec);
  }
  ~BrowserStandIn() {
    // Its windows (and so its processes) go before its folder does.
    for (HWND window : TopLevelWindows(0, L"", L"Velmora")) {
      if (isOurs(window)) PostMessageW(window, WM_CLOSE, 0, 0);
    }
    (void)::velmora::testing::WaitUntil([&] { return Window() == nullptr; },
                                        std::chrono::seconds(30));
  }
  BrowserStandIn(const BrowserStandIn&) = delete;
  BrowserStandIn& operator=(const BrowserStandIn&) = delete;

  const std::string& program() const { return program_; }

  // The arguments of each start so far, in order.
  std::vector<std::vector<std::string>> Launches() const {
    std::ifstream in(platform::win::FsPath(program_ + ".log"), std::ios::binary);
    std::vector<std::vector<std::string>> launches;
    std::vector<std::string> args;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) {
        args.push_back(line);
        continue;
      }
      launches.push_back(args);
      args.clear();
    }
    return launches;
  }

  // Its window titled as the page, once it shows one.
  HWND Window() const {
    for (HWND window : TopLevelWindows(0, L"", L"Velmora")) {
      if (IsWindowVisible(window) && isOurs(window)) return window;
    }
    return nullptr;
  }

 private:
  bool isOurs(HWND window) const {
    const std::wstring image = imageOf(window), program = platform::win::Wide(program_);
    return CompareStringOrdinal(image.c_str(), static_cast<int>(image.size()), program.c_str(),
                                static_cast<int>(program.size()), TRUE) == CSTR_EQUAL;
  }

  static std::wstring imageOf(HWND window) {
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) return L"";
    wchar_t path[MAX_PATH * 2];
    DWORD size = MAX_PATH * 2;
    const bool read = QueryFullProcessImageNameW(process, 0, path, &size);
    CloseHandle(process);
    return read ? std::wstring(path, size) : L"";
  }

  platform::win::TempFolder folder_;
  std::string program_ = folder_.At("msedge.exe");
};

}  // namespace velmora::app::win_shell
