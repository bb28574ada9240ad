// What child processes do alike on both backends; each backend's own cases are
// in sim/process_test.cpp and win/process_test.cpp.

#include "platform/process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/paths.h"
#include "platform/process_test_util.h"
#include "platform/test_root.h"
#include "testing/status_matchers.h"

namespace velmora::platform {
namespace {

using namespace process_testing;
using namespace std::chrono_literals;

class ChildProcess : public ::testing::Test {
 protected:
  std::string At(std::string_view name) const { return JoinPath({root_.path(), std::string(name)}); }
  TestRoot root_;
};

TEST_F(ChildProcess, StandardErrorFollowsStandardOutputOrGoesToAFile) {
  auto merged = TestChildSpec({"print", "one", "eprint", "two", "print", "three"});
  merged.stdoutMode = StreamMode::Pipe;
  merged.stderrMode = StreamMode::Stdout;
  auto p = Process::Start(merged);
  ASSERT_OK(p);
  auto ex = p->Communicate("", in(30s));
  ASSERT_OK(ex);
  EXPECT_EQ(ex->out, "one\ntwo\nthree\n");
  EXPECT_EQ(ex->err, "");

  const std::string log = At("child.log");
  std::ofstream(log) << "an older and much longer log text\n";
  auto toFile = TestChildSpec({"print", "fresh", "eprint", "dropped"});
  toFile.stdoutMode = StreamMode::File;
  toFile.stdoutPath = log;
  auto f = Process::Start(toFile);
  ASSERT_OK(f);
  auto status = f->Wait(in(30s));
  ASSERT_TRUE(status && *status);
  EXPECT_TRUE((*status)->Success());
  std::stringstream text;
  text << std::ifstream(log).rdbuf();
  EXPECT_EQ(text.str(), "fresh\n");
}

TEST_F(ChildProcess, WritesLargeInputWhileReadingAndSurvivesAChildThatDoesNotRead) {
  std::string input(3 << 20, '\0');
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>('a' + i % 26);
  auto echo = TestChildSpec({"cat"});
  echo.stdinMode = StreamMode::Pipe;
  echo.stdoutMode = StreamMode::Pipe;
  auto p = Process::Start(echo);
  ASSERT_OK(p);
  auto ex = p->Communicate(input, in(60s));
  ASSERT_OK(ex);
  EXPECT_TRUE(ex->complete);
  EXPECT_TRUE(ex->out == input) << ex->out.size();

  // The reader goes away: nothing ends this process (no SIGPIPE on Linux), and
  // the exchange ends.
  auto deaf = TestChildSpec({"print", "bye"});
  deaf.stdinMode = StreamMode::Pipe;
  deaf.stdoutMode = StreamMode::Pipe;
  auto d = Process::Start(deaf);
  ASSERT_OK(d);
  auto dx = d->Communicate(input, in(60s));
  ASSERT_OK(dx);
  EXPECT_TRUE(dx->complete);
  EXPECT_EQ(dx->out, "bye\n");
}

TEST_F(ChildProcess, ChildOutlivesTheThreadThatStartedIt) {
  Process p;
  std::thread([&] {
    auto started = Process::Start(TestChildSpec({"sleep", "300000"}));
    if (started) p = *started;
  }).join();
  ASSERT_TRUE(p.Valid());
  auto status = p.Wait(in(500ms));
  ASSERT_OK(status);
  EXPECT_FALSE(*status) << (*status)->text;
  ASSERT_OK(p.Kill());
  EXPECT_TRUE(p.Wait(in(30s)).value().has_value());
}

}  // namespace
}  // namespace velmora::platform
