#include "winutil/process.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/text.h"
#include "platform/sim/sim_test_util.h"
#include "platform/sim/standins.h"
#include "testing/status_matchers.h"

namespace velmora::winutil {
namespace {

using ::velmora::testing::ErrorIs;
using ::velmora::testing::IsOkAndHolds;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::ProcessControl;

std::string sleeper() {
  return platform::sim::StandInProgramPath("sim-sleeper");
}

clock::Monotonic in(clock::Duration d) {
  return clock::Now() + d;
}

// Reads the number from output such as "grandchild 123". A missing word gives 0, which the caller
// tests for, and stoul stops at the first character that is not a digit.
platform::ProcessId numberAfter(const std::string& out, const std::string& word) {
  auto at = out.find(word + " ");
  if (at == std::string::npos) return 0;
  return static_cast<platform::ProcessId>(std::stoul(out.substr(at + word.size() + 1)));
}

// True when the process `pid` is gone (or ends within `d`).
bool goneWithin(platform::ProcessId pid, clock::Duration d) {
  auto h = ProcessControl::Open(pid, platform::kProcessSynchronize);
  // A pid that cannot be opened is taken as gone, so the wait matters only while the process can
  // still be found.
  if (!h) return true;
  auto ended = h->WaitForExit(d);
  return ended && *ended;
}

bool running(const Cmd& cmd) {
  // A deadline of now turns the wait into a poll. A good result with no value inside means the
  // child has not ended; a failed wait counts as not running.
  auto status = cmd.process().Wait(in(0ms));
  return status && !*status;
}

class CommandTest : public ::testing::Test {
 protected:
  platform::sim::TestRoot root_;
};

// Goes through the stream setups in turn: both outputs merged, input echoed back, input with the
// output sent to a file, a failing exit, and a program that does not exist.
TEST_F(CommandTest, RunsAShortCommandHiddenAndCollectsItsOutput) {
  Cmd both = CommandContext(Context::WithTimeout(20s), sleeper(),
                            {"print", "out", "eprint", "err", "print", "end"});
  EXPECT_TRUE(both.spec.hideWindow && both.spec.noConsoleWindow);
  RunOutput r = both.CombinedOutput();
  ASSERT_OK(r.status);
  EXPECT_EQ(r.output, "out\nerr\nend\n");

  Cmd echo = CommandContext(Context::WithTimeout(20s), sleeper(), {"cat"});
  echo.stdinText = "script text\n";
  RunOutput e = echo.Output();
  ASSERT_OK(e.status);
  EXPECT_EQ(e.output, "script text\n");

  // Input also reaches a child whose output goes elsewhere.
  const std::string log = root_.path() + "/drain.log";
  Cmd drain = CommandContext(Context::WithTimeout(20s), sleeper(), {"drain"});
  // Larger than a usual pipe buffer, so the whole input arrives only if writing goes on while the
  // child reads. The child reports the number of bytes it got.
  drain.stdinText = std::string(200000, 'x');
  drain.spec.stdoutMode = platform::StreamMode::File;
  drain.spec.stdoutPath = log;
  ASSERT_TRUE(drain.Run());
  std::stringstream drained;
  drained << std::ifstream(log).rdbuf();
  EXPECT_EQ(drained.str(), "200000\n");

  // A failing exit keeps the output and tells the code.
  Cmd failing = Command(sleeper(), {"print", "partial", "eprint", "hidden", "exit", "4"});
  // Output collects standard output alone, so the "hidden" written to standard error must not show
  // up in the text.
  RunOutput f = failing.Output();
  ASSERT_THAT(f.status, ErrorIs("exit status 4"));
  EXPECT_EQ(f.output, "partial\n");
  ASSERT_TRUE(failing.exitStatus());
  EXPECT_EQ(failing.exitStatus()->code, 4);

  Cmd missing = CommandContext(Context::WithTimeout(20s), root_.path() + "/none.exe", {});
  RunOutput m = missing.CombinedOutput();
  ASSERT_THAT(m.status,
              ErrorIs("fork/exec " + root_.path() + "/none.exe: no such file or directory"));
}

TEST_F(CommandTest, DeadlineKillsTheChild) {
  Cmd cmd = CommandContext(Context::WithTimeout(300ms), sleeper(), {"sleep", "300000"});
  RunOutput r = cmd.CombinedOutput();
  ASSERT_THAT(r.status, ErrorIs("context deadline exceeded"));
  EXPECT_THAT(r.status, ErrorIs(std::errc::timed_out));
  ASSERT_TRUE(cmd.process().Valid());
  // Polled without any grace time: Wait reaps the killed child before it returns, so the child
  // must be gone by now.
  EXPECT_FALSE(running(cmd));
}

TEST_F(CommandTest, GrandchildHoldingTheOutputPipeDoesNotHangTheRun) {
  // The child exits at once; its grandchild keeps the pipe open for minutes.
  Cmd cmd =
      CommandContext(Context::WithTimeout(2s), sleeper(), {"hold", "300000", "print", "done"});
  // The child's exit does not finish this run, because the pipe stays open in the grandchild until
  // the 2 s deadline. "done" is still in the output, since Wait stores what it read before it
  // gives up.
  RunOutput r = cmd.CombinedOutput();
  ASSERT_THAT(r.status, ErrorIs("context deadline exceeded"));
  EXPECT_NE(r.output.find("done\n"), std::string::npos) << r.output;
  const platform::ProcessId grandchild = numberAfter(r.output, "grandchild");
  ASSERT_NE(grandchild, 0u);
  // The run waits only for its direct child, so the grandchild gets time of its own to disappear.
  EXPECT_TRUE(goneWithin(grandchild, 20s));
}

TEST_F(CommandTest, CancelKillsTheChildAndADoneContextStartsNothing) {
  std::stop_source cancel;
  Cmd cmd =
      CommandContext(Context::WithTimeout(60s, cancel.get_token()), sleeper(), {"sleep", "300000"});
  // The delay lets the child start before the cancel arrives, so that the cancel normally
  // interrupts a wait.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancel.request_stop();
  });
  Status s = cmd.Run();
  ASSERT_THAT(s, ErrorIs("context canceled"));
  EXPECT_THAT(s, ErrorIs(std::errc::operation_canceled));
  // If the cancel came before the start, Start refused the context and there is no child to check;
  // the error is the same either way.
  if (cmd.process().Valid()) {
    EXPECT_FALSE(running(cmd));
  }

