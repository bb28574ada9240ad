#include "platform/process_identity.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <windows.h>

#include <string>

#include "platform/named_event.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/win/handle.h"
#include "platform/win/wide.h"
#include "platform/win/process_test_util.h"
#include "platform/win/temp_folder_test_util.h"
#include "testing/status_matchers.h"
#include "testing/wait.h"

namespace velmora::platform {
namespace {

using ::velmora::testing::ErrorIs;
using ::velmora::testing::IsOkAndHolds;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(WinProcessIdentity, HandleKeepsNamingItsProcessAfterItEnded) {
  auto child = Process::Start(win::TestChildSpec({"sleep", "300000"}));
  ASSERT_OK(child);
  auto h = ProcessHandle::Open(child->Pid());
  ASSERT_OK(h);
  EXPECT_EQ(h->pid(), child->Pid());
  EXPECT_THAT(h->ImagePath(), IsOkAndHolds(win::TestChildPath()));
  auto created = h->CreationTime();
  ASSERT_OK(created);
  auto self = ProcessHandle::Open(CurrentProcessId());
  ASSERT_OK(self);
  EXPECT_GE(*created, self->CreationTime().value());
  EXPECT_THAT(h->WaitForExit(0ms), IsOkAndHolds(false));

  ASSERT_OK(child->Kill());
  EXPECT_THAT(h->WaitForExit(30000ms), IsOkAndHolds(true));
  EXPECT_THAT(h->CreationTime(), IsOkAndHolds(*created));
  // An id that names no process: what the watchdog reads as "gone".
  EXPECT_THAT(ProcessHandle::Open(0xfffffff0u), ErrorIs(std::errc::no_such_process));
}

TEST(WinProcessIdentity, WaitEndsAtTheEventOrAtTheProcessEnd) {
  const std::string name = "Local\\velmora-test-wait-" + std::to_string(GetCurrentProcessId());
  const win::UniqueHandle owner(CreateEventW(nullptr, TRUE, FALSE, win::Wide(name).c_str()));
  ASSERT_TRUE(owner);
  auto event = NamedEvent::Open(name, EventAccess::kSynchronize);
  ASSERT_OK(event);
  auto child = Process::Start(win::TestChildSpec({"sleep", "300000"}));
  ASSERT_OK(child);
  auto h = ProcessHandle::Open(child->Pid());
  ASSERT_OK(h);

  // The event set while the process runs: false.
  ASSERT_TRUE(SetEvent(owner.get()));
  EXPECT_THAT(h->WaitForExitOrEvent(*event), IsOkAndHolds(false));
  // Both: the process is looked at first.
  ASSERT_OK(child->Kill());
  ASSERT_THAT(h->WaitForExit(30000ms), IsOkAndHolds(true));
  EXPECT_THAT(h->WaitForExitOrEvent(*event), IsOkAndHolds(true));
  // The process's end alone.
  ASSERT_TRUE(ResetEvent(owner.get()));
  EXPECT_THAT(h->WaitForExitOrEvent(*event), IsOkAndHolds(true));
  // An event opened only to be set cannot be waited for.
  auto setter = NamedEvent::Open(name, EventAccess::kModifyState);
  ASSERT_OK(setter);
  EXPECT_FALSE(h->WaitForExitOrEvent(*setter).has_value());
}

TEST(WinProcessIdentity, HeldFilesAndFileIdentities) {
  const fs::path folder =
      fs::temp_directory_path() / ("velmora-held-" + std::to_string(CurrentProcessId()));
  fs::create_directories(folder);
  const std::string dir = CleanPath(folder.string());
  const std::string file = JoinPath({dir, "installer.exe"});
  std::ofstream(file, std::ios::binary) << "payload";

  FileIdentity folderId;
  auto held = HeldFile::OpenInFolder(dir, "installer.exe", HeldFile::Sharing::kReadOnly, folderId);
  ASSERT_OK(held);
  EXPECT_EQ(folderId, FileIdentityOf(dir).value());
  EXPECT_NE(FileIdentityOf(file).value(), folderId);
  auto info = held->Stat();
  ASSERT_OK(info);
  EXPECT_TRUE(info->regular);
  EXPECT_EQ(info->size, 7u);
  EXPECT_THAT(held->Read(4), IsOkAndHolds("payl"));
  ASSERT_OK(held->Rewind());
  EXPECT_THAT(held->Read(100), IsOkAndHolds("payload"));
  EXPECT_THAT(held->Read(100), IsOkAndHolds(""));
  // Read-only sharing keeps writers out while the file is held.
  {
    std::ofstream writer(file, std::ios::app);
    EXPECT_FALSE(writer.is_open());
  }

  for (const char* name : {"", ".", "..", "sub\\x", "a/b", "installer.exe:stream"}) {
    FileIdentity unused;
    EXPECT_THAT(HeldFile::OpenInFolder(dir, name, HeldFile::Sharing::kAll, unused),
                ErrorIs(std::errc::invalid_argument))
        << name;
  }
  FileIdentity unused;
  EXPECT_THAT(HeldFile::OpenInFolder(dir, "missing.exe", HeldFile::Sharing::kAll, unused),
              ErrorIs(std::errc::no_such_file_or_directory));
  EXPECT_THAT(FileIdentityOf(JoinPath({dir, "missing.exe"})),
              ErrorIs(std::errc::no_such_file_or_directory));
  // Shared opens leave the file to others, so a second reader gets in too.
  auto shared = HeldFile::OpenShared(file);
  ASSERT_OK(shared);
  EXPECT_THAT(shared->Read(100), IsOkAndHolds("payload"));
  held = Fail("closed");
  shared = Fail("closed");
  std::error_code ec;
  fs::remove_all(folder, ec);
  EXPECT_FALSE(ec) << ec.message();
}

// What the test child wrote to its mark file (its working folder, then its
// arguments), once it is there.
std::string childMark(const std::string& path) {
  std::string text;
  (void)velmora::testing::WaitUntil(
      [&] {
        std::ifstream in(fs::path(win::Wide(path)), std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return !text.empty();
      },
      30s);
  return text;
}

// Sets VELMORA_TEST_CHILD_MARK for the children started meanwhile.
struct ChildMark {
  explicit ChildMark(const std::string& path) {
    SetEnvironmentVariableW(L"VELMORA_TEST_CHILD_MARK", win::Wide(path).c_str());
  }
  ~ChildMark() { SetEnvironmentVariableW(L"VELMORA_TEST_CHILD_MARK", nullptr); }
};

TEST(WinProcessIdentity, DetachedAndElevatedStartsRunTheProgram) {
  win::TempFolder folder;
  {
    const std::string mark = folder.At("detached.txt");
    ChildMark set(mark);
    // It ends at its first step; the others are there to be passed on intact.
    ASSERT_OK(StartDetachedProcess(win::TestChildPath(), {"exit", "0", "two words", "say \"hi\""}));
    EXPECT_EQ(childMark(mark), CleanPath(fs::current_path().string()) +
                                   "\nexit\n0\ntwo words\nsay \"hi\"\n");
  }
  {
    // The installer's start: no parameters, in the folder given.
    const std::string mark = folder.At("elevated.txt");
    ChildMark set(mark);
    ASSERT_OK(StartElevated(win::TestChildPath(), folder.path()));
    EXPECT_EQ(childMark(mark), folder.path() + "\n");
  }
  const std::string missing = folder.At("missing.exe");
  EXPECT_THAT(StartDetachedProcess(missing, {}),
              ErrorIs(::testing::StartsWith("CreateProcessW " + missing + ": ")));
  EXPECT_THAT(StartElevated(missing, folder.path()),
              ErrorIs(::testing::StartsWith("ShellExecuteW " + missing + ": ")));
}

}  // namespace
}  // namespace velmora::platform
