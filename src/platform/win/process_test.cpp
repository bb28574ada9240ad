#include "platform/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "platform/paths.h"
#include "platform/process_test_util.h"
#include "testing/status_matchers.h"
#include "testing/wait.h"

namespace velmora::platform {
namespace {

using ::testing::HasSubstr;
using ::velmora::testing::ErrorIs;
using ::velmora::testing::IsOkAndHolds;
using namespace process_testing;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class WinProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int serial = 0;
    folder_ = fs::temp_directory_path() /
              ("velmora-process-" + std::to_string(CurrentProcessId()) + "-" +
               std::to_string(++serial));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override {
    // A child's handles close a little after its end is reported (wine), and
    // until then its files stay behind, pending deletion.
    EXPECT_TRUE(::velmora::testing::WaitUntil(
        [&] {
          std::error_code ec;
          fs::remove_all(folder_, ec);
          return !fs::exists(folder_, ec);
        },
        30s));
  }
  std::string At(std::string_view name) const { return CleanPath((folder_ / name).string()); }
  fs::path folder_;
};

TEST_F(WinProcessTest, HiddenChildGetsItsArgumentsVerbatimWithEnvironmentFolderAndExitCode) {
  const std::vector<std::string> awkward = {
      "a;b $(c) 'd' \"e\" | f", "", "trailing\\", "C:\\Program Files\\x\\\\", "\\\"q\\\"",
      "tab\there", "тест ✓"};
  std::vector<std::string> steps = {"eprint", "oops", "env", "VELMORA_T", "env", "path", "pwd",
                                    "args"};
  steps.insert(steps.end(), awkward.begin(), awkward.end());
  auto spec = TestChildSpec(steps);
  // Names compare ignoring case on Windows: "PATH" replaces the inherited "Path".
  spec.environment = {"VELMORA_T=x y=z", "PATH=C:\\nowhere"};
  spec.workingFolder = At("");
  spec.stdoutMode = StreamMode::Pipe;
  spec.stderrMode = StreamMode::Pipe;
  auto p = Process::Start(spec);
  ASSERT_OK(p);
  auto ex = p->Communicate("", in(30s));
  ASSERT_OK(ex);
  EXPECT_TRUE(ex->complete);
  std::string want = "x y=z\nC:\\nowhere\n" + At("") + "\n";
  for (const std::string& a : awkward) want += "[" + a + "]\n";
  EXPECT_EQ(ex->out, want);
  EXPECT_EQ(ex->err, "oops\n");
  auto status = p->Wait(in(30s));
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->code, 0);

  auto failing = Process::Start(TestChildSpec({"exit", "3"}));
  ASSERT_OK(failing);
  auto failed = failing->Wait(in(30s));
  ASSERT_TRUE(failed && *failed);
  EXPECT_EQ((*failed)->code, 3);
  EXPECT_EQ((*failed)->text, "exit status 3");
  EXPECT_FALSE((*failed)->Success());
}

TEST_F(WinProcessTest, StartFailuresAreReported) {
  ProcessSpec relative = TestChildSpec({});
  relative.program = "test-child.exe";
  ProcessSpec missing = TestChildSpec({});
  missing.program = At("missing.exe");
  ProcessSpec noFolder = TestChildSpec({});
  noFolder.workingFolder = At("gone");
  ProcessSpec nul = TestChildSpec({std::string("a\0b", 3)});
  ProcessSpec badEnv = TestChildSpec({});
  badEnv.environment = {"NOVALUE"};
  ProcessSpec badLog = TestChildSpec({});
  badLog.stdoutMode = StreamMode::File;
  badLog.stdoutPath = At("gone\\child.log");
  EXPECT_THAT(Process::Start(relative), ErrorIs("program path must be absolute: \"test-child.exe\""));
  EXPECT_THAT(Process::Start(nul), ErrorIs("argument contains a NUL character"));
  EXPECT_THAT(Process::Start(badEnv), ErrorIs("invalid environment entry \"NOVALUE\""));
  const struct {
    const ProcessSpec& spec;
    std::string prefix;
  } systemFailures[] = {
      {missing, "fork/exec " + At("missing.exe") + ": "},
      {noFolder, "chdir " + At("gone") + ": "},
      {badLog, "open " + At("gone\\child.log") + ": "},
  };
  for (const auto& c : systemFailures) {
    auto p = Process::Start(c.spec);
    ASSERT_FALSE(p) << c.prefix;
    EXPECT_TRUE(p.error().message().starts_with(c.prefix)) << p.error().message();
    EXPECT_TRUE(p.error().Is(std::errc::no_such_file_or_directory)) << p.error().message();
  }
}