  // A limit of -1 s puts the deadline in the past, so Start has to fail before a process exists.
  Cmd late = CommandContext(Context::WithTimeout(-1s), sleeper(), {});
  Status l = late.Start();
  ASSERT_THAT(l, ErrorIs("context deadline exceeded"));
  EXPECT_FALSE(late.process().Valid());
}

TEST_F(CommandTest, WindowsProgramsAreNamedByTheirSystem32Path) {
  auto ps = PowerShellPath();
  EXPECT_THAT(
      ps, IsOkAndHolds(root_.path() + "/Windows/System32/WindowsPowerShell/v1.0/powershell.exe"));
  // With the folder lookup failing, System32Program must hand on that error unchanged and not
  // build a path.
  platform::sim::InjectFaultForTest("System32Directory", Error("no Windows"));
  auto netsh = System32Program({"netsh.exe"});
  ASSERT_THAT(netsh, ErrorIs("no Windows"));
}

// ---- Job object -------------------------------------------------------------

class JobObjectTest : public ::testing::Test {
 protected:
  // The job belongs to the whole test process, so one left behind would change the next test.
  // Resetting it also ends the children that joined it.
  void SetUp() override { detail::ResetJobObjectForTest(); }
  void TearDown() override { detail::ResetJobObjectForTest(); }
  platform::sim::TestRoot root_;
};

TEST_F(JobObjectTest, AddingNeedsAJobAndAProcess) {
  Cmd child = Command(sleeper(), {"sleep", "300000"});
  ASSERT_TRUE(child.Start());
  // No job has been created yet, so the handle is still 0 and a valid pid does not help.
  Status before = AddProcessToJob(child.Pid());
  ASSERT_THAT(before, ErrorIs("Job Object is unavailable"));

  ASSERT_TRUE(InitJobObject());
  Status zero = AddProcessToJob(0);
  ASSERT_THAT(zero, ErrorIs("Job Object is unavailable"));
  // A number that no running process is expected to have, so the job is there and the failure
  // comes from opening the process.
  Status gone = AddProcessToJob(2147483000u);
  ASSERT_THAT(gone, ErrorIs(::testing::StartsWith("OpenProcess: ")));
  ASSERT_TRUE(AddProcessToJob(child.Pid()));

  // The job ends its members when it goes.
  detail::ResetJobObjectForTest();
  auto status = child.process().Wait(in(20s));
  ASSERT_TRUE(status && *status);
  // The text tells a kill from a normal exit, which shows that closing the job ended the child.
  EXPECT_EQ((*status)->text, "signal: killed");
}

