/*
 * Checks process starting, waiting, killing, job grouping and handle queries by running a small
 * test child whose command words make it print, sleep, start a grandchild or exit. A test builds a
 * spec, starts it, reads the child's piped output to learn what happened inside it, then checks
 * the exit status or a separately opened handle. Wait returns a result holding an optional: a
 * failed outer result is an error, while an empty inner one means the child had not ended when the
 * wait did.
 */
#include "platform/process.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process_test_util.h"
#include "platform/sim/sim_test_util.h"
#include "testing/status_matchers.h"

namespace velmora::platform {
namespace {

using ::velmora::testing::ErrorIs;
using ::velmora::testing::IsOkAndHolds;

using namespace process_testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ProcessTest : public ::testing::Test {
 protected:
  std::string At(std::string_view name) const { return root_.path() + "/" + std::string(name); }
  // Googletest builds a new fixture for each test, so no root object is shared between tests.
  sim::TestRoot root_;
};

TEST_F(ProcessTest, PassesArgumentsVerbatimWithEnvironmentFolderAndSeparateStreams) {
  // The printed argument is full of shell syntax. A shell would run $(c) and strip the quotes, so
  // getting the text back unchanged shows that arguments reach the child as given.
  auto spec = TestChildSpec({"print", "a;b $(c) 'd' \"e\" | f", "eprint", "oops", "env", "VELMORA_T",
                           "env", "HOME", "pwd", "exit", "3"});
  // The first value holds a space and a second equals sign, so the entry must split at its first
  // one: VELMORA_T has to read "x y=z".
  spec.environment = {"VELMORA_T=x y=z", "HOME=/nowhere"};
  spec.workingFolder = root_.path();
  spec.stdoutMode = StreamMode::Pipe;
  spec.stderrMode = StreamMode::Pipe;
  auto p = Process::Start(spec);
  ASSERT_OK(p);
  auto ex = p->Communicate("", in(20s));
  ASSERT_OK(ex);
  EXPECT_TRUE(ex->complete);
  EXPECT_EQ(ex->out, "a;b $(c) 'd' \"e\" | f\nx y=z\n/nowhere\n" + root_.path() + "\n");
  EXPECT_EQ(ex->err, "oops\n");
  auto status = p->Wait(in(20s));
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->code, 3);
  EXPECT_EQ((*status)->text, "exit status 3");
  EXPECT_FALSE((*status)->Success());
}

TEST_F(ProcessTest, StartFailuresAreReported) {
  const std::string plain = At("not-a-program");
  // The file exists but gets no execute bit, which separates "permission denied" from "no such
  // file".
  std::ofstream(plain) << "text";
  ::chmod(plain.c_str(), 0644);
  struct Case {
    ProcessSpec spec;
    std::string want;
  };
  ProcessSpec relative = TestChildSpec({});
  relative.program = "sim-sleeper";
  ProcessSpec missing = TestChildSpec({});
  missing.program = At("missing.exe");
  ProcessSpec notExecutable = TestChildSpec({});
  notExecutable.program = plain;
  ProcessSpec noFolder = TestChildSpec({});
  noFolder.workingFolder = At("gone");
  // The explicit length of 3 keeps the embedded NUL; built from the literal alone, the string
  // would end after "a".
  ProcessSpec nul = TestChildSpec({std::string("a\0b", 3)});
  ProcessSpec badEnv = TestChildSpec({});
  badEnv.environment = {"NOVALUE"};
  const Case cases[] = {
      {relative, "program path must be absolute: \"sim-sleeper\""},
      {missing, "fork/exec " + At("missing.exe") + ": no such file or directory"},
      {notExecutable, "fork/exec " + plain + ": permission denied"},
      {noFolder, "chdir " + At("gone") + ": no such file or directory"},
      {nul, "argument contains a NUL character"},
      {badEnv, "invalid environment entry \"NOVALUE\""},
  };
  for (const Case& c : cases) {
    auto p = Process::Start(c.spec);
    ASSERT_FALSE(p) << c.want;
    EXPECT_THAT(p, ErrorIs(c.want));
  }
  // The spec started next is an ordinary one, so the error can only come from the injected fault.
  sim::InjectFaultForTest("Process::Start", Error("refused"));
  auto p = Process::Start(TestChildSpec({}));
  ASSERT_THAT(p, ErrorIs("refused"));
}

TEST_F(ProcessTest, ChildLeadsItsOwnGroupAndKillTakesTheWholeGroup) {
  auto spec = TestChildSpec({"pid", "pgid", "hold", "300000", "sleep", "300000"});
  spec.stdoutMode = StreamMode::Pipe;
  auto p = Process::Start(spec);
  ASSERT_OK(p);
  // The child prints its two ids before the grandchild text, so both can be parsed from what has
  // been read here.
  const std::string out = readUntil(*p, "grandchild ");
  std::istringstream lines(out);
  ProcessId pid = 0, pgid = 0;
  lines >> pid >> pgid;
  EXPECT_EQ(pid, p->Pid());
  EXPECT_EQ(pgid, p->Pid());
  // Opened while the grandchild still runs; after the kill its id might be gone or belong to
  // another process.
  auto grandchild = ProcessControl::Open(numberAfter(out, "grandchild"), kProcessSynchronize);
  ASSERT_OK(grandchild) << out;

  // A deadline or a stop request ends a wait, not the child.
  auto early = p->Wait(in(50ms));
  ASSERT_TRUE(early);
  EXPECT_FALSE(*early);
  std::stop_source stop;
  stop.request_stop();
  // There is no deadline and the child sleeps for long, so only the already requested stop can end
  // this wait early.
  auto stopped = p->Wait(std::nullopt, stop.get_token());
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(*stopped);

  ASSERT_TRUE(p->Kill());
  auto status = p->Wait(in(20s));
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->code, -1);
  EXPECT_EQ((*status)->text, "signal: killed");
  EXPECT_TRUE(endsWithin(*grandchild, 20s));
  // Every holder of the pipe is gone, so the output ends; a second kill is harmless.
  auto rest = p->Communicate("", in(20s));
  ASSERT_TRUE(rest);
  EXPECT_TRUE(rest->complete);
  EXPECT_TRUE(p->Kill());
}

