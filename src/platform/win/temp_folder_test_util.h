#pragma once

// A fresh folder under the temporary folder for one test, removed with all it
// holds afterwards. Paths are given in UTF-8, as the platform layer takes them.

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/win/wide.h"

namespace velmora::platform::win {

class TempFolder {
 public:
  TempFolder() {
    static std::atomic<unsigned> counter{0};
    // Process ids repeat (under wine from one run to the next), so a name in use
    // is passed over.
    const std::wstring stem = L"velmora-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(GetTickCount64()) + L"-";
    do {
      path_ = std::filesystem::temp_directory_path() / (stem + std::to_wstring(++counter));
    } while (!std::filesystem::create_directory(path_));
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  std::string path() const { return Narrow(path_.wstring()); }
  // `name` (UTF-8) inside the folder.
  std::string At(std::string_view name) const { return path() + "\\" + std::string(name); }

 private:
  std::filesystem::path path_;
};

// std::filesystem's view of a UTF-8 path (its narrow strings are the ANSI code page).
inline std::filesystem::path FsPath(std::string_view utf8) {
  return std::filesystem::path(Wide(utf8));
}

}  // namespace velmora::platform::win
