#include "platform/files.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// <windows.h> names ReplaceFileW so; ours is platform::ReplaceFile.
#undef ReplaceFile

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/win/files_fault.h"
#include "platform/win/temp_folder_test_util.h"
#include "platform/win/handle.h"
#include "platform/win/wide.h"
#include "platform/win/win_test_util.h"
#include "testing/status_matchers.h"
#include "testing/wait.h"

namespace velmora::platform {
namespace {

using ::velmora::testing::ErrorIs;
using ::velmora::testing::IsOkAndHolds;
using win::FsPath;

namespace fs = std::filesystem;

void WriteText(const std::string& path, std::string_view text) {
  std::ofstream(FsPath(path), std::ios::binary) << text;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(FsPath(path), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The file's DACL as SDDL.
std::string DaclSddl(const std::string& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(win::Wide(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return "?";
  }
  wchar_t* text = nullptr;
  std::string out = "?";
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                           DACL_SECURITY_INFORMATION, &text, nullptr)) {
    out = win::Narrow(text);
    LocalFree(text);
  }
  LocalFree(descriptor);
  return out;
}

// The owner that new files of this process get.
std::string TokenOwnerSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "?";
  win::UniqueHandle owned(token);
  unsigned char buffer[256];
  DWORD size = 0;
  wchar_t* sid = nullptr;
  if (!GetTokenInformation(token, TokenOwner, buffer, sizeof buffer, &size) ||
      !ConvertSidToStringSidW(reinterpret_cast<TOKEN_OWNER*>(buffer)->Owner, &sid)) {
    return "?";
  }
  std::string out = win::Narrow(sid);
  LocalFree(sid);
  return out;
}

// Another program's open of `path` with the given sharing.
win::UniqueHandle OpenElsewhere(const std::string& path, DWORD share) {
  return win::OwnHandle(CreateFileW(win::Wide(path).c_str(), GENERIC_READ, share, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

class WinFiles : public ::testing::Test {
 protected:
  win::TempFolder folder_;
};

TEST_F(WinFiles, CreateExclusiveWritesAndRefusesAnExistingFile) {
  // Non-ASCII names go to the system as UTF-16.
  const std::string path = folder_.At("Настройки.tmp");
  {
    auto file = WritableFile::CreateExclusive(path);
    ASSERT_OK(file);
    ASSERT_OK(file->Write("hello "));
    ASSERT_OK(file->Write(std::string(200000, 'x')));
    ASSERT_OK(file->Sync());
    ASSERT_OK(file->Close());
    // A closed file refuses further use instead of touching a reused handle.
    EXPECT_THAT(file->Write("more"), ErrorIs(std::errc::bad_file_descriptor));
    EXPECT_THAT(file->Close(), ErrorIs(std::errc::bad_file_descriptor));
  }
  EXPECT_EQ(ReadText(path), "hello " + std::string(200000, 'x'));

  auto again = WritableFile::CreateExclusive(path);
  ASSERT_THAT(again, ErrorIs(std::errc::file_exists));
  EXPECT_THAT(again, ErrorIs(::testing::StartsWith("open " + path + ": ")));
  EXPECT_EQ(ReadText(path).size(), 200006u);

  EXPECT_THAT(WritableFile::CreateExclusive(folder_.At("missing\\x.tmp")),
              ErrorIs(std::errc::no_such_file_or_directory));

  // Its owner still writes and deletes it.
  const DWORD attributes = GetFileAttributesW(win::Wide(path).c_str());
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(attributes & FILE_ATTRIBUTE_READONLY, 0u);
  EXPECT_OK(FlushMovedFile(path));
  EXPECT_TRUE(DeleteFileW(win::Wide(path).c_str()));
}

TEST_F(WinFiles, CreateExclusiveGivesTheOwnerAloneAccess) {
  if (win::RunningUnderWine()) {
    GTEST_SKIP() << "wine keeps a file's access list as its modes and answers with a list "
                    "made from them";
  }
  const std::string path = folder_.At("owner-only.tmp");
  ASSERT_OK(WritableFile::CreateExclusive(path));
  EXPECT_EQ(DaclSddl(path), "D:P(A;;FA;;;" + TokenOwnerSid() + ")");
}

TEST_F(WinFiles, AnOpenWriterLetsReadersInButNoOtherWriter) {
  const std::string path = folder_.At("download.exe");
  auto file = WritableFile::CreateExclusive(path);
  ASSERT_OK(file);
  ASSERT_OK(file->Write("MZ"));
  auto reader = ReadableFile::Open(path);
  ASSERT_OK(reader);
  EXPECT_THAT(reader->ReadUpTo(10), IsOkAndHolds("MZ"));
  const win::UniqueHandle writer = win::OwnHandle(
      CreateFileW(win::Wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  EXPECT_FALSE(writer);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
}

TEST_F(WinFiles, ReadableFileStatsAndReadsUpToALimit) {
  const std::string path = folder_.At("data.json");
  const std::string content(150000, 'y');
  WriteText(path, content);

  auto file = ReadableFile::Open(path);
  ASSERT_OK(file);
  auto info = file->Stat();
  ASSERT_OK(info);
  EXPECT_TRUE(info->regular);
  EXPECT_FALSE(info->directory);
  EXPECT_EQ(info->size, content.size());

  auto head = file->ReadUpTo(100001);
  ASSERT_OK(head);
  EXPECT_EQ(head->size(), 100001u);
  auto rest = file->ReadUpTo(1u << 20);
  ASSERT_OK(rest);
  EXPECT_EQ(rest->size(), content.size() - 100001);
  EXPECT_THAT(file->ReadUpTo(10), IsOkAndHolds(""));
}

TEST_F(WinFiles, MissingFileAndFolderInItsPlace) {
  const std::string missing = folder_.At("missing.json");
  auto open = ReadableFile::Open(missing);
  ASSERT_THAT(open, ErrorIs(std::errc::no_such_file_or_directory));
  EXPECT_THAT(open, ErrorIs(::testing::StartsWith("open " + missing + ": ")));
  EXPECT_THAT(StatPath(missing), ErrorIs(std::errc::no_such_file_or_directory));
  EXPECT_THAT(StatPath(folder_.At("no\\such\\folder")), ErrorIs(std::errc::no_such_file_or_directory));

  // A folder opens, so that its reader can tell it is not a regular file.
  const std::string folder = folder_.At("folder.json");
  fs::create_directory(FsPath(folder));
  auto dir = ReadableFile::Open(folder);
  ASSERT_OK(dir);
  auto info = dir->Stat();
  ASSERT_OK(info);
  EXPECT_TRUE(info->directory);
  EXPECT_FALSE(info->regular);
  auto pathInfo = StatPath(folder);
  ASSERT_OK(pathInfo);
  EXPECT_TRUE(pathInfo->directory);
}

TEST_F(WinFiles, StatPathAnswersForAFileAnotherProgramHoldsExclusively) {
  const std::string path = folder_.At("busy.exe");
  WriteText(path, "12345");
  win::UniqueHandle held = OpenElsewhere(path, 0);
  ASSERT_TRUE(held);
  auto info = StatPath(path);
  ASSERT_OK(info);
  EXPECT_TRUE(info->regular);
  EXPECT_EQ(info->size, 5u);
}

TEST_F(WinFiles, ReplaceFileWhileTheTargetIsHeldOpen) {
  const std::string from = folder_.At(".target.json-123.tmp");
  const std::string to = folder_.At("target.json");
  WriteText(to, "old");
  // A reader of the target (ours, and another program's that shares deleting)
  // keeps the file open across the replace.
  auto reader = ReadableFile::Open(to);
  ASSERT_OK(reader);
  win::UniqueHandle other = OpenElsewhere(to, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  ASSERT_TRUE(other);

  WriteText(from, "new");
  ASSERT_OK(ReplaceFile(from, to));
  EXPECT_EQ(ReadText(to), "new");
  EXPECT_FALSE(fs::exists(FsPath(from)));

  // The two steps, with the new target held open in between.
  auto nextReader = ReadableFile::Open(to);
  ASSERT_OK(nextReader);
  WriteText(from, "newer");
  ASSERT_OK(MoveFileOver(from, to));
  ASSERT_OK(FlushMovedFile(to));
  EXPECT_EQ(ReadText(to), "newer");
}

TEST_F(WinFiles, ReplaceFileFailuresLeaveBothFiles) {
  const std::string from = folder_.At("from.tmp");
  const std::string to = folder_.At("to.json");
  WriteText(to, "old");

  // Nothing to move.
  EXPECT_THAT(ReplaceFile(from, to), ErrorIs(std::errc::no_such_file_or_directory));
  EXPECT_THAT(MoveFileOver(from, to), ErrorIs(std::errc::no_such_file_or_directory));
  EXPECT_EQ(ReadText(to), "old");

  // A folder in the target's place is not replaced by a file.
  const std::string folder = folder_.At("folder.json");
  fs::create_directory(FsPath(folder));
  WriteText(from, "new");
  EXPECT_FALSE(ReplaceFile(from, folder));
  EXPECT_TRUE(fs::is_directory(FsPath(folder)));

  // A program that holds the target without sharing its deletion keeps it.
  win::UniqueHandle held = OpenElsewhere(to, FILE_SHARE_READ);
  ASSERT_TRUE(held);
  EXPECT_FALSE(ReplaceFile(from, to));
  held.reset();
  EXPECT_EQ(ReadText(to), "old");
  EXPECT_EQ(ReadText(from), "new");

  // The move wrote through itself: nothing is left to flush, and the file is
  // not opened for it.
  EXPECT_OK(FlushMovedFile(folder_.At("gone.json")));
}

// The hook of the replace's calls for one test.
class HookedReplace {
 public:
  explicit HookedReplace(win::FileCallHook hook) { win::SetFileCallHookForTest(std::move(hook)); }
  ~HookedReplace() { win::SetFileCallHookForTest(nullptr); }
  HookedReplace(const HookedReplace&) = delete;
  HookedReplace& operator=(const HookedReplace&) = delete;
};

std::string TextOrMissing(const std::string& path) {
  return fs::exists(FsPath(path)) ? ReadText(path) : "<missing>";
}

// The replace is the Part's: MoveFileExW with MOVEFILE_REPLACE_EXISTING and
// MOVEFILE_WRITE_THROUGH (flags 9), and nothing else when it succeeds.
TEST_F(WinFiles, TheReplaceIsMoveFileExWithReplaceAndWriteThrough) {
  const std::string from = folder_.At(".target.json-1.tmp");
  const std::string to = folder_.At("target.json");
  WriteText(to, "old");
  WriteText(from, "new");
  std::vector<std::string> calls;
  HookedReplace hook([&](std::string_view call, const std::string& a, const std::string& b,
                         const std::string& c) -> std::optional<uint32_t> {
    calls.push_back(std::string(call) + " " + a + " " + b + " " + c);
    return std::nullopt;
  });
  ASSERT_OK(ReplaceFile(from, to));
  EXPECT_THAT(calls, ::testing::ElementsAre("MoveFileExW " + from + " " + to + " 9"));
  EXPECT_EQ(ReadText(to), "new");
}

// A move that reports a failure once the file has moved (its write-through
// failing) leaves the replace done: the new file is what the next open finds.
TEST_F(WinFiles, AMoveThatFailsOnceTheFileHasMovedIsDone) {
  const std::string from = folder_.At(".target.json-1.tmp");
  const std::string to = folder_.At("target.json");
  WriteText(to, "old");
  WriteText(from, "new");
  HookedReplace hook([&](std::string_view call, const std::string& a, const std::string& b,
                         const std::string&) -> std::optional<uint32_t> {
    if (call != "MoveFileExW") return std::nullopt;
    if (!MoveFileExW(win::Wide(a).c_str(), win::Wide(b).c_str(), MOVEFILE_REPLACE_EXISTING)) {
      return GetLastError();
    }
    return ERROR_WRITE_FAULT;
  });
  EXPECT_OK(ReplaceFile(from, to));
  EXPECT_EQ(ReadText(to), "new");
  EXPECT_FALSE(fs::exists(FsPath(from)));
}

// ReplaceFileW's half-way failures, which wine does not produce, made by the
// hook as the documentation tells them: MoveFileExW finds
// the target held open, the POSIX rename is not there (as under wine), and
// ReplaceFileW, given a backup name, fails. Whatever fails, the target ends as
// the old whole file or the new one, never missing (but for the last row,
// where no move at all succeeds), the error names the call that failed, and
// no backup is left.
TEST_F(WinFiles, AReplaceThatFailsHalfWayLeavesAWholeFile) {
  struct Case {
    std::string name;
    // What ReplaceFileW does before it fails with `code`: "nothing", "aside"
    // (the replaced file moved to the backup name, as for 1177) or "all"
    // (both moves done).
    std::string done;
    uint32_t code;
    // How many of the moves after ReplaceFileW fail, with a full disk (the
    // new file's, then the old one's back).
    int failingMovesAfter;
    std::string target;         // what `to` holds after
    bool replaced;              // whether ReplaceFile succeeded
    std::vector<std::string> errorNames;  // in the error's text
    bool tempKept;
  };
  const std::vector<Case> cases = {
      {"1176: both keep their names", "nothing", ERROR_UNABLE_TO_MOVE_REPLACEMENT, 0, "old",
       false, {"ReplaceFileW"}, true},
      {"1175: the replaced file cannot go", "nothing", ERROR_UNABLE_TO_REMOVE_REPLACED, 0, "old",
       false, {"ReplaceFileW"}, true},
      {"1177: the new file goes in", "aside", ERROR_UNABLE_TO_MOVE_REPLACEMENT_2, 0, "new", true,
       {}, false},
      {"1177 and the new file's move fails: the old one goes back", "aside",
       ERROR_UNABLE_TO_MOVE_REPLACEMENT_2, 1, "old", false,
       {"ReplaceFileW", "MoveFileExW", "the earlier file was put back"}, true},
      {"an undocumented failure with both moves done", "all", ERROR_WRITE_FAULT, 0, "new", true,
       {}, false},
      {"1177 and no move succeeds", "aside", ERROR_UNABLE_TO_MOVE_REPLACEMENT_2, 2, "<missing>",
       false, {"ReplaceFileW", "MoveFileExW", "the new file stays in"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string from = folder_.At(".target.json-7.tmp");
    const std::string to = folder_.At("target.json");
    const std::string backup = from + ".old";
    fs::remove(FsPath(from));
    fs::remove(FsPath(to));
    WriteText(to, "old");
    WriteText(from, "new");
    bool replaceCalled = false;
    int movesAfter = 0;
    HookedReplace hook([&](std::string_view call, const std::string& a, const std::string& b,
                           const std::string& third) -> std::optional<uint32_t> {
      if (call == "SetFileInformationByHandle") return ERROR_INVALID_PARAMETER;
      if (call == "ReplaceFileW") {
        replaceCalled = true;
        EXPECT_EQ(a, to);
        EXPECT_EQ(b, from);
        EXPECT_EQ(third, backup);
        if (c.done != "nothing") {
          EXPECT_TRUE(MoveFileExW(win::Wide(a).c_str(), win::Wide(third).c_str(), 1));
        }
        if (c.done == "all") {
          EXPECT_TRUE(MoveFileExW(win::Wide(b).c_str(), win::Wide(a).c_str(), 0));
        }
        return c.code;
      }
      // MoveFileExW: the target is held open until ReplaceFileW moves it.
      if (!replaceCalled) return ERROR_ACCESS_DENIED;
      if (movesAfter++ < c.failingMovesAfter) return ERROR_DISK_FULL;
      return std::nullopt;
    });
    auto replaced = ReplaceFile(from, to);
    EXPECT_TRUE(replaceCalled);
    EXPECT_EQ(replaced.has_value(), c.replaced) << (replaced ? "" : replaced.error().message());
    if (!replaced) {
      for (const std::string& name : c.errorNames) {
        EXPECT_THAT(replaced.error().message(), ::testing::HasSubstr(name));
      }
    }
    EXPECT_EQ(TextOrMissing(to), c.target);
    EXPECT_EQ(fs::exists(FsPath(from)), c.tempKept);
    EXPECT_EQ(fs::exists(FsPath(backup)), c.target == "<missing>");
    fs::remove(FsPath(backup));
  }
}

// A replace over a file that another program holds open for a moment waits
// for it instead of taking the name away: the name is there at every look.
TEST_F(WinFiles, AReplaceOverAFileHeldForAMomentWaitsForIt) {
  const std::string to = folder_.At("target.json");
  WriteText(to, "0");
  std::atomic<bool> stop{false};
  std::atomic<long> looks{0}, missing{0};
  std::thread other([&] {
    while (!stop) {
      win::UniqueHandle held =
          OpenElsewhere(to, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
      ++looks;
      if (!held && GetLastError() == ERROR_FILE_NOT_FOUND) ++missing;
      if (GetFileAttributesW(win::Wide(to).c_str()) == INVALID_FILE_ATTRIBUTES) ++missing;
    }
  });
  int failed = 0;
  for (int i = 1; i <= 100; ++i) {
    const std::string from = folder_.At(".target.json-" + std::to_string(i) + ".tmp");
    WriteText(from, std::to_string(i));
    if (!ReplaceFile(from, to)) ++failed;
  }
  stop = true;
  other.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(missing.load(), 0) << "in " << looks.load() << " looks";
  EXPECT_EQ(ReadText(to), "100");
}

// The lock file holds against every other open of it (another process's, and
// in this test another of this process's).
TEST_F(WinFiles, FileLockWaitsForTheHolder) {
  const std::string path = folder_.At("servers.json.lock");
  std::optional<FileLock> first;
  {
    auto held = FileLock::Acquire(path);
    ASSERT_OK(held);
    first.emplace(std::move(*held));
  }
  std::atomic<bool> acquired{false};
  std::thread second([&] {
    auto lock = FileLock::Acquire(path);
    EXPECT_OK(lock);
    acquired = true;
  });
  EXPECT_FALSE(::velmora::testing::WaitUntil([&] { return acquired.load(); },
                                             std::chrono::milliseconds(200)));
  first.reset();
  EXPECT_TRUE(::velmora::testing::WaitUntil([&] { return acquired.load(); },
                                            std::chrono::seconds(20)));
  second.join();
}

// StatPath asks by name and holds no handle: a file it looks at is renamed
// over, and its size and time come with the answer.
TEST_F(WinFiles, StatPathHoldsNoHandleAndGivesSizeAndTime) {
  const std::string to = folder_.At("target.json");
  std::optional<FileInfo> before;
  for (int i = 0; i < 10; ++i) {
    const std::string from = folder_.At(".target.json-" + std::to_string(i) + ".tmp");
    auto file = WritableFile::CreateExclusive(from);
    ASSERT_OK(file);
    ASSERT_OK(file->Write("same"));
    ASSERT_OK(file->StampModified());
    ASSERT_OK(file->Close());
    ASSERT_OK(ReplaceFile(from, to));
    auto info = StatPath(to);
    ASSERT_OK(info);
    EXPECT_TRUE(info->regular);
    EXPECT_EQ(info->size, 4u);
    if (before) {
      EXPECT_GT(info->modified, before->modified) << i;
    }
    before = *info;
  }
}

TEST_F(WinFiles, PathsHoldingNulAreRefused) {
  const std::string from = folder_.At("from.tmp");
  const std::string to = folder_.At("to.json");
  WriteText(from, "new");
  WriteText(to, "old");
  using namespace std::string_literals;
  const std::pair<std::string, std::string> cases[] = {
      {from + "\0x"s, to},
      {from, to + "\0"s},
      // Cut at the NUL, this would name the real target.
      {from, folder_.At("to.json\0.bak"s)},
  };
  for (const auto& [f, t] : cases) {
    auto status = ReplaceFile(f, t);
    ASSERT_THAT(status, ErrorIs("invalid argument"));
    EXPECT_THAT(status, ErrorIs(std::errc::invalid_argument));
    EXPECT_THAT(MoveFileOver(f, t), ErrorIs(std::errc::invalid_argument));
  }
  EXPECT_EQ(ReadText(to), "old");
  EXPECT_EQ(ReadText(from), "new");
  EXPECT_THAT(ReadableFile::Open(to + "\0.bak"s), ErrorIs(std::errc::invalid_argument));
  EXPECT_THAT(StatPath(to + "\0"s), ErrorIs(std::errc::invalid_argument));
  EXPECT_THAT(WritableFile::CreateExclusive(folder_.At("x\0.tmp"s)),
              ErrorIs(std::errc::invalid_argument));
}

}  // namespace
}  // namespace velmora::platform
