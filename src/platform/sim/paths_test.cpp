#include "platform/paths.h"

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace velmora::platform {
namespace {

struct PathCase {
  std::string_view in;
  std::string_view want;
};

TEST(PlatformPaths, CleanPathResolvesLexically) {
  const PathCase cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc/", "abc"},
      {"/abc//def///", "/abc/def"},
      {"abc/./def", "abc/def"},
      {"./abc", "abc"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"abc/../../def", "../def"},
      {"../../abc", "../../abc"},
      {"..", ".."},
      {"/..", "/"},
      {"/../abc", "/abc"},
      {"/abc/../../..", "/"},
      {"abc/./../def/", "def"},
      {"a/..b/.c", "a/..b/.c"},
      {"/Program Files/Velmora/./bin/", "/Program Files/Velmora/bin"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << "in: " << c.in;
}

TEST(PlatformPaths, JoinSkipsEmptyPartsAndCleans) {
  EXPECT_EQ(JoinPath({}), "");
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(JoinPath({"/root/", "ProgramData", "Velmora"}), "/root/ProgramData/Velmora");
  EXPECT_EQ(JoinPath({"/root", "", "bin"}), "/root/bin");
  EXPECT_EQ(JoinPath({"a", "../b"}), "b");
  EXPECT_EQ(JoinPath({"", "a"}), "a");
  EXPECT_EQ(PathSeparator(), "/");
}

TEST(PlatformPaths, DirAndBase) {
  const PathCase dirs[] = {{"", "."},         {"a", "."},    {"/a", "/"}, {"/a/b", "/a"},
                           {"/a/b/", "/a/b"}, {"a//b", "a"}, {"/", "/"},  {"a/./b/c", "a/b"}};
  for (const auto& c : dirs) EXPECT_EQ(DirName(c.in), c.want) << "in: " << c.in;
  const PathCase bases[] = {{"", "."},     {"/", "/"},      {"///", "/"},        {"a", "a"},
                            {"/a/b", "b"}, {"/a/b//", "b"}, {"x.json", "x.json"}};
  for (const auto& c : bases) EXPECT_EQ(BaseName(c.in), c.want) << "in: " << c.in;
}

TEST(PlatformPaths, AbsPathUsesTheWorkingFolder) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(AbsPath("/x/../y/"), "/y");
  EXPECT_EQ(AbsPath("sub/./f"), CleanPath(std::string(cwd) + "/sub/f"));
  EXPECT_EQ(AbsPath(""), CleanPath(cwd));
}

}  // namespace
}  // namespace velmora::platform