TEST_F(ProcessTest, ClosingAKillOnCloseJobEndsItsMembersAndWhatTheyStarted) {
  auto job = CreateJob();
  ASSERT_TRUE(job);
  ASSERT_TRUE(SetJobKillOnClose(*job));
  auto holderSpec = TestChildSpec({"hold", "300000", "sleep", "300000"});
  holderSpec.stdoutMode = StreamMode::Pipe;
  auto holder = Process::Start(holderSpec);
  auto member = Process::Start(TestChildSpec({"sleep", "300000"}));
  auto outsider = Process::Start(TestChildSpec({"sleep", "300000"}));
  ASSERT_TRUE(holder && member && outsider);
  // Waiting for this text puts the grandchild's start before the job assignment below, so the test
  // covers a descendant that was never assigned itself.
  const std::string out = readUntil(*holder, "grandchild ");
  auto grandchild = ProcessControl::Open(numberAfter(out, "grandchild"), kProcessSynchronize);
  ASSERT_OK(grandchild) << out;
  for (Process* p : {&*holder, &*member}) {
    auto h = ProcessControl::Open(p->Pid(), kProcessSetQuota | kProcessTerminate);
    ASSERT_TRUE(h);
    ASSERT_TRUE(AssignProcessToJob(*job, *h));
    ASSERT_TRUE(AssignProcessToJob(*job, *h));  // once is enough; twice is no error
  }

  CloseJob(*job);
  for (Process* p : {&*holder, &*member}) {
    auto status = p->Wait(in(20s));
    ASSERT_TRUE(status && *status);
    EXPECT_EQ((*status)->text, "signal: killed");
  }
  EXPECT_TRUE(endsWithin(*grandchild, 20s));
  // The outsider was never assigned, so the wait must run out with the inner optional empty.
  auto still = outsider->Wait(in(100ms));
  ASSERT_TRUE(still);
  EXPECT_FALSE(*still);

  // A closed job takes no members.
  auto h = ProcessControl::Open(outsider->Pid(), kProcessSetQuota);
  ASSERT_TRUE(h);
  EXPECT_FALSE(AssignProcessToJob(*job, *h));
  EXPECT_FALSE(SetJobKillOnClose(*job));
  ASSERT_TRUE(outsider->Kill());
}

TEST_F(ProcessTest, HandlesReportImageAndIdentityAndTerminate) {
  // The spaces in folder and file name check that the path is neither split nor quoted on its way
  // to the image query.
  const std::string copy = At("Program Files/Velmora Tools/sleeper copy.exe");
  fs::create_directories(fs::path(copy).parent_path());
  fs::copy_file(TestChildPath(), copy);
  ProcessSpec spec = TestChildSpec({"sleep", "300000"});
  spec.program = copy;
  auto p = Process::Start(spec);
  ASSERT_OK(p);

  auto h = ProcessControl::Open(p->Pid(), kProcessQueryLimitedInformation | kProcessTerminate);
  ASSERT_OK(h);
  auto image = h->ImagePath();
  EXPECT_THAT(image, IsOkAndHolds(copy));
  auto id = h->ImageIdentity();
  auto fileId = FileIdentityOf(copy);
  ASSERT_TRUE(id && fileId);
  EXPECT_EQ(*id, *fileId);
  // The copy has the same bytes as the original, so identity must follow the file and not its
  // content.
  EXPECT_NE(*fileId, FileIdentityOf(TestChildPath()).value());

  auto snap = ProcessSnapshot::Take();
  ASSERT_TRUE(snap);
  std::vector<ProcessId> pids;
  // The loop ends on an error as well as on the empty optional that marks the end of the list.
  for (auto e = snap->First(); e && *e; e = snap->Next()) pids.push_back(**e);
  EXPECT_NE(std::find(pids.begin(), pids.end(), p->Pid()), pids.end());
  EXPECT_NE(std::find(pids.begin(), pids.end(), CurrentProcessId()), pids.end());

  // A zero wait acts as a poll: it proves the child was still running, so the later check shows
  // that Terminate ended it.
  EXPECT_FALSE(endsWithin(*h, 0ms));
  ASSERT_TRUE(h->Terminate(1));
  EXPECT_TRUE(endsWithin(*h, 20s));
  // Termination went through the other handle, yet the Process object must still be able to
  // collect the exit status.
  EXPECT_TRUE(p->Wait(in(20s)).value().has_value());

  EXPECT_FALSE(ProcessControl::Open(0, kProcessTerminate));
  auto missing = FileIdentityOf(At("missing.exe"));
  ASSERT_THAT(missing, ErrorIs(std::errc::no_such_file_or_directory));
}

}  // namespace
}  // namespace velmora::platform
