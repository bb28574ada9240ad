#include "platform/test_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/folders.h"
#include "platform/paths.h"

namespace velmora::platform {
namespace {

bool inside(const std::string& path, const std::string& root) {
  return path.starts_with(JoinPath({root, ""})) && path.size() > root.size() + 1;
}

TEST(TestRoot, KnownFoldersAndTheTemporaryFolderLieInsideItWhileItLives) {
  std::string gone;
  {
    TestRoot root;
    gone = root.path();
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(root.path())));
    for (KnownFolder folder :
         {KnownFolder::ProgramData, KnownFolder::ProgramFiles, KnownFolder::LocalAppData}) {
      auto path = GetKnownFolder(folder);
      ASSERT_TRUE(path) << path.error().message();
      EXPECT_TRUE(inside(*path, root.path())) << *path;
    }
    auto temp = TempDirectory();
    ASSERT_TRUE(temp) << temp.error().message();
    EXPECT_TRUE(inside(*temp, root.path())) << *temp;
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(*temp))) << *temp;

    const std::string exe = JoinPath({root.path(), "Program Files", "Velmora", "Velmora.exe"});
    root.SetExecutablePath(exe);
    auto answered = ExecutablePath();
    ASSERT_TRUE(answered) << answered.error().message();
    EXPECT_EQ(*answered, exe);
  }
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(gone))) << gone;

  // The executable path is the real one again under the next root.
  TestRoot next;
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe) << exe.error().message();
  EXPECT_FALSE(inside(*exe, gone)) << *exe;
}

}  // namespace
}  // namespace velmora::platform
