#include "platform/paths.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/folders.h"

namespace velmora::platform {
namespace {

TEST(WinPaths, CleanKeepsThePrefixAndNeverClimbsAboveARoot) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"C:\\a\\b\\..\\c", "C:\\a\\c"},
      {"C:/a//b/./c/", "C:\\a\\b\\c"},
      {"C:\\..\\..", "C:\\"},
      {"c:", "c:"},
      {"C:a\\..\\..\\b", "C:..\\b"},
      {"\\\\server\\share\\x\\..\\y", "\\\\server\\share\\y"},
      {"\\\\server\\share\\..", "\\\\server\\share"},
      {"\\a\\..\\..\\b", "\\b"},
      {"a\\..\\..\\b", "..\\b"},
      {"", "."},
      {".\\", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(WinPaths, JoinDirAndBase) {
  EXPECT_EQ(JoinPath({"C:\\Program Files", "", "Velmora", "bin\\xray.exe"}),
            "C:\\Program Files\\Velmora\\bin\\xray.exe");
  EXPECT_EQ(DirName("C:\\ProgramData\\Velmora\\servers.json"), "C:\\ProgramData\\Velmora");
  EXPECT_EQ(DirName("C:\\x"), "C:\\");
  EXPECT_EQ(DirName("x"), ".");
  EXPECT_EQ(BaseName("C:\\ProgramData\\Velmora\\"), "Velmora");
  EXPECT_EQ(BaseName("C:\\"), "C:\\");
  EXPECT_EQ(BaseName("dir/file.txt"), "file.txt");
}

TEST(WinPaths, AbsoluteAgainstTheWorkingFolder) {
  const std::string cwd = CleanPath(std::filesystem::current_path().string());
  EXPECT_EQ(AbsPath("sub\\..\\file"), JoinPath({cwd, "file"}));
  EXPECT_EQ(AbsPath("D:\\x\\..\\y"), "D:\\y");
}

TEST(WinFolders, KnownFoldersAreAbsoluteAndOnAVolume) {
  for (KnownFolder folder : {KnownFolder::ProgramData, KnownFolder::ProgramFiles,
                             KnownFolder::LocalAppData}) {
    auto path = GetKnownFolder(folder);
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_FALSE(VolumeName(*path).empty()) << *path;
  }
  auto system32 = System32Directory();
  auto windows = WindowsDirectory();
  ASSERT_TRUE(system32 && windows);
  EXPECT_EQ(DirName(*system32), CleanPath(*windows));
  auto temp = TempDirectory();
  ASSERT_TRUE(temp);
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(*temp)));
  EXPECT_EQ(VolumeName("\\\\server\\share\\dir"), "\\\\server\\share");
  EXPECT_EQ(VolumeName("relative\\dir"), "");
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(exe->ends_with(".exe")) << *exe;
}

}  // namespace
}  // namespace velmora::platform
