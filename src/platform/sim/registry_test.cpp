/*
 * Exercises the simulated current-user registry through its public calls: lookups that ignore
 * case, implied parent keys, access rights, separate users, injected faults, and reads that go on
 * during a change. Values are written through one handle and often read through another, which
 * works because handles hold no data and each query reads the state file again. Each test runs
 * with its own sim::TestRoot.
 */
#include "platform/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "platform/sim/sim.h"
#include "platform/sim/sim_test_util.h"
#include "testing/status_matchers.h"
#include "testing/wait.h"

namespace velmora::platform {
namespace {

using ::velmora::testing::ErrorIs;
using namespace std::chrono_literals;

// One of the keys a new user starts with, so the tests can open it without creating it.
constexpr std::string_view kRun = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr uint32_t kReadWrite = kKeyQueryValue | kKeySetValue;

// GoogleTest builds a new fixture for each test, so root_ lives exactly as long as one test.
class SystemProxyRegistryTest : public ::testing::Test {
 protected:
  sim::TestRoot root_;
};

TEST_F(SystemProxyRegistryTest, ValuesRoundTripIgnoringCaseOfKeysAndNames) {
  auto key = OpenCurrentUserKey(kRun, kReadWrite);
  ASSERT_OK(key);
  ASSERT_TRUE(SetStringValue(*key, "Velmora", "C:\\Program Files\\Velmora\\velmora.exe"));
  // 4000000000 lies above the signed 32-bit maximum of 2147483647, so a value handled as signed
  // would not come back intact.
  ASSERT_TRUE(SetDwordValue(*key, "Count", 4000000000u));

  // Another spelling of the same key and names, with doubled separators.
  auto again =
      OpenCurrentUserKey("software\\\\MICROSOFT\\Windows\\CurrentVersion\\run\\", kKeyQueryValue);
  ASSERT_OK(again);
  // The "?" fallback turns a failed read into a plain mismatch instead of access to a missing
  // value.
  EXPECT_EQ(QueryStringValue(*again, "VELMORA").value_or("?"),
            "C:\\Program Files\\Velmora\\velmora.exe");
  EXPECT_EQ(QueryDwordValue(*again, "count").value_or(0), 4000000000u);

  // A write under another spelling replaces the value, type included.
  ASSERT_TRUE(SetStringValue(*key, "COUNT", "text now"));
  // The handle was opened before the overwrite and still sees the new type.
  auto dword = QueryDwordValue(*again, "Count");
  ASSERT_THAT(dword, ErrorIs(std::errc::invalid_argument));
  EXPECT_EQ(QueryStringValue(*again, "Count").value_or("?"), "text now");

  ASSERT_TRUE(DeleteValue(*key, "velmora"));
  auto gone = QueryStringValue(*again, "Velmora");
  ASSERT_THAT(gone, ErrorIs(std::errc::no_such_file_or_directory));
  // Deleting a missing value is an error, not a silent success.
  auto deleteAgain = DeleteValue(*key, "Velmora");
  ASSERT_THAT(deleteAgain, ErrorIs(std::errc::no_such_file_or_directory));
}

// A change holds the registry's locks while its file goes to the disk; reads
// take neither, so they go on meanwhile, and a change still waits its turn.
TEST_F(SystemProxyRegistryTest, ReadsNeverWaitForAChangeUnderWay) {
  auto key = OpenCurrentUserKey(kRun, kReadWrite);
  ASSERT_OK(key);
  // This first write also creates registry.lock, which the open below needs because it passes no
  // O_CREAT.
  ASSERT_OK(SetDwordValue(*key, "Count", 7));
  auto dir = sim::StateDir();
  ASSERT_OK(dir);
  // Another process of the simulation in the middle of a change.
  const std::string lockPath = *dir + "/registry.lock";
  const int held = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // An flock belongs to the open file description, so this descriptor blocks the registry's own
  // one even within the same process.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  std::atomic<bool> read{false}, changed{false};
  uint32_t seen = 0;
  std::thread reader([&] {
    auto again = OpenCurrentUserKey(kRun, kKeyQueryValue);
    if (again) seen = QueryDwordValue(*again, "Count").value_or(0);
    // Set after `seen`, so once the main thread observes the flag it can read the plain integer
    // without a race.
    read = true;
  });
  // This thread takes the in-process mutex and then waits for the file lock, so the reader would
  // hang if reads needed either.
  std::thread writer([&] {
    (void)SetDwordValue(*key, "Count", 8);
    changed = true;
  });
  // From here to the joins only EXPECT is used: a failed ASSERT would return with joinable
  // threads, which terminates the program.
  EXPECT_TRUE(testing::WaitUntil([&] { return read.load(); }, 20s));
  EXPECT_EQ(seen, 7u);
  // Holds whether the writer is already waiting or has not started yet, since it cannot finish
  // while the lock is held.
  EXPECT_FALSE(changed.load());
  ::close(held);  // releases the lock
  reader.join();
  writer.join();
  EXPECT_TRUE(changed.load());
  EXPECT_EQ(QueryDwordValue(*key, "Count").value_or(0), 8u);
}

TEST_F(SystemProxyRegistryTest, MissingKeysOpenOnlyOnceCreated) {
  constexpr std::string_view kPath = "Software\\Velmora\\Test\\Deep";
  auto missing = OpenCurrentUserKey(kPath, kKeyQueryValue);
  ASSERT_THAT(missing, ErrorIs(std::errc::no_such_file_or_directory));

  // Only the full path is stored; "Software\\Velmora" then exists merely as a prefix of it.
  auto created = CreateCurrentUserKey(kPath, kReadWrite);
  ASSERT_OK(created);
  ASSERT_TRUE(SetDwordValue(*created, "x", 1));
  EXPECT_TRUE(OpenCurrentUserKey(kPath, kKeyQueryValue));
  // Its parents exist too, without values of their own.
  auto parent = OpenCurrentUserKey("Software\\Velmora", kReadWrite);
  ASSERT_OK(parent);
  auto none = QueryDwordValue(*parent, "x");
  ASSERT_THAT(none, ErrorIs(std::errc::no_such_file_or_directory));
  // Writing into a parent makes it a key of its own, leaving the child alone.
  ASSERT_TRUE(SetDwordValue(*parent, "y", 2));
  EXPECT_EQ(QueryDwordValue(*parent, "y").value_or(0), 2u);
  // The new parent entry is stored beside the child's, not around it, so x is still 1.
  EXPECT_EQ(QueryDwordValue(*OpenCurrentUserKey(kPath, kKeyQueryValue), "x").value_or(0), 1u);
}

TEST_F(SystemProxyRegistryTest, OperationsNeedTheAccessTheKeyWasOpenedWith) {
  // Opening succeeds with either right alone; the rights are checked when the handle is used.
  auto readOnly = OpenCurrentUserKey(kRun, kKeyQueryValue);
  auto writeOnly = OpenCurrentUserKey(kRun, kKeySetValue);
  ASSERT_TRUE(readOnly && writeOnly);
  auto set = SetStringValue(*readOnly, "a", "b");
  ASSERT_THAT(set, ErrorIs(std::errc::permission_denied));
  EXPECT_FALSE(DeleteValue(*readOnly, "a"));
  ASSERT_TRUE(SetStringValue(*writeOnly, "a", "b"));
  auto query = QueryStringValue(*writeOnly, "a");
  ASSERT_THAT(query, ErrorIs(std::errc::permission_denied));
  // A key that was moved from is closed.
  RegistryKey moved = std::move(*writeOnly);
  EXPECT_FALSE(writeOnly->Valid());
  EXPECT_FALSE(SetStringValue(*writeOnly, "a", "c"));
  EXPECT_TRUE(SetStringValue(moved, "a", "c"));
}

TEST_F(SystemProxyRegistryTest, EachUserHasAHiveOfItsOwn) {
  // The current user is looked up at each registry access rather than fixed in the handle, so the
  // switch must come before the calls meant for that user.
  sim::SetUserForTest("alice");
  ASSERT_TRUE(SetStringValue(*OpenCurrentUserKey(kRun, kKeySetValue), "Velmora", "alice's"));
  sim::SetUserForTest("bob");
  auto bob = OpenCurrentUserKey(kRun, kKeyQueryValue);
  ASSERT_OK(bob) << "a new user has the standard keys";
  EXPECT_FALSE(QueryStringValue(*bob, "Velmora"));
  sim::SetUserForTest("alice");
  EXPECT_EQ(QueryStringValue(*OpenCurrentUserKey(kRun, kKeyQueryValue), "Velmora").value_or("?"),
            "alice's");
}

TEST_F(SystemProxyRegistryTest, FaultsByOperationOrByOperationAndValue) {
  auto key = OpenCurrentUserKey(kRun, kReadWrite);
  ASSERT_TRUE(key);
  // A fault name is the operation, a space and the value name, so writing "A" passes while "B"
  // fails.
  sim::InjectFaultForTest("SetStringValue B", Error("injected"));
  EXPECT_TRUE(SetStringValue(*key, "A", "1"));
  auto b = SetStringValue(*key, "B", "2");
  ASSERT_THAT(b, ErrorIs("injected"));
  // The fault strikes before the state file is opened, so there is nothing to undo.
  EXPECT_FALSE(QueryStringValue(*key, "B")) << "a failed write leaves nothing";
  // Opening has no value name, so the operation alone names this fault.
  sim::InjectFaultForTest("OpenCurrentUserKey", Error("no hive"));
  EXPECT_FALSE(OpenCurrentUserKey(kRun, kKeyQueryValue));
}

}  // namespace
}  // namespace velmora::platform
