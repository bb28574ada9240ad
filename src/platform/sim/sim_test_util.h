#pragma once

// Test helper: a fresh sim root for one test.
//
//   TEST(StoreTest, SavesAndLoads) {
//     velmora::platform::sim::TestRoot root;   // everything below lives in root.path()
//     ...
//   }
//
// The constructor makes a new temporary folder, points the simulation at it and
// clears the user, executable, environment and fault overrides; the destructor clears them
// again and removes the folder. One TestRoot at a time.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "platform/environment.h"
#include "platform/sim/sim.h"

namespace velmora::platform::sim {

class TestRoot {
 public:
  TestRoot() {
    std::error_code ec;
    std::string pattern =
        (std::filesystem::temp_directory_path(ec) / "velmora-sim-XXXXXX").string();
    if (ec) pattern = "/tmp/velmora-sim-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      // Going on would let the test work in the real sim root.
      std::fprintf(stderr, "cannot make a temporary sim root from %s\n", pattern.c_str());
      std::abort();
    }
    path_ = pattern;
    Reset();
    SetRootForTest(path_);
  }
  ~TestRoot() {
    Reset();
    SetRootForTest("");
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TestRoot(const TestRoot&) = delete;
  TestRoot& operator=(const TestRoot&) = delete;

  const std::string& path() const { return path_; }
  // The path that ExecutablePath answers until the root goes (a path inside it).
  void SetExecutablePath(std::string exe) const { SetExecutablePathForTest(std::move(exe)); }

 private:
  static void Reset() {
    ClearFaultsForTest();
    SetUserForTest("");
    SetExecutablePathForTest("");
    ClearEnvironmentForTest();
  }

  std::string path_;
};

}  // namespace velmora::platform::sim