TEST_F(WinProcessTest, WaitsEndEarlyAndKillTakesWhatTheChildStarted) {
  auto spec = TestChildSpec({"pid", "hold", "300000", "sleep", "300000"});
  spec.stdoutMode = StreamMode::Pipe;
  auto p = Process::Start(spec);
  ASSERT_OK(p);
  const std::string out = readUntil(*p, "grandchild ");
  EXPECT_EQ(static_cast<ProcessId>(std::stoul(out)), p->Pid());
  auto grandchild = ProcessControl::Open(numberAfter(out, "grandchild"), kProcessSynchronize);
  ASSERT_OK(grandchild) << out;

  // A deadline or a stop request ends a wait, not the child; so does one for
  // output that does not come.
  auto early = p->Wait(in(50ms));
  ASSERT_OK(early);
  EXPECT_FALSE(*early);
  std::stop_source stop;
  stop.request_stop();
  auto stopped = p->Wait(std::nullopt, stop.get_token());
  ASSERT_OK(stopped);
  EXPECT_FALSE(*stopped);
  auto quiet = p->Communicate("", in(50ms));
  ASSERT_OK(quiet);
  EXPECT_TRUE(quiet->deadlinePassed && !quiet->complete);

  ASSERT_OK(p->Kill());
  auto status = p->Wait(in(30s));
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->text, "exit status 1");
  EXPECT_TRUE(endsWithin(*grandchild, 30s));
  // Every holder of the pipe is gone, so the output ends; a second kill is harmless.
  auto rest = p->Communicate("", in(30s));
  ASSERT_OK(rest);
  EXPECT_TRUE(rest->complete);
  EXPECT_OK(p->Kill());
}

TEST_F(WinProcessTest, ClosingAKillOnCloseJobEndsItsMembersAndWhatTheyStarted) {
  auto job = CreateJob();
  ASSERT_OK(job);
  ASSERT_OK(SetJobKillOnClose(*job));
  // The holder starts its grandchild once it is in the job (after a line).
  auto holderSpec = TestChildSpec({"line", "hold", "300000", "sleep", "300000"});
  holderSpec.stdinMode = StreamMode::Pipe;
  holderSpec.stdoutMode = StreamMode::Pipe;
  auto holder = Process::Start(holderSpec);
  auto member = Process::Start(TestChildSpec({"sleep", "300000"}));
  auto outsider = Process::Start(TestChildSpec({"sleep", "300000"}));
  ASSERT_TRUE(holder && member && outsider);
  for (Process* p : {&*holder, &*member}) {
    auto h = ProcessControl::Open(p->Pid(), kProcessSetQuota | kProcessTerminate);
    ASSERT_OK(h);
    ASSERT_OK(AssignProcessToJob(*job, *h));
    ASSERT_OK(AssignProcessToJob(*job, *h));  // once is enough; twice is no error
  }
  const std::string out = readUntil(*holder, "grandchild ", "go\n");
  auto grandchild = ProcessControl::Open(numberAfter(out, "grandchild"), kProcessSynchronize);
  ASSERT_OK(grandchild) << out;

  CloseJob(*job);
  for (Process* p : {&*holder, &*member}) {
    auto status = p->Wait(in(30s));
    ASSERT_TRUE(status && *status);
  }
  EXPECT_TRUE(endsWithin(*grandchild, 30s));
  auto still = outsider->Wait(in(100ms));
  ASSERT_OK(still);
  EXPECT_FALSE(*still);

  // A closed job takes no members.
  auto h = ProcessControl::Open(outsider->Pid(), kProcessSetQuota);
  ASSERT_OK(h);
  EXPECT_FALSE(AssignProcessToJob(*job, *h));
  EXPECT_FALSE(SetJobKillOnClose(*job));
  ASSERT_OK(outsider->Kill());
}

TEST_F(WinProcessTest, ProcessesAreListedByImagePathAndTerminated) {
  const std::string copy = At("Velmora Tools\\child copy.exe");
  fs::create_directories(fs::path(copy).parent_path());
  fs::copy_file(TestChildPath(), copy);
  ProcessSpec spec = TestChildSpec({"sleep", "300000"});
  spec.program = copy;
  auto p = Process::Start(spec);
  ASSERT_OK(p);

  // The snapshot finds the child by the image path of each process.
  auto snap = ProcessSnapshot::Take();
  ASSERT_OK(snap);
  std::vector<ProcessId> byImage;
  bool sawSelf = false;
  for (auto e = snap->First(); e && *e; e = snap->Next()) {
    sawSelf = sawSelf || **e == CurrentProcessId();
    auto h = ProcessControl::Open(**e, kProcessQueryLimitedInformation);
    if (!h) continue;
    auto image = h->ImagePath();
    if (image && text::EqualFold(CleanPath(*image), copy)) byImage.push_back(**e);
  }
  EXPECT_EQ(byImage, std::vector<ProcessId>{p->Pid()});
  EXPECT_TRUE(sawSelf);

  auto h = ProcessControl::Open(p->Pid(), kProcessQueryLimitedInformation | kProcessTerminate |
                                              kProcessSynchronize);
  ASSERT_OK(h);
  auto id = h->ImageIdentity();
  auto fileId = FileIdentityOf(copy);
  ASSERT_OK(id);
  ASSERT_OK(fileId);
  EXPECT_EQ(*id, *fileId);
  EXPECT_NE(*fileId, FileIdentityOf(TestChildPath()).value());

  EXPECT_FALSE(endsWithin(*h, 0ms));
  ASSERT_OK(h->Terminate(7));
  EXPECT_TRUE(endsWithin(*h, 30s));
  auto status = p->Wait(in(30s));
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->code, 7);

  EXPECT_FALSE(ProcessControl::Open(0, kProcessTerminate));
}

}  // namespace
}  // namespace velmora::platform
