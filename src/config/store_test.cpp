#include "config/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config_test_util.h"
#include "platform/paths.h"
#if defined(_WIN32)
#include <windows.h>

#include "platform/win/files_fault.h"
#include "platform/win/wide.h"
#endif
#include "testing/status_matchers.h"
#include "testing/wait.h"

namespace velmora::config {

using ::velmora::testing::ErrorIs;

struct StoreSample {
  std::string text;
  std::map<std::string, int> counts;
  std::vector<int> list;
  int n = 0;
  std::string note;
  double ratio = 0;
};
VELMORA_JSON(StoreSample, F("text", &StoreSample::text), F("counts", &StoreSample::counts),
             F("list", &StoreSample::list), F("n", &StoreSample::n),
             Opt("note", &StoreSample::note), Opt("ratio", &StoreSample::ratio))

namespace {

namespace fs = std::filesystem;
using test_files::ReadRawFile;
using test_files::StrayTempFiles;
using test_files::WriteRawFile;

class StoreTest : public test_files::ConfigTest {};

TEST_F(StoreTest, MissingFileKeepsTheTarget) {
  StoreSample target{.text = "default", .n = 7};
  ASSERT_TRUE(LoadJSON("sample.json", target));
  EXPECT_EQ(target.text, "default");
  EXPECT_EQ(target.n, 7);
  EXPECT_FALSE(Exists("sample.json"));
}

TEST_F(StoreTest, EmptyFileKeepsTheTargetButExists) {
  WriteRawFile("sample.json", "");
  StoreSample target{.text = "default"};
  ASSERT_TRUE(LoadJSON("sample.json", target));
  EXPECT_EQ(target.text, "default");
  EXPECT_TRUE(Exists("sample.json"));
}

TEST_F(StoreTest, SizeCapIsEightMebibytes) {
  struct Case {
    size_t size;
    bool accepted;
  };
  for (Case c : {Case{8388608, true}, Case{8388609, false}}) {
    SCOPED_TRACE(c.size);
    // A JSON string filling the file exactly.
    std::string bytes = "\"" + std::string(c.size - 2, 'x') + "\"";
    WriteRawFile("big.json", bytes);
    std::string target = "before";
    auto loaded = LoadJSON("big.json", target);
    if (c.accepted) {
      ASSERT_OK(loaded);
      EXPECT_EQ(target.size(), c.size - 2);
    } else {
      ASSERT_THAT(loaded, ErrorIs("configuration file is too large"));
      EXPECT_EQ(target, "before");
    }
  }
}

TEST_F(StoreTest, FolderInPlaceOfFileIsRefusedButExists) {
  fs::create_directories(Path("sample.json"));
  StoreSample target;
  auto loaded = LoadJSON("sample.json", target);
  ASSERT_THAT(loaded, ErrorIs("configuration path is not a regular file"));
  EXPECT_TRUE(Exists("sample.json"));
}

TEST_F(StoreTest, DecodeErrorIsReturnedAndFileKept) {
  WriteRawFile("sample.json", "{\"n\": ");
  StoreSample target;
  EXPECT_FALSE(LoadJSON("sample.json", target));
  EXPECT_EQ(ReadRawFile("sample.json"), "{\"n\": ");
}

TEST_F(StoreTest, SaveWritesTheExactStoredForm) {
  StoreSample value{
      .text = "<a>&b\u2028\u2029", .counts = {{"b", 2}, {"a", 1}}, .list = {1, 2}, .n = 3};
  ASSERT_TRUE(SaveJSON("sample.json", value));
  EXPECT_EQ(ReadRawFile("sample.json"),
            "{\n"
            "  \"text\": \"\\u003ca\\u003e\\u0026b\\u2028\\u2029\",\n"
            "  \"counts\": {\n"
            "    \"a\": 1,\n"
            "    \"b\": 2\n"
            "  },\n"
            "  \"list\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"n\": 3\n"
            "}");

  StoreSample back;
  ASSERT_TRUE(LoadJSON("sample.json", back));
  EXPECT_EQ(back.text, value.text);
  EXPECT_EQ(back.counts, value.counts);
  EXPECT_EQ(back.list, value.list);
  EXPECT_TRUE(StrayTempFiles().empty());
}

TEST_F(StoreTest, SaveIntoSubfolderCreatesIt) {
  ASSERT_TRUE(SaveJSON("nested/deeper/sample.json", 5));
  int back = 0;
  ASSERT_TRUE(LoadJSON("nested/deeper/sample.json", back));
  EXPECT_EQ(back, 5);
}

TEST_F(StoreTest, EncodingFailureTouchesNothing) {
  StoreSample value{.ratio = std::nan("")};
  EXPECT_FALSE(SaveJSON("sample.json", value));
  EXPECT_FALSE(fs::exists(BaseDir()));
}

TEST_F(StoreTest, StrayTemporaryFromACrashIsHarmless) {
  ASSERT_TRUE(SaveJSON("sample.json", 1));
  WriteRawFile(".sample.json-123.tmp", "2");
  ASSERT_TRUE(SaveJSON("sample.json", 3));
  EXPECT_EQ(ReadRawFile("sample.json"), "3");
  EXPECT_EQ(ReadRawFile(".sample.json-123.tmp"), "2");
}

TEST_F(StoreTest, EnsureDirsCreatesTheFolders) {
  ASSERT_TRUE(EnsureDirs());
  for (std::string_view sub : {"logs", "cache", "bin"}) {
    EXPECT_TRUE(fs::is_directory(Path(sub))) << sub;
  }
  EXPECT_TRUE(EnsureDirs());
}

TEST_F(StoreTest, ParallelSavesAndLoadsSeeWholeDocuments) {
  // Each writer's document is recognisable from its number, so a torn or
  // interleaved file shows up as a mismatch.
  auto documentOf = [](int n) {
    return StoreSample{.text = std::string(2000 + n, static_cast<char>('a' + n)), .n = n};
  };
  constexpr int kThreads = 8;
  constexpr int kRounds = 12;
  std::mutex failuresMu;
  std::vector<std::string> failures;
  auto check = [&](const Status& status, bool whole, const std::string& what) {
    if (status && whole) return;
    std::lock_guard lock(failuresMu);
    failures.push_back(what + ": " + (status ? "not the document written" : status.error().message()));
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string ownName = "own-" + std::to_string(t) + ".json";
      for (int i = 0; i < kRounds; ++i) {
        check(SaveJSON("shared.json", documentOf(t)), true, "save shared.json");
        check(SaveJSON(ownName, i), true, "save " + ownName);
        StoreSample read;
        const Status loaded = LoadJSON("shared.json", read);
        check(loaded, read.text == documentOf(read.n).text, "load shared.json");
        int own = -1;
        const Status ownLoaded = LoadJSON(ownName, own);
        check(ownLoaded, own == i, "load " + ownName);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_THAT(failures, ::testing::IsEmpty());
  EXPECT_TRUE(StrayTempFiles().empty());
}

// Saves get in beside loads that never pause: with eight
// threads loading a small file one load after another, twenty saves of it
// finish. Loads that were let in ahead of a waiting save kept it out for good.
TEST_F(StoreTest, SavesGetInBesideLoadsThatNeverPause) {
  ASSERT_OK(SaveBytes("small.json", "0"));
  constexpr int kReaders = 8;
  constexpr int kSaves = 20;
  std::atomic<bool> stop{false};
  std::atomic<int> loading{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      bool counted = false;
      while (!stop) {
        (void)LoadBytes("small.json");
        if (!counted) {
          counted = true;
          ++loading;
        }
      }
    });
  }
  ASSERT_TRUE(velmora::testing::WaitUntil([&] { return loading.load() == kReaders; },
                                          std::chrono::seconds(30)));
  std::atomic<int> saved{0};
  std::thread writer([&] {
    for (int i = 1; i <= kSaves; ++i) {
      if (SaveBytes("small.json", std::to_string(i))) ++saved;
    }
  });
  const bool finished = velmora::testing::WaitUntil([&] { return saved.load() == kSaves; },
                                                    std::chrono::seconds(30));
  const int savedInTime = saved.load();
  stop = true;
  for (auto& r : readers) r.join();
  writer.join();
  EXPECT_TRUE(finished) << savedInTime << " of " << kSaves << " saves within 30 s";
  EXPECT_EQ(saved.load(), kSaves);
}

#if defined(_WIN32)
// A save whose replace fails half-way (ReplaceFileW's
// partial failures made by the hook, as wine does not give them): the file
// ends as the old or the new whole content, the temporary file is removed
// unless it holds the only copy of the new content, and the error names the
// call that failed. Before, a 1176 or 1177 left no file, and the temporary
// file, the only new copy, was deleted.
TEST_F(StoreTest, ASaveWhoseReplaceFailsHalfWayLeavesAWholeFile) {
  struct Case {
    std::string name;
    bool movedAside;      // ReplaceFileW moved the old file to the backup name
    uint32_t code;        // and failed with this
    int failingMoves;     // moves after it that fail
    std::string content;  // what the file holds after
    bool saved;
    bool tempKept;
  };
  const std::vector<Case> cases = {
      {"1176", false, ERROR_UNABLE_TO_MOVE_REPLACEMENT, 0, "old", false, false},
      {"1177", true, ERROR_UNABLE_TO_MOVE_REPLACEMENT_2, 0, "new", true, false},
      {"1177, the new file not moved in", true, ERROR_UNABLE_TO_MOVE_REPLACEMENT_2, 1, "old",
       false, false},
      {"1177, no file moved in", true, ERROR_UNABLE_TO_MOVE_REPLACEMENT_2, 2, "<missing>", false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& stray : StrayTempFiles()) fs::remove(Path(stray));
    ASSERT_OK(SaveBytes("sample.json", "old"));
    bool replaceCalled = false;
    int moves = 0;
    platform::win::SetFileCallHookForTest(
        [&](std::string_view call, const std::string& a, const std::string&,
            const std::string& third) -> std::optional<uint32_t> {
          if (call == "SetFileInformationByHandle") return ERROR_INVALID_PARAMETER;
          if (call == "ReplaceFileW") {
            replaceCalled = true;
            if (c.movedAside) {
              EXPECT_TRUE(MoveFileExW(platform::win::Wide(a).c_str(),
                                      platform::win::Wide(third).c_str(), 1));
            }
            return c.code;
          }
          // Another program holds the file until ReplaceFileW moves it aside.
          if (!replaceCalled) return ERROR_ACCESS_DENIED;
          if (moves++ < c.failingMoves) return ERROR_DISK_FULL;
          return std::nullopt;
        });
    auto saved = SaveBytes("sample.json", "new");
    platform::win::SetFileCallHookForTest(nullptr);
    EXPECT_TRUE(replaceCalled);
    EXPECT_EQ(saved.has_value(), c.saved);
    if (!saved) {
      EXPECT_THAT(saved.error().message(), ::testing::HasSubstr("ReplaceFileW"));
    }
    EXPECT_EQ(ReadRawFile("sample.json"), c.content);
    EXPECT_EQ(StrayTempFiles().size(), c.tempKept ? 1u : 0u);
    if (c.tempKept) {
      EXPECT_EQ(ReadRawFile(StrayTempFiles().at(0)), "new");
    }
  }
}
#endif

TEST_F(StoreTest, PathsLieInTheDataFolderUnderProgramData) {
  const std::string expected = platform::JoinPath({root_.path(), "ProgramData", "Velmora"});
  EXPECT_EQ(BaseDir(), expected);
  EXPECT_EQ(Path("a/../servers.json"), platform::JoinPath({expected, "servers.json"}));
}

TEST_F(StoreTest, BinDirIsTheInstallFolderOnlyForTheInstalledExecutable) {
  const std::string programFiles = platform::JoinPath({root_.path(), "Program Files"});
  const std::string installBin = platform::JoinPath({programFiles, "Velmora", "bin"});
  const std::string dataBin = platform::JoinPath({BaseDir(), "bin"});
  struct Case {
    std::string exe;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {platform::JoinPath({programFiles, "Velmora", "Velmora.exe"}), installBin},
      {platform::JoinPath({root_.path(), "PROGRAM FILES", "velmora", "VELMORA.EXE"}), installBin},
      {programFiles + "/Velmora/../Velmora/./Velmora.exe", installBin},
      {platform::JoinPath({programFiles, "Velmora", "Velmora - Copy.exe"}), dataBin},
      {platform::JoinPath({programFiles, "Velmora", "bin", "Velmora.exe"}), dataBin},
      {platform::JoinPath({root_.path(), "Users", "Velmora.exe"}), dataBin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe);
    root_.SetExecutablePath(c.exe);
    EXPECT_EQ(BinDir(), c.expected);
    EXPECT_EQ(BinPath("xray.exe"), platform::JoinPath({c.expected, "xray.exe"}));
  }
}

}  // namespace
}  // namespace velmora::config
