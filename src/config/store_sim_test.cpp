// The store's cases that need the simulation: injected failures and holds of
// the platform calls, and the data folder's protection as the simulation
// records it.

#include "config/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "config/config_test_util.h"
#include "platform/paths.h"
#include "platform/sim/sim.h"
#include "testing/status_matchers.h"
#include "testing/wait.h"

namespace velmora::config {
namespace {

using ::velmora::testing::ErrorIs;
using ::velmora::testing::IsOkAndHolds;

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace sim = platform::sim;
using test_files::ReadRawFile;
using test_files::StrayTempFiles;

constexpr std::string_view kDataDirSddl = "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
constexpr auto kOwnerOnly = fs::perms::owner_all;

fs::perms permsOf(const std::string& path) {
  return fs::status(path).permissions() & fs::perms::mask;
}

class StoreSimTest : public test_files::ConfigTest {};

TEST_F(StoreSimTest, SavedFilesAreOwnerOnly) {
  ASSERT_TRUE(SaveJSON("sample.json", 1));
  EXPECT_EQ(permsOf(Path("sample.json")), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(StoreSimTest, FailedSaveKeepsOldFileAndRemovesTemporary) {
  for (std::string_view op :
       {"ReplaceFile", "WritableFile::Sync", "WritableFile::Write", "WritableFile::Close"}) {
    SCOPED_TRACE(op);
    sim::ClearFaultsForTest();
    ASSERT_TRUE(SaveJSON("sample.json", std::string("old")));
    const std::string before = ReadRawFile("sample.json");

    sim::InjectFaultForTest(op, Error("disk gone"));
    auto saved = SaveJSON("sample.json", std::string("new"));
    ASSERT_THAT(saved, ErrorIs("disk gone"));
    EXPECT_EQ(ReadRawFile("sample.json"), before);
    EXPECT_EQ(StrayTempFiles(), std::vector<std::string>{});
  }
}

TEST_F(StoreSimTest, EnsureDirsCreatesFoldersAndTakesOverTheDataFolder) {
  // A folder that a standard user made first, open to everyone.
  fs::create_directories(BaseDir());
  fs::permissions(BaseDir(), fs::perms::all);

  ASSERT_TRUE(EnsureDirs());
  for (std::string_view sub : {"logs", "cache", "bin"}) {
    EXPECT_TRUE(fs::is_directory(Path(sub))) << sub;
  }
  EXPECT_EQ(permsOf(BaseDir()), kOwnerOnly);
  auto applied = sim::AppliedFolderSddlForTest(BaseDir());
  EXPECT_THAT(applied, IsOkAndHolds(kDataDirSddl));
  EXPECT_TRUE(EnsureDirs());
}

TEST_F(StoreSimTest, EverySaveProtectsTheDataFolderAgain) {
  ASSERT_TRUE(SaveJSON("sample.json", 1));
  fs::permissions(BaseDir(), fs::perms::all);
  ASSERT_TRUE(SaveJSON("sample.json", 2));
  EXPECT_EQ(permsOf(BaseDir()), kOwnerOnly);
}

TEST_F(StoreSimTest, ProtectionFailuresAreReportedWithTheirStep) {
  struct Case {
    std::string_view op;
    std::string_view text;
  };
  for (Case c : {Case{"SecurityDescriptorFromSddl", "data directory security descriptor: refused"},
                 Case{"DaclOf", "data directory DACL: refused"},
                 Case{"SetFolderDaclAndOwner", "protect data directory: refused"}}) {
    SCOPED_TRACE(c.op);
    sim::ClearFaultsForTest();
    ASSERT_TRUE(SaveJSON("sample.json", 1));
    sim::InjectFaultForTest(c.op, Error("refused"));

    auto ensured = EnsureDirs();
    ASSERT_THAT(ensured, ErrorIs(c.text));

    auto saved = SaveJSON("sample.json", 2);
    ASSERT_THAT(saved, ErrorIs(c.text));
    EXPECT_EQ(ReadRawFile("sample.json"), "1");
    EXPECT_TRUE(StrayTempFiles().empty());
  }
}

TEST_F(StoreSimTest, LoadsNeverWaitForASaveToReachTheDisk) {
  ASSERT_OK(SaveBytes("settings.json", "old"));
  // While the save's move is being flushed, loads of the file and of another
  // one go on, and the file already reads as saved.
  ASSERT_OK(SaveBytes("other.json", "other"));
  std::atomic<bool> loaded{false};
  bool loadedDuringFlush = false;
  std::string seen, other;
  std::thread reader;
  sim::InjectHookForTest("FlushMovedFile", [&] {
    reader = std::thread([&] {
      seen = LoadBytes("settings.json").value_or("failed");
      other = LoadBytes("other.json").value_or("failed");
      loaded = true;
    });
    loadedDuringFlush = testing::WaitUntil([&] { return loaded.load(); }, 20s);
  });
  EXPECT_OK(SaveBytes("settings.json", "new"));
  sim::ClearFaultsForTest();
  reader.join();
  EXPECT_TRUE(loadedDuringFlush);
  EXPECT_EQ(seen, "new");
  EXPECT_EQ(other, "other");

}

// A save whose new content is in place is done: a flush
// that fails after the move does not turn it into a failed save, which would
// have its callers undo or misreport what the file already holds.
TEST_F(StoreSimTest, AFlushThatFailsAfterTheMoveLeavesTheSaveDone) {
  ASSERT_OK(SaveBytes("settings.json", "old"));
  sim::InjectFaultForTest("FlushMovedFile", Error("disk gone"));
  EXPECT_OK(SaveBytes("settings.json", "newer"));
  sim::ClearFaultsForTest();
  EXPECT_THAT(LoadBytes("settings.json"), IsOkAndHolds(std::string("newer")));
  EXPECT_TRUE(StrayTempFiles().empty());
}

TEST_F(StoreSimTest, BaseDirFallsBackToTheWindowsVolume) {
  // In the simulation the system volume is the sim root itself, so every
  // fallback lands on the same folder; what matters is that none gives up.
  const std::string expected = platform::JoinPath({root_.path(), "ProgramData", "Velmora"});
  struct Case {
    std::vector<std::string_view> faults;
  };
  for (const Case& c :
       {Case{{}}, Case{{"GetKnownFolder"}}, Case{{"GetKnownFolder", "WindowsDirectory"}}}) {
    SCOPED_TRACE(c.faults.size());
    sim::ClearFaultsForTest();
    for (auto op : c.faults) sim::InjectFaultForTest(op, Error("unavailable"));
    EXPECT_EQ(BaseDir(), expected);
    EXPECT_EQ(Path("a/../servers.json"), platform::JoinPath({expected, "servers.json"}));
  }
}

TEST_F(StoreSimTest, BinDirIsTheDataFolderWhenTheInstallPlaceIsUnknown) {
  const std::string installed =
      platform::JoinPath({root_.path(), "Program Files", "Velmora", "Velmora.exe"});
  const std::string dataBin = platform::JoinPath({BaseDir(), "bin"});
  for (std::string_view fault : {"ExecutablePath", "GetKnownFolder"}) {
    SCOPED_TRACE(fault);
    sim::ClearFaultsForTest();
    root_.SetExecutablePath(installed);
    sim::InjectFaultForTest(fault, Error("unavailable"));
    EXPECT_EQ(BinDir(), dataBin);
    EXPECT_EQ(BinPath("xray.exe"), platform::JoinPath({dataBin, "xray.exe"}));
  }
}

}  // namespace
}  // namespace velmora::config