TEST_F(JobObjectTest, FailedWindowsCallsAreNamed) {
  Cmd child = Command(sleeper(), {"sleep", "300000"});
  ASSERT_TRUE(child.Start());
  struct Case {
    const char* fault;
    Error error;
    std::string want;
  };
  // The first two faults make InitJobObject fail, the others let it pass and strike in
  // AddProcessToJob. The error with an empty message takes the "<call> failed" form.
  const Case cases[] = {
      {"CreateJob", Error("quota exceeded"), "CreateJobObjectW: quota exceeded"},
      {"SetJobKillOnClose", Error("access denied"), "SetInformationJobObject: access denied"},
      {"ProcessControl::Open", Error("access denied"), "OpenProcess: access denied"},
      {"ProcessControl::Open", Error(""), "OpenProcess failed"},
      {"AssignProcessToJob", Error("access denied"), "AssignProcessToJobObject: access denied"},
  };
  for (const Case& c : cases) {
    // Each case starts without a job and without the previous fault, so only the named call can
    // fail.
    detail::ResetJobObjectForTest();
    platform::sim::ClearFaultsForTest();
    platform::sim::InjectFaultForTest(c.fault, c.error);
    Status init = InitJobObject();
    if (!init) {
      EXPECT_THAT(init, ErrorIs(c.want));
      // A job that could not be set up is not kept.
      platform::sim::ClearFaultsForTest();
      EXPECT_THAT(AddProcessToJob(child.Pid()), ErrorIs("Job Object is unavailable"));
      continue;
    }
    Status add = AddProcessToJob(child.Pid());
    ASSERT_FALSE(add) << c.fault;
    EXPECT_THAT(add, ErrorIs(c.want));
  }
  platform::sim::ClearFaultsForTest();
  // No case got as far as putting this child into a job, so no reset ends it.
  EXPECT_TRUE(child.process().Kill());
}

// The parent has to be a separate process, since the test cannot kill itself. When the helper
// dies, the system closes its job handle, the last one, and that ends the helper's child.
TEST_F(JobObjectTest, ChildrenDieWithAParentThatIsKilled) {
  Cmd helper = CommandContext(Context::WithTimeout(60s),
                              platform::sim::StandInProgramPath("sim-winutil-helper"),
                              {"job-child", sleeper()});
  helper.spec.environment = {"VELMORA_SIM_ROOT=" + root_.path()};
  helper.spec.stdoutMode = platform::StreamMode::Pipe;
  helper.spec.stderrMode = platform::StreamMode::Stdout;
  ASSERT_TRUE(helper.Start());
  // Communicate is called on the process directly, because Cmd::Wait would go on to wait for the
  // helper's exit, and the helper must still be alive to be killed below.
  platform::Process process = helper.process();
  // The helper prints its child's pid and closes its output.
  auto ex = process.Communicate("", in(20s));
  ASSERT_OK(ex);
  ASSERT_TRUE(ex->complete) << ex->out;
  const platform::ProcessId childPid = static_cast<platform::ProcessId>(std::stoul(ex->out));
  // Opened while the child is alive, so the handle goes on meaning this process after it has
  // ended.
  auto child = ProcessControl::Open(childPid, platform::kProcessSynchronize);
  ASSERT_OK(child) << ex->out;
  // A wait of 0 ms only asks: false means the child is still running, which has to hold before its
  // parent is killed.
  auto alive = child->WaitForExit(0ms);
  ASSERT_TRUE(alive);
  EXPECT_FALSE(*alive);

  ASSERT_TRUE(process.Kill());
  ASSERT_TRUE(process.Wait(in(20s)).value().has_value());
  auto ended = child->WaitForExit(20s);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(*ended);
}

// ---- Stray processes ----------------------------------------------------------

class KillByImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = root_.path() + "/Program Files/Velmora Tools";
    fs::create_directories(folder_);
    stray_ = folder_ + "/stray.exe";
    other_ = folder_ + "/other.exe";
    // Both files are copies of one program, so a match on content would be wrong; only the path or
    // the file identity tells them apart.
    fs::copy_file(sleeper(), stray_);
    fs::copy_file(sleeper(), other_);
  }

  Cmd start(const std::string& program) {
    Cmd cmd = Command(program, {"sleep", "300000"});
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
    // Tests that need the child check it themselves.
    EXPECT_TRUE(cmd.Start());
    return cmd;
  }

  platform::sim::TestRoot root_;
  std::string folder_;
  std::string stray_;
  std::string other_;
};

