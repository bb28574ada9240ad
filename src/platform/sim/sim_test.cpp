#include "platform/sim/sim.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "platform/data_protection.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/security.h"
#include "platform/sim/sim_test_util.h"
#include "testing/status_matchers.h"

namespace velmora::platform::sim {
namespace {

using ::velmora::testing::ErrorIs;

namespace fs = std::filesystem;

TEST(SimRoot, LayoutAndKnownFoldersLieInsideTheRoot) {
  TestRoot root;
  SetUserForTest("alice");
  const std::string r = root.path();
  EXPECT_EQ(Root(), r);
  EXPECT_EQ(CurrentUser(), "alice");

  EXPECT_EQ(GetKnownFolder(KnownFolder::ProgramData).value(), r + "/ProgramData");
  EXPECT_EQ(GetKnownFolder(KnownFolder::ProgramFiles).value(), r + "/Program Files");
  EXPECT_EQ(GetKnownFolder(KnownFolder::LocalAppData).value(), r + "/Users/alice/AppData/Local");
  EXPECT_EQ(WindowsDirectory().value(), r + "/Windows");
  EXPECT_EQ(System32Directory().value(), r + "/Windows/System32");
  EXPECT_EQ(TempDirectory().value(), r + "/Users/alice/AppData/Local/Temp");
  for (const char* sub :
       {"ProgramData", "Program Files", "Windows/System32", "Users/alice/AppData/Local/Temp"}) {
    EXPECT_TRUE(fs::is_directory(r + "/" + sub)) << sub;
  }
  EXPECT_EQ(DefaultVolume(), r);
}

TEST(SimRoot, TheEnvironmentNamesTheRootWhenNoTestSetOne) {
  TestRoot root;
  const std::string fromEnv = root.path() + "/env-root";
  const char* old = std::getenv("VELMORA_SIM_ROOT");
  const std::string saved = old ? old : "";
  ::setenv("VELMORA_SIM_ROOT", (fromEnv + "/").c_str(), 1);
  SetRootForTest("");
  const std::string got = Root();
  const bool laidOut = fs::is_directory(fromEnv + "/Windows/System32");
  if (old) {
    ::setenv("VELMORA_SIM_ROOT", saved.c_str(), 1);
  } else {
    ::unsetenv("VELMORA_SIM_ROOT");
  }
  SetRootForTest(root.path());
  EXPECT_EQ(got, fromEnv);
  EXPECT_TRUE(laidOut);
}

// The test binaries refuse the user's own root (src/testing/main): a look at
// it ends the process, naming it, and lays nothing out.
TEST(SimRootDeathTest, ATestThatSetNoRootEndsAtItsFirstLook) {
  TestRoot root;
  EXPECT_EQ(RootOverrideForTest(), root.path());
  const std::string home = root.path() + "/home";
  // Forked where it stands, so that the child makes no root of its own to leave.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_DEATH(
      {
        ::unsetenv("VELMORA_SIM_ROOT");
        ::setenv("HOME", home.c_str(), 1);
        SetRootForTest("");
        RefuseDefaultRootForTest();
        (void)Root();
      },
      "a test looked at the default sim root .*/home/\\.velmora-sim");
  EXPECT_FALSE(fs::exists(home));
  EXPECT_EQ(Root(), root.path());
}

TEST(SimRoot, VolumeNameIsTheRootForPathsInsideIt) {
  TestRoot root;
  const std::string r = root.path();
  const struct {
    std::string path;
    std::string want;
  } cases[] = {
      {r, r},
      {r + "/", r},
      {r + "/Windows", r},
      {r + "/ProgramData/Velmora/servers.json", r},
      {r + "/Windows/../Windows", r},
      // Lexically outside, though it starts with the same letters.
      {r + "-other/Windows", ""},
      {r + "/../elsewhere", ""},
      {"/usr/bin", ""},
      {"Windows", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(VolumeName(c.path), c.want) << "path: " << c.path;
}

TEST(SimRoot, ExecutablePathOverrideAndDefault) {
  TestRoot root;
  auto real = ExecutablePath();
  ASSERT_OK(real);
  EXPECT_TRUE(fs::equivalent(*real, "/proc/self/exe"));

  const std::string fake = root.path() + "/Program Files/Velmora/Velmora.exe";
  SetExecutablePathForTest(fake);
  EXPECT_EQ(ExecutablePath().value(), fake);
  SetExecutablePathForTest("");
  EXPECT_EQ(ExecutablePath().value(), *real);
}

TEST(SimFaults, InjectedFaultFiresUntilCleared) {
  TestRoot root;
  const std::string from = root.path() + "/a";
  const std::string to = root.path() + "/b";
  std::ofstream(from) << "x";

  InjectFaultForTest("ReplaceFile",
                     Error("access denied", std::make_error_code(std::errc::permission_denied)));
  InjectFaultForTest("GetKnownFolder", Error("element not found"));
  auto replaced = ReplaceFile(from, to);
  ASSERT_THAT(replaced, ErrorIs("access denied"));
  EXPECT_THAT(replaced, ErrorIs(std::errc::permission_denied));
  EXPECT_TRUE(fs::exists(from));
  EXPECT_FALSE(fs::exists(to));
  EXPECT_FALSE(GetKnownFolder(KnownFolder::ProgramData));
  // Other operations are not affected.
  EXPECT_TRUE(WindowsDirectory());
  EXPECT_TRUE(ReadableFile::Open(from));

  ClearFaultsForTest();
  EXPECT_TRUE(ReplaceFile(from, to));
  EXPECT_TRUE(GetKnownFolder(KnownFolder::ProgramData));
}

TEST(SimFaults, FaultNamesMatchThePublicOperations) {
  TestRoot root;
  const std::string path = root.path() + "/f";
  const Error injected("injected");
  auto check = [&](std::string_view op, auto call) {
    InjectFaultForTest(op, injected);
    auto result = call();
    ClearFaultsForTest();
    ASSERT_FALSE(result) << op;
    EXPECT_THAT(result, ErrorIs("injected")) << op;
  };
  check("WindowsDirectory", [] { return WindowsDirectory(); });
  check("ExecutablePath", [] { return ExecutablePath(); });
  check("SecurityDescriptorFromSddl", [] { return SecurityDescriptorFromSddl("D:"); });
  check("DaclOf", [] { return DaclOf(SecurityDescriptor{"D:", true, false}); });
  check("SetFolderDaclAndOwner", [&] {
    return SetFolderDaclAndOwner(root.path(), Dacl{"D:", false});
  });
  check("ProtectForCurrentUser", [] { return ProtectForCurrentUser("x"); });
  check("UnprotectForCurrentUser", [] { return UnprotectForCurrentUser("x"); });
  check("WritableFile::CreateExclusive", [&] { return WritableFile::CreateExclusive(path); });
  check("ReadableFile::Open", [&] { return ReadableFile::Open(path); });
  auto file = WritableFile::CreateExclusive(path);
  ASSERT_TRUE(file);
  check("WritableFile::Write", [&] { return file->Write("x"); });
  check("WritableFile::Sync", [&] { return file->Sync(); });
}

TEST(SimFaults, InjectedDelayWaitsOnTheClock) {
  TestRoot root;
  clock::UseFakeForTest(1'700'000'000, /*autoAdvance=*/true);
  const auto before = clock::Now();
  InjectDelayForTest("WindowsDirectory", std::chrono::seconds(30));
  auto dir = WindowsDirectory();
  const auto waited = clock::Now() - before;
  clock::UseRealForTest();
  ASSERT_TRUE(dir);
  EXPECT_GE(waited, std::chrono::seconds(30));
}

}  // namespace
}  // namespace velmora::platform::sim
