/*
 * Runs the process and file operations against real Linux processes and files below a test folder.
 * Children are copies of the system's sleep program, started for 30 seconds and ended by
 * EndChildForTest, so they outlive the short waits but not the test. Many checks give value_or a
 * fallback that differs from the expected value, so a failed call fails the check too.
 */
#include "platform/process_identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/named_event.h"
#include "platform/sim/sim.h"
#include "platform/sim/test_root.h"

namespace velmora::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class UpdateHelperProcess : public ::testing::Test {
 protected:
  // Only builds the path; the tests create the files and folders themselves.
  std::string At(const std::string& name) const { return root_.path() + "/" + name; }
  sim::TestRoot root_;
};

TEST_F(UpdateHelperProcess, HandleKeepsNamingItsProcessAfterTheProcessEnded) {
  auto self = ProcessHandle::Open(CurrentProcessId());
  ASSERT_TRUE(self) << self.error().message();
  auto selfAgain = ProcessHandle::Open(CurrentProcessId());
  ASSERT_TRUE(selfAgain);
  // The fallbacks differ, 0 here and 1 for the second handle, so two failed calls could not pass
  // as equal times.
  const uint64_t selfCreated = self->CreationTime().value_or(0);
  EXPECT_NE(selfCreated, 0u);
  EXPECT_EQ(selfAgain->CreationTime().value_or(1), selfCreated);
  EXPECT_EQ(self->ImagePath().value_or(""), fs::read_symlink("/proc/self/exe").string());

  // The folders do not exist yet; InstallSleeperForTest creates them. The blank in the path shows
  // that it reaches the program unsplit.
  const std::string image = At("Program Files/Velmora/Velmora.exe");
  ASSERT_TRUE(sim::InstallSleeperForTest(image));
  auto pid = sim::StartChildForTest(image, {"30"});
  ASSERT_TRUE(pid) << pid.error().message();
  auto child = ProcessHandle::Open(*pid);
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_EQ(child->pid(), *pid);
  EXPECT_EQ(child->ImagePath().value_or(""), image);
  // Not strictly greater: start times count in clock ticks, and both processes may fall into the
  // same one.
  EXPECT_GE(child->CreationTime().value_or(0), selfCreated);
  EXPECT_EQ(child->WaitForExit(50ms).value_or(true), false);

  // Kills and also collects the child. Without the collecting its id would stay taken and the Open
  // below could still succeed.
  sim::EndChildForTest(*pid);
  // The id is free now; the handle still answers for the process it opened.
  EXPECT_EQ(child->WaitForExit(5s).value_or(false), true);
  auto gone = ProcessHandle::Open(*pid);
  ASSERT_FALSE(gone);
  // The whole text is compared: the call name, the id and the system's reason.
  EXPECT_EQ(gone.error().message(), "OpenProcess " + std::to_string(*pid) + ": no such process");
  EXPECT_FALSE(ProcessHandle::Open(0));
}

TEST_F(UpdateHelperProcess, FileIdentityTellsCopiesFromTheSameFile) {
  const std::string original = At("a.exe");
  std::ofstream(original) << "MZ";
  // A hard link is a second name for the same inode, so the identity is equal. The copy has an
  // inode of its own, although its content is the same.
  fs::create_hard_link(original, At("link.exe"));
  fs::copy_file(original, At("copy.exe"));
  auto a = FileIdentityOf(original);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(FileIdentityOf(At("link.exe")).value_or(FileIdentity{}), *a);
  // Falls back to *a, since this check expects a difference and a failed call must not provide
  // one.
  EXPECT_NE(FileIdentityOf(At("copy.exe")).value_or(*a), *a);
  EXPECT_FALSE(FileIdentityOf(At("missing.exe")));
}

TEST_F(UpdateHelperProcess, HeldFileReadsAgainFromTheStart) {
  const std::string path = At("setup.exe");
  std::ofstream(path) << "hello world";
  FileIdentity folder;
  auto file =
      HeldFile::OpenInFolder(root_.path(), "setup.exe", HeldFile::Sharing::kReadOnly, folder);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->path(), path);
  EXPECT_EQ(folder, FileIdentityOf(root_.path()).value_or(FileIdentity{}));
  // Each read goes on where the last one stopped: 5 of the 11 bytes, then the remaining 6 although
  // 100 are asked for, then nothing at the end.
  EXPECT_EQ(file->Read(5).value_or(""), "hello");
  EXPECT_EQ(file->Read(100).value_or(""), " world");
  EXPECT_EQ(file->Read(100).value_or("x"), "");
  ASSERT_TRUE(file->Rewind());
  EXPECT_EQ(file->Read(100).value_or(""), "hello world");
  auto info = file->Stat();
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->regular);
  EXPECT_EQ(info->size, 11u);
  EXPECT_FALSE(HeldFile::OpenShared(At("missing.exe")));
}

