#pragma once

// Test helpers for the settings tests: a fresh test root per test, and raw access
// to files of the data folder that bypasses the store, so that tests can plant
// damaged files and check the exact bytes a save wrote.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "config/store.h"
#include "platform/paths.h"
#include "platform/test_root.h"

namespace velmora::config::test_files {

// Every test of the settings records runs in its own test root.
class ConfigTest : public ::testing::Test {
 protected:
  platform::TestRoot root_;
};

inline void WriteRawFile(std::string_view name, std::string_view bytes) {
  const std::filesystem::path path = Path(name);
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

// The file's bytes, or "<missing>" when it does not exist.
inline std::string ReadRawFile(std::string_view name) {
  std::ifstream in(Path(name), std::ios::binary);
  if (!in) return "<missing>";
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Temporary files of saves left in the data folder (".<name>-<digits>.tmp").
inline std::vector<std::string> StrayTempFiles() {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(BaseDir(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".") && name.ends_with(".tmp")) found.push_back(name);
  }
  return found;
}

}  // namespace velmora::config::test_files
