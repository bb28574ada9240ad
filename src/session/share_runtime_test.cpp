/*
 * Checks the sharing state word as a table of inputs and results, then the stored flags, the error
 * text and the cancel hooks through their public functions. The table test needs no fixture
 * because resolveShareRuntime keeps no state. The others work on process-wide globals, so their
 * fixture resets these around each test.
 */
#include "session/share_runtime.h"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::session {
namespace {

// Resets on both sides: before, so that leftovers of an earlier test don't count, and after, so
// that no hook holding references to a finished test's locals stays installed.
class ShareRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { detail::ResetShareRuntimeForTest(); }
  void TearDown() override { detail::ResetShareRuntimeForTest(); }
};

TEST(ShareRuntime, ResolvesTheStateWord) {
  struct Case {
    const char* name;
    ShareRuntimeInput in;
    ShareRuntime want;
  };
  // Fields a case leaves out keep their defaults, false or an empty view, so a case shows just
  // what matters to it. The expected values are share, active, pending and the word, in that
  // order. Pending follows the waiting flag even when sharing runs: the case with everything set
  // expects "active" with pending true.
  const std::vector<Case> cases = {
      {"nothing requested",
       {.coreState = "inactive", .forwarderState = "inactive"},
       {false, false, false, "inactive"}},
      {"nothing requested, stale forwarder error",
       {.coreState = "active", .forwarderState = "error", .errorText = "old"},
       {false, false, false, "inactive"}},
      {"running end to end",
       {.shareMode = true,
        .coreState = "active",
        .forwarderState = "active",
        .gatewayRunning = true},
       {true, true, false, "active"}},
      {"running wins over waiting and errors",
       {.shareMode = true,
        .waiting = true,
        .autostartError = true,
        .coreState = "active",
        .forwarderState = "active",
        .errorText = "x",
        .gatewayRunning = true},
       {true, true, true, "active"}},
      {"waiting, core up",
       {.waiting = true, .coreState = "active"},
       {true, false, true, "waiting_lan"}},
      {"waiting, core down",
       {.waiting = true, .coreState = "inactive"},
       {true, false, true, "starting"}},
      {"autostart failed",
       {.autostartError = true, .coreState = "active"},
       {true, false, false, "error"}},
      {"requested, core stopped",
       {.shareMode = true, .coreState = "inactive", .forwarderState = "error", .errorText = "x"},
       {true, false, false, "paused"}},
      {"requested, forwarder failed",
       {.shareMode = true,
        .coreState = "active",
        .forwarderState = "error",
        .gatewayRunning = true},
       {true, false, false, "error"}},
      {"requested, error text",
       {.shareMode = true, .coreState = "active", .errorText = "x"},
       {true, false, false, "error"}},
      {"requested, gateway instance not running",
       {.shareMode = true, .coreState = "active", .forwarderState = "active"},
       {true, false, false, "starting"}},
      {"requested, gateway not running, error text",
       {.shareMode = true, .coreState = "active", .forwarderState = "active", .errorText = "x"},
       {true, false, false, "error"}},
  };
  for (const Case& c : cases) {
    // The case name is printed on a mismatch, since the line number is the same for the whole
    // table.
    EXPECT_EQ(resolveShareRuntime(c.in), c.want) << c.name;
  }
}

// One sequence over the same globals: each step starts from the flags and text the previous one
// left, so the order of the steps matters.
TEST_F(ShareRuntimeTest, AutostartFlagsAndErrorText) {
  EXPECT_EQ(getShareRuntimeError(), "");
  EXPECT_FALSE(getShareAutostartState().waiting);
  EXPECT_FALSE(getShareAutostartState().autostartError);

  SetShareAutostartWaiting(true);
  EXPECT_TRUE(getShareAutostartState().waiting);

  // A failure ends waiting and keeps the trimmed text.
  SetShareAutostartError("  автозапуск раздачи не выполнен: нет активного сервера\u00a0\n");
  EXPECT_FALSE(getShareAutostartState().waiting);
  EXPECT_TRUE(getShareAutostartState().autostartError);
  // The input began with two spaces and ended with a no-break space and a newline; the trim
  // removes them all, the non-ASCII one included.
  EXPECT_EQ(getShareRuntimeError(), "автозапуск раздачи не выполнен: нет активного сервера");

  // Waiting again starts from a clean slate.
  SetShareAutostartWaiting(true);
  EXPECT_TRUE(getShareAutostartState().waiting);
  EXPECT_FALSE(getShareAutostartState().autostartError);
  EXPECT_EQ(getShareRuntimeError(), "");

  // Blanks only: no error, no waiting, no text.
  SetShareAutostartError(" \t ");
  EXPECT_FALSE(getShareAutostartState().waiting);
  EXPECT_FALSE(getShareAutostartState().autostartError);
  EXPECT_EQ(getShareRuntimeError(), "");

  // A runtime error leaves the autostart flag alone; clearing the text clears it.
  SetShareAutostartError("failed");
  setShareRuntimeError("не удалось запустить gateway: x");
  // The flag set by "failed" outlives the new text, because only an empty text clears it through
  // setShareRuntimeError.
  EXPECT_TRUE(getShareAutostartState().autostartError);
  EXPECT_EQ(getShareRuntimeError(), "не удалось запустить gateway: x");
  SetShareAutostartWaiting(false);
  EXPECT_TRUE(getShareAutostartState().autostartError);  // only waiting true clears it
  setShareRuntimeError("");
  EXPECT_FALSE(getShareAutostartState().autostartError);
  EXPECT_EQ(getShareRuntimeError(), "");
}

TEST_F(ShareRuntimeTest, CancelHooksRunWhenInstalled) {
  cancelPendingNetworkAutostart();  // none installed: nothing happens
  cancelPendingShareAutostart();

  int network = 0;
  int share = 0;
  // The hooks count into locals by reference, so they may only be called while this test's body
  // runs.
  SetNetworkAutostartCanceler([&] { ++network; });
  SetShareAutostartCanceler([&] { ++share; });
  cancelPendingNetworkAutostart();
  cancelPendingShareAutostart();
  cancelPendingShareAutostart();
  // One call against two: a hook runs once per cancel call, stays installed afterwards, and
  // neither cancel function triggers the other's hook.
  EXPECT_EQ(network, 1);
  EXPECT_EQ(share, 2);
}

TEST_F(ShareRuntimeTest, HookRunsOutsideTheLocks) {
  // The shell's hooks clear the waiting flag; a hook may also replace hooks.
  SetShareAutostartWaiting(true);
  // Takes both locks of the runtime state and empties the very slot it was called from. This works
  // only because callHook has released its shared lock and runs a copy.
  SetNetworkAutostartCanceler([] {
    SetShareAutostartWaiting(false);
    SetNetworkAutostartCanceler(nullptr);
    SetShareAutostartCanceler([] {});
  });
  // On a detached thread, so a hook called under its lock fails the test
  // instead of hanging it.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  // The promise is shared with the thread by value, so it still exists if the wait below gives up
  // and the test returns first.
  std::thread([done] {
    cancelPendingNetworkAutostart();
    done->set_value();
  }).detach();
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(getShareAutostartState().waiting);
  // Calling an emptied slot does nothing, so this returns at once.
  cancelPendingNetworkAutostart();  // removed by the hook itself
}

}  // namespace
}  // namespace velmora::session
