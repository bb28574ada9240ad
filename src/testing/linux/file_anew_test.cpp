// The helpers that put a file where a tool stands: the name ends as the new
// file whole, and a file linked to that name, such as the build's own program
// behind a stand-in of a sim root, is left as it was.

#include "testing/linux/file_anew.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "platform/sim/sim_test_util.h"
#include "platform/sim/standins.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

std::string bytesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(FileAnew, ANameLinkedToAnotherFileIsReplacedNotWrittenThrough) {
  const platform::sim::TestRoot root;
  const std::string built = root.path() + "/built.exe";
  const std::string installed = root.path() + "/tools/installed.exe";
  std::ofstream(built, std::ios::binary) << "the built program";
  fs::create_directories(root.path() + "/tools");
  ASSERT_EQ(::link(built.c_str(), installed.c_str()), 0);

  ASSERT_TRUE(PutScriptAnew(installed, "exit 3"));
  EXPECT_EQ(bytesOf(built), "the built program");
  EXPECT_EQ(statOf(built).st_nlink, 1u);
  EXPECT_EQ(bytesOf(installed), "#!/bin/sh\nexit 3\n");
  EXPECT_EQ(statOf(installed).st_mode & 07777, 0755u);
  EXPECT_EQ(std::system(("'" + installed + "'").c_str()), 3 << 8);

  ASSERT_TRUE(WriteFileAnew(installed, "data", 0600));
  EXPECT_EQ(bytesOf(installed), "data");
  EXPECT_EQ(statOf(installed).st_mode & 07777, 0600u);
  // Nothing is left beside the name.
  size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(root.path() + "/tools")) ++files;
  EXPECT_EQ(files, 1u);
}

TEST(FileAnew, MakesTheFoldersAndCopiesWithTheMode) {
  const platform::sim::TestRoot root;
  const std::string from = root.path() + "/from.exe";
  ASSERT_TRUE(WriteFileAnew(from, "program", 0750));
  const std::string to = root.path() + "/a/b/to.exe";
  ASSERT_TRUE(CopyFileAnew(from, to));
  EXPECT_EQ(bytesOf(to), "program");
  EXPECT_EQ(statOf(to).st_mode & 07777, 0750u);
  EXPECT_FALSE(CopyFileAnew(root.path() + "/missing.exe", to));
  EXPECT_EQ(bytesOf(to), "program");
}

// A sim root's stand-ins are links to the build's programs: a script put in
// powershell.exe's place leaves the build's powershell.exe as it was.
TEST(FileAnew, AScriptInAStandInsPlaceLeavesTheBuildsProgram) {
  const platform::sim::TestRoot root;
  const std::string built = platform::sim::StandInProgramPath("powershell.exe");
  if (!fs::exists(built)) GTEST_SKIP() << "the PowerShell stand-in is not built";
  ASSERT_TRUE(platform::sim::InstallStandInsForRoot(root.path()));
  const std::string installed =
      root.path() + "/Windows/System32/WindowsPowerShell/v1.0/powershell.exe";
  const std::string before = bytesOf(built);
  ASSERT_GT(before.size(), 0u);

  ASSERT_TRUE(PutScriptAnew(installed, "echo disconnected"));
  EXPECT_EQ(bytesOf(installed), "#!/bin/sh\necho disconnected\n");
  EXPECT_EQ(bytesOf(built), before);
}

}  // namespace
}  // namespace velmora::testing
