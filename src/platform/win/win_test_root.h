#pragma once

// Test helper: a fresh folder that the known folders, the temporary folder and
// (when a test sets it) the executable path point into while it lives. Used
// through platform/test_root.h. One TestRoot at a time.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <utility>

#include "platform/paths.h"
#include "platform/win/folder_redirect.h"

namespace velmora::platform::win {

class TestRoot {
 public:
  TestRoot() {
    std::error_code ec;
    const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
    std::random_device random;
    for (int attempt = 0; attempt < 100 && !ec; ++attempt) {
      std::filesystem::path candidate = temp / ("velmora-test-" + std::to_string(random()));
      if (std::filesystem::create_directory(candidate, ec)) {
        folder_ = candidate;
        break;
      }
    }
    if (folder_.empty()) {
      // Going on would let the test work in the real folders.
      std::fprintf(stderr, "cannot make a temporary test root: %s\n", ec.message().c_str());
      std::abort();
    }
    const std::u8string utf8 = folder_.u8string();
    path_ = CleanPath(std::string(utf8.begin(), utf8.end()));
    SetExecutablePathForTest("");
    SetFolderRootForTest(path_);
  }
  ~TestRoot() {
    SetFolderRootForTest("");
    SetExecutablePathForTest("");
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  TestRoot(const TestRoot&) = delete;
  TestRoot& operator=(const TestRoot&) = delete;

  const std::string& path() const { return path_; }
  // The path that ExecutablePath answers until the root goes (a path inside it).
  void SetExecutablePath(std::string exe) const { SetExecutablePathForTest(std::move(exe)); }

 private:
  std::filesystem::path folder_;
  std::string path_;
};

}  // namespace velmora::platform::win