TEST_F(UpdateHelperProcess, HeldFileInAFolderIsNeverReachedThroughALink) {
  std::ofstream(At("real.exe")) << "MZ";
  fs::create_symlink(At("real.exe"), At("link.exe"));
  fs::create_directory(At("sub"));
  std::ofstream(At("sub/inner.exe")) << "MZ";
  fs::create_directory_symlink(At("sub"), At("linked-sub"));
  ::mkfifo(At("pipe.exe").c_str(), 0600);

  // For the cases where the folder's identity does not matter.
  const auto open = [&](const std::string& folder, const std::string& name) {
    FileIdentity id;
    return HeldFile::OpenInFolder(folder, name, HeldFile::Sharing::kAll, id);
  };
  auto link = open(root_.path(), "link.exe");
  ASSERT_FALSE(link);
  // O_NOFOLLOW makes the open fail with this error, although the link leads to a readable file in
  // the same folder.
  EXPECT_TRUE(link.error().Is(std::errc::too_many_symbolic_link_levels)) << link.error().message();
  // The first two name an existing file but contain a separator. The last is an existing name plus
  // a NUL, which would open real.exe if the name were cut there.
  for (const std::string& name :
       std::vector<std::string>{"sub/inner.exe", "linked-sub/inner.exe", "", ".", "..",
                                "real.exe" + std::string(1, '\0')}) {
    auto refused = open(root_.path(), name);
    ASSERT_FALSE(refused) << name;
    EXPECT_TRUE(refused.error().Is(std::errc::invalid_argument)) << refused.error().message();
  }
  // A folder reached through a link is that folder: its identity tells.
  FileIdentity viaLink;
  auto inner =
      HeldFile::OpenInFolder(At("linked-sub"), "inner.exe", HeldFile::Sharing::kAll, viaLink);
  ASSERT_TRUE(inner) << inner.error().message();
  EXPECT_EQ(viaLink, FileIdentityOf(At("sub")).value_or(FileIdentity{}));
  // A FIFO opens without waiting for a writer, and is no regular file.
  auto pipe = open(root_.path(), "pipe.exe");
  ASSERT_TRUE(pipe) << pipe.error().message();
  // The fallback claims a regular file, so a failed Stat cannot pass.
  EXPECT_FALSE(pipe->Stat().value_or(FileInfo{.regular = true}).regular);
  EXPECT_FALSE(open(At("missing"), "real.exe"));
}

TEST_F(UpdateHelperProcess, StartsFailClearlyForWhatCannotRun) {
  // A downloaded Windows installer is no Linux program: the simulation says so
  // instead of pretending it started.
  const std::string installer = At("Velmora-Update-0123456789abcdef0123456789abcdef.exe");
  // Written as plain data without execute permission, so the start fails. Only the beginning of
  // the message is checked, which leaves the system's reason open.
  std::ofstream(installer) << "MZ not runnable here";
  auto elevated = StartElevated(installer, root_.path());
  ASSERT_FALSE(elevated);
  EXPECT_TRUE(elevated.error().message().starts_with("ShellExecuteW " + installer + ": "))
      << elevated.error().message();
  auto detached = StartDetachedProcess(At("missing/Velmora.exe"), {"--velmora-update-helper"});
  ASSERT_FALSE(detached);
  EXPECT_TRUE(detached.error().message().starts_with("CreateProcessW "))
      << detached.error().message();

  // The injected error comes back as it is, without the "ShellExecuteW" prefix, because the fault
  // check returns before spawn() is reached.
  sim::InjectFaultForTest("StartElevated", Error("refused by the user"));
  EXPECT_EQ(StartElevated(installer, root_.path()).error().message(), "refused by the user");
}

TEST_F(UpdateHelperProcess, NamedEventsAndTheWaitForAProcessOrAnEvent) {
  constexpr std::string_view kName = "Local\\VelmoraTest-1";
  // Opening does not create the event; until it exists the call fails.
  EXPECT_TRUE(NamedEvent::Open(kName, EventAccess::kSynchronize).error().Is(std::errc::no_such_file_or_directory));
  ASSERT_TRUE(sim::CreateNamedEventForTest(kName));
  auto waiter = NamedEvent::Open(kName, EventAccess::kSynchronize);
  auto setter = NamedEvent::Open(kName, EventAccess::kModifyState);
  ASSERT_TRUE(waiter && setter);
  EXPECT_EQ(waiter->IsSet().value_or(true), false);
  // Each handle has only the right it was opened with.
  EXPECT_FALSE(waiter->Set());
  EXPECT_FALSE(setter->IsSet());

  const std::string image = At("sleeper");
  ASSERT_TRUE(sim::InstallSleeperForTest(image));
  auto pid = sim::StartChildForTest(image, {"30"});
  ASSERT_TRUE(pid) << pid.error().message();
  auto child = ProcessHandle::Open(*pid);
  ASSERT_TRUE(child) << child.error().message();
  // Must fail at once for lack of the right to wait. The child is still sleeping and the event is
  // not set, so a real wait would block here.
  EXPECT_FALSE(child->WaitForExitOrEvent(*setter));

  // The event set while the wait runs ends it with false.
  std::optional<Result<bool>> seen;
  std::thread wait([&] { seen = child->WaitForExitOrEvent(*waiter); });
  // May run before or after the thread begins to wait. Both orders end in false, because the wait
  // looks at the event's state before it sleeps.
  ASSERT_TRUE(setter->Set());
  wait.join();
  ASSERT_TRUE(seen && *seen) << (seen ? seen->error().message() : "");
  EXPECT_FALSE(**seen);
  EXPECT_EQ(waiter->IsSet().value_or(false), true);

  // With the process gone its end is seen first, set event or not.
  sim::EndChildForTest(*pid);
  // The event is still set from above, so true shows that the process is looked at first.
  EXPECT_EQ(child->WaitForExitOrEvent(*waiter).value_or(false), true);
  auto gone = ProcessHandle::Open(*pid);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(std::errc::no_such_process));
}

}  // namespace
}  // namespace velmora::platform
