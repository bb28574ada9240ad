#include "xray/assets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/paths.h"
#include "platform/sim/sim.h"
#include "platform/sim/sim_test_util.h"

namespace velmora::xray {
namespace {

namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Which carried files of `dir` were written since the snapshot: each file is
// hard-linked aside, and a rewrite always puts a new file at the path.
class WriteSnapshot {
 public:
  WriteSnapshot(const std::string& dir, const std::string& aside) : dir_(dir), aside_(aside) {
    fs::remove_all(aside_);
    fs::create_directories(aside_);
    for (const EmbeddedAsset& asset : EmbeddedAssets()) {
      fs::create_hard_link(fs::path(dir_) / asset.name, fs::path(aside_) / asset.name);
    }
  }
  std::vector<std::string> Rewritten() const {
    std::vector<std::string> names;
    for (const EmbeddedAsset& asset : EmbeddedAssets()) {
      std::error_code ec;
      if (!fs::equivalent(fs::path(dir_) / asset.name, fs::path(aside_) / asset.name, ec)) {
        names.emplace_back(asset.name);
      }
    }
    return names;
  }

 private:
  std::string dir_;
  std::string aside_;
};

std::vector<std::string> temporaryFiles(const std::string& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".velmora-asset-")) found.push_back(name);
  }
  return found;
}

class AssetsTest : public ::testing::Test {
 protected:
  platform::sim::TestRoot root_;
  const std::string dir_ = extractTargetDir();
};

TEST_F(AssetsTest, CarriesTheCoreAndItsFilesInOrder) {
  std::vector<std::string> names;
  for (const EmbeddedAsset& asset : EmbeddedAssets()) {
    names.emplace_back(asset.name);
    EXPECT_GE(asset.bytes.size(), asset.minimumSize) << asset.name;
  }
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
            (std::vector<std::string>{"xray.exe", "geoip.dat", "geosite.dat", "wintun.dll"}));
}

TEST_F(AssetsTest, FillsAnEmptyBinFolderThenWritesNothing) {
  ASSERT_FALSE(fs::exists(dir_));
  ASSERT_TRUE(ExtractAssets());
  for (const EmbeddedAsset& asset : EmbeddedAssets()) {
    const std::string path = platform::JoinPath({dir_, asset.name});
    EXPECT_EQ(readFile(path), asset.bytes) << asset.name;
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::mask, fs::perms(asset.mode))
        << asset.name;
  }
  WriteSnapshot snapshot(dir_, root_.path() + "/aside");

  ASSERT_TRUE(ExtractAssets());
  EXPECT_TRUE(snapshot.Rewritten().empty());
  EXPECT_TRUE(temporaryFiles(dir_).empty());
}

TEST_F(AssetsTest, RewritesOnlyTheFileWithOneChangedByte) {
  ASSERT_TRUE(ExtractAssets());
  const std::string geoip = platform::JoinPath({dir_, "geoip.dat"});
  std::string damaged = readFile(geoip);
  damaged[damaged.size() / 2] ^= 0x01;  // same size, one byte off
  writeFile(geoip, damaged);
  WriteSnapshot snapshot(dir_, root_.path() + "/aside");

  ASSERT_TRUE(ExtractAssets());
  EXPECT_EQ(readFile(geoip), EmbeddedAssets()[1].bytes);
  EXPECT_EQ(snapshot.Rewritten(), std::vector<std::string>{"geoip.dat"});
}

TEST_F(AssetsTest, TargetThatCannotBeReplacedKeepsItsContent) {
  ASSERT_TRUE(ExtractAssets());
  // A folder where a file belongs, and a file that cannot be replaced (as a
  // program still running from it on Windows).
  const std::string geosite = platform::JoinPath({dir_, "geosite.dat"});
  fs::remove(geosite);
  fs::create_directory(geosite);
  EXPECT_FALSE(ExtractAssets());
  EXPECT_TRUE(fs::is_directory(geosite));
  EXPECT_TRUE(temporaryFiles(dir_).empty());

  fs::remove(geosite);
  ASSERT_TRUE(ExtractAssets());
  const std::string wintun = platform::JoinPath({dir_, "wintun.dll"});
  writeFile(wintun, "old content");
  platform::sim::InjectFaultForTest("ReplaceFile", Error("Access is denied."));
  EXPECT_FALSE(ExtractAssets());
  EXPECT_EQ(readFile(wintun), "old content");
  EXPECT_TRUE(temporaryFiles(dir_).empty());
}

TEST_F(AssetsTest, ShortCarriedCopyIsNeverWrittenAndOthersStillAre) {
  const std::string dir = platform::JoinPath({root_.path(), "other", "bin"});
  const std::vector<EmbeddedAsset> table = {
      {"cut.exe", 64, 0755, "only a few bytes"},
      {"whole.dat", 4, 0644, "enough bytes"},
  };
  EXPECT_FALSE(extractAssetsInto(table, dir));
  EXPECT_FALSE(fs::exists(platform::JoinPath({dir, "cut.exe"})));
  EXPECT_EQ(readFile(platform::JoinPath({dir, "whole.dat"})), "enough bytes");
}

TEST_F(AssetsTest, UncreatableFolderFailsAtOnce) {
  const std::string blocker = platform::JoinPath({root_.path(), "blocker"});
  writeFile(blocker, "a file");
  const std::vector<EmbeddedAsset> table = {{"whole.dat", 1, 0644, "bytes"}};
  EXPECT_FALSE(extractAssetsInto(table, platform::JoinPath({blocker, "bin"})));
}

TEST_F(AssetsTest, MatchesOnlyARegularFileWithTheSameBytes) {
  fs::create_directories(dir_);
  const std::string path = platform::JoinPath({dir_, "sample.dat"});
  writeFile(path, "abc");
  EXPECT_TRUE(embeddedAssetMatches(path, "abc"));
  EXPECT_FALSE(embeddedAssetMatches(path, "abd"));
  EXPECT_FALSE(embeddedAssetMatches(path, "abcd"));
  EXPECT_FALSE(embeddedAssetMatches(platform::JoinPath({dir_, "missing.dat"}), ""));
  EXPECT_FALSE(embeddedAssetMatches(dir_, ""));
}

}  // namespace
}  // namespace velmora::xray
