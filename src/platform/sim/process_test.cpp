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

#include "platform/sim/sim_test_util.h"
#include "platform/sim/standins.h"
#include "testing/status_matchers.h"

namespace velmora::platform {
namespace {

using ::velmora::testing::ErrorIs;
using ::velmora::testing::IsOkAndHolds;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string sleeper() {
  return sim::StandInProgramPath("sim-sleeper");
}

ProcessSpec sleeperSpec(std::vector<std::string> args) {
  ProcessSpec spec;
  spec.program = sleeper();
  spec.args = std::move(args);
  return spec;
}

clock::Monotonic in(clock::Duration d) {
  return clock::Now() + d;
}

// The number after `word` in the child's output ("grandchild 123").
ProcessId numberAfter(const std::string& out, const std::string& word) {
  auto at = out.find(word + " ");
  if (at == std::string::npos) return 0;
  return static_cast<ProcessId>(std::stoul(out.substr(at + word.size() + 1)));
}

// Reads from `p` until `out` holds `want` (a child that keeps running).
std::string readUntil(Process& p, const std::string& want) {
  std::string out;
  const auto end = in(20s);
  while (out.find(want) == std::string::npos && clock::Now() < end) {
    auto ex = p.Communicate("", in(100ms));
    if (!ex) break;
    out += ex->out;
    if (ex->complete) break;
  }
  return out;
}

bool endsWithin(const ProcessControl& h, clock::Duration d) {
  auto ended = h.WaitForExit(d);
  return ended && *ended;
}

class ProcessTest : public ::testing::Test {
 protected:
  std::string At(std::string_view name) const { return root_.path() + "/" + std::string(name); }
  sim::TestRoot root_;
};

TEST_F(ProcessTest, PassesArgumentsVerbatimWithEnvironmentFolderAndSeparateStreams) {
  auto spec = sleeperSpec({"print", "a;b $(c) 'd' \"e\" | f", "eprint", "oops", "env", "VELMORA_T",
                           "env", "HOME", "pwd", "exit", "3"});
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

TEST_F(ProcessTest, StandardErrorFollowsStandardOutputOrGoesToAFile) {
  auto merged = sleeperSpec({"print", "one", "eprint", "two", "print", "three"});
  merged.stdoutMode = StreamMode::Pipe;
  merged.stderrMode = StreamMode::Stdout;
  auto p = Process::Start(merged);
  ASSERT_OK(p);
  auto ex = p->Communicate("", in(20s));
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->out, "one\ntwo\nthree\n");

  const std::string log = At("child.log");
  std::ofstream(log) << "an older and much longer log text\n";
  auto toFile = sleeperSpec({"print", "fresh", "eprint", "dropped"});
  toFile.stdoutMode = StreamMode::File;
  toFile.stdoutPath = log;
  auto f = Process::Start(toFile);
  ASSERT_OK(f);
  auto status = f->Wait(in(20s));
  ASSERT_TRUE(status && *status);
  EXPECT_TRUE((*status)->Success());
  std::stringstream text;
  text << std::ifstream(log).rdbuf();
  EXPECT_EQ(text.str(), "fresh\n");
}

TEST_F(ProcessTest, StartFailuresAreReported) {
  const std::string plain = At("not-a-program");
  std::ofstream(plain) << "text";
  ::chmod(plain.c_str(), 0644);
  struct Case {
    ProcessSpec spec;
    std::string want;
  };
  ProcessSpec relative = sleeperSpec({});
  relative.program = "sim-sleeper";
  ProcessSpec missing = sleeperSpec({});
  missing.program = At("missing.exe");
  ProcessSpec notExecutable = sleeperSpec({});
  notExecutable.program = plain;
  ProcessSpec noFolder = sleeperSpec({});
  noFolder.workingFolder = At("gone");
  ProcessSpec nul = sleeperSpec({std::string("a\0b", 3)});
  ProcessSpec badEnv = sleeperSpec({});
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
  sim::InjectFaultForTest("Process::Start", Error("refused"));
  auto p = Process::Start(sleeperSpec({}));
  ASSERT_THAT(p, ErrorIs("refused"));
}

TEST_F(ProcessTest, WritesLargeInputWhileReadingAndSurvivesAChildThatDoesNotRead) {
  std::string input(3 << 20, '\0');
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>('a' + i % 26);
  auto echo = sleeperSpec({"cat"});
  echo.stdinMode = StreamMode::Pipe;
  echo.stdoutMode = StreamMode::Pipe;
  auto p = Process::Start(echo);
  ASSERT_OK(p);
  auto ex = p->Communicate(input, in(60s));
  ASSERT_OK(ex);
  EXPECT_TRUE(ex->complete);
  EXPECT_TRUE(ex->out == input) << ex->out.size();

  // The reader goes away: no SIGPIPE ends this process, and the exchange ends.
  auto deaf = sleeperSpec({"print", "bye"});
  deaf.stdinMode = StreamMode::Pipe;
  deaf.stdoutMode = StreamMode::Pipe;
  auto d = Process::Start(deaf);
  ASSERT_TRUE(d);
  auto dx = d->Communicate(input, in(60s));
  ASSERT_OK(dx);
  EXPECT_TRUE(dx->complete);
  EXPECT_EQ(dx->out, "bye\n");
}

TEST_F(ProcessTest, ChildLeadsItsOwnGroupAndKillTakesTheWholeGroup) {
  auto spec = sleeperSpec({"pid", "pgid", "hold", "300000", "sleep", "300000"});
  spec.stdoutMode = StreamMode::Pipe;
  auto p = Process::Start(spec);
  ASSERT_OK(p);
  const std::string out = readUntil(*p, "grandchild ");
  std::istringstream lines(out);
  ProcessId pid = 0, pgid = 0;
  lines >> pid >> pgid;
  EXPECT_EQ(pid, p->Pid());
  EXPECT_EQ(pgid, p->Pid());
  auto grandchild = ProcessControl::Open(numberAfter(out, "grandchild"), kProcessSynchronize);
  ASSERT_OK(grandchild) << out;

  // A deadline or a stop request ends a wait, not the child.
  auto early = p->Wait(in(50ms));
  ASSERT_TRUE(early);
  EXPECT_FALSE(*early);
  std::stop_source stop;
  stop.request_stop();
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

TEST_F(ProcessTest, ChildOutlivesTheThreadThatStartedIt) {
  Process p;
  std::thread([&] {
    auto started = Process::Start(sleeperSpec({"sleep", "300000"}));
    if (started) p = *started;
  }).join();
  ASSERT_TRUE(p.Valid());
  auto status = p.Wait(in(500ms));
  ASSERT_TRUE(status);
  EXPECT_FALSE(*status) << (*status)->text;
  ASSERT_TRUE(p.Kill());
  EXPECT_TRUE(p.Wait(in(20s)).value().has_value());
}

TEST_F(ProcessTest, ClosingAKillOnCloseJobEndsItsMembersAndWhatTheyStarted) {
  auto job = CreateJob();
  ASSERT_TRUE(job);
  ASSERT_TRUE(SetJobKillOnClose(*job));
  auto holderSpec = sleeperSpec({"hold", "300000", "sleep", "300000"});
  holderSpec.stdoutMode = StreamMode::Pipe;
  auto holder = Process::Start(holderSpec);
  auto member = Process::Start(sleeperSpec({"sleep", "300000"}));
  auto outsider = Process::Start(sleeperSpec({"sleep", "300000"}));
  ASSERT_TRUE(holder && member && outsider);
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
  const std::string copy = At("Program Files/Velmora Tools/sleeper copy.exe");
  fs::create_directories(fs::path(copy).parent_path());
  fs::copy_file(sleeper(), copy);
  ProcessSpec spec = sleeperSpec({"sleep", "300000"});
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
  EXPECT_NE(*fileId, FileIdentityOf(sleeper()).value());

  auto snap = ProcessSnapshot::Take();
  ASSERT_TRUE(snap);
  std::vector<ProcessId> pids;
  for (auto e = snap->First(); e && *e; e = snap->Next()) pids.push_back(**e);
  EXPECT_NE(std::find(pids.begin(), pids.end(), p->Pid()), pids.end());
  EXPECT_NE(std::find(pids.begin(), pids.end(), CurrentProcessId()), pids.end());

  EXPECT_FALSE(endsWithin(*h, 0ms));
  ASSERT_TRUE(h->Terminate(1));
  EXPECT_TRUE(endsWithin(*h, 20s));
  EXPECT_TRUE(p->Wait(in(20s)).value().has_value());

  EXPECT_FALSE(ProcessControl::Open(0, kProcessTerminate));
  auto missing = FileIdentityOf(At("missing.exe"));
  ASSERT_THAT(missing, ErrorIs(std::errc::no_such_file_or_directory));
}

}  // namespace
}  // namespace velmora::platform