TEST_F(KillByImageTest, MatchesOtherSpellingsOfTheSameFile) {
  const fs::path alias = root_.path() + "/Alias";
  // The link gives a path whose text differs from the image path, so this case can match only
  // through the file identity.
  fs::create_directory_symlink(folder_, alias);
  const std::string relative = fs::relative(stray_, fs::current_path()).string();
  ASSERT_FALSE(fs::path(relative).is_absolute());
  struct Case {
    const char* what;
    std::string path;
  };
  const Case cases[] = {
      {"exact", stray_},
      {"other letter case", text::ToUpper(stray_)},
      {"surrounding white space", "  \t" + stray_ + " \n"},
      {"relative", relative},
      {"unclean", folder_ + "//./../Velmora Tools/stray.exe"},
      {"another spelling of the folder (same file)", (alias / "stray.exe").string()},
  };
  // New children for each case, since a match ends them. Two strays show that the walk goes on
  // after the first kill, and the child in the same folder shows that the folder alone is no
  // match.
  for (const Case& c : cases) {
    Cmd a = start(stray_);
    Cmd b = start(stray_);
    Cmd keep = start(other_);
    ASSERT_TRUE(a.process().Valid() && b.process().Valid() && keep.process().Valid());
    Status s = KillProcessesByExactImagePath(c.path);
    ASSERT_OK(s) << c.what;
    EXPECT_FALSE(running(a)) << c.what;
    EXPECT_FALSE(running(b)) << c.what;
    EXPECT_TRUE(running(keep)) << c.what;
    EXPECT_TRUE(keep.process().Kill());
  }
}

TEST_F(KillByImageTest, NoMatchIsNoErrorAndABadPathIsRefused) {
  Cmd keep = start(other_);
  EXPECT_TRUE(KillProcessesByExactImagePath(stray_));  // exists, not running
  EXPECT_TRUE(KillProcessesByExactImagePath(folder_ + "/missing.exe"));
  EXPECT_TRUE(running(keep));
  // Trimming leaves nothing of these paths, yet the message quotes the path as it was given.
  for (const char* bad : {"", "   ", "\t\n"}) {
    Status s = KillProcessesByExactImagePath(bad);
    ASSERT_THAT(s, ErrorIs("invalid process image path " + text::Quote(bad)));
  }
  EXPECT_TRUE(keep.process().Kill());
}

// The helper asks for the removal of its own image. The sibling running the same file must end,
// which proves that the path matched, while the helper lives on to print "alive".
TEST_F(KillByImageTest, NeverEndsItsOwnProcess) {
  const std::string helper = folder_ + "/helper.exe";
  fs::copy_file(platform::sim::StandInProgramPath("sim-winutil-helper"), helper);
  Cmd sibling = Command(helper, {"sleep", "300000"});
  ASSERT_TRUE(sibling.Start());
  Cmd self = CommandContext(Context::WithTimeout(60s), helper, {"kill-own-image"});
  self.spec.environment = {"VELMORA_SIM_ROOT=" + root_.path()};
  RunOutput r = self.CombinedOutput();
  ASSERT_OK(r.status) << r.output;
  EXPECT_EQ(r.output, "alive\n");
  EXPECT_FALSE(running(sibling));
}

TEST_F(KillByImageTest, FailedProcessWalkIsReported) {
  struct Case {
    const char* fault;
    std::string want;
  };
  const Case cases[] = {
      {"ProcessSnapshot::Take", "process snapshot: boom"},
      {"ProcessSnapshot::First", "first process: boom"},
      {"ProcessSnapshot::Next", "next process: boom"},
  };
  // No stray is running here: these failures come from the walk itself and are reported whether or
  // not anything matches.
  for (const Case& c : cases) {
    platform::sim::ClearFaultsForTest();
    platform::sim::InjectFaultForTest(c.fault, Error("boom"));
    Status s = KillProcessesByExactImagePath(stray_);
    ASSERT_FALSE(s) << c.fault;
    EXPECT_THAT(s, ErrorIs(c.want));
  }
  // A process that cannot be opened or asked is only skipped.
  for (const char* skip : {"ProcessControl::Open", "ProcessControl::ImagePath"}) {
    platform::sim::ClearFaultsForTest();
    platform::sim::InjectFaultForTest(skip, Error("access denied"));
    Cmd a = start(stray_);
    EXPECT_TRUE(KillProcessesByExactImagePath(stray_)) << skip;
    // Without a handle or an image path there is nothing to compare, so the stray stays alive and
    // the walk still succeeds.
    EXPECT_TRUE(running(a)) << skip;
    EXPECT_TRUE(a.process().Kill());
  }
}

}  // namespace
}  // namespace velmora::winutil
