#include "xray/supervisor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/clock.h"
#include "config/ports.h"
#include "config/server.h"
#include "config/store.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "testing/https_server.h"
#include "testing/linux/file_anew.h"
#include "testing/status_matchers.h"
#include "testing/wait.h"
#include "winutil/port_wait.h"
#include "winutil/process.h"
#include "xray/core_test_util.h"
#include "xray/corp_bridge.h"

namespace velmora::xray {
namespace {

using ::velmora::testing::ErrorIs;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Carries the output path to the helper process. In an ordinary run it is unset, which is how the
// helper test knows to skip itself.
constexpr const char* kHelperOutEnv = "VELMORA_SUPERVISOR_HELPER_OUT";

// Replaces the PowerShell stand-in with one whose clean-up always finds a
// route left.
void failTunCleanup() {
  // A failed ASSERT leaves only this function, so the calling test would go on with the old
  // script. The tests expect the text after the bar as the clean-up's error message.
  auto path = winutil::PowerShellPath();
  ASSERT_TRUE(path);
  // Written anew: the stand-in may be a link to the built program.
  ASSERT_OK(::velmora::testing::PutScriptAnew(
      *path,
      "echo 'VELMORA_ERROR|маршрут 0.0.0.0/0 интерфейса Velmora остался в ActiveStore'\nexit 1"));
}

// Without the sim's process layer starting anything.
class SupervisorTest : public ::testing::Test {
 protected:
  platform::sim::TestRoot root_;
};

TEST_F(SupervisorTest, XrayFoundNeedsANonEmptyFileInTheBinFolder) {
  EXPECT_EQ(XrayBinPath(), config::BinPath("xray.exe"));
  EXPECT_FALSE(XrayFound());
  fs::create_directories(config::BinDir());
  // Opening the stream creates the file and closing it at once leaves it at zero bytes, so only
  // the size condition can reject it.
  std::ofstream(XrayBinPath()).close();
  EXPECT_FALSE(XrayFound());
  fs::remove(XrayBinPath());
  // A directory can report a size above zero, so this case depends on the regular-file condition
  // alone. The empty file had to be removed first to free the name.
  fs::create_directory(XrayBinPath());
  EXPECT_FALSE(XrayFound());
  fs::remove(XrayBinPath());
  // The temporary stream is destroyed at the end of the statement, so the byte is on disk before
  // the next check reads the size.
  std::ofstream(XrayBinPath()) << "x";
  EXPECT_TRUE(XrayFound());
}

TEST_F(SupervisorTest, StoppedSlotsAnswerAtOnce) {
  EXPECT_EQ(CoreStatus(), "inactive");
  EXPECT_FALSE(GatewayRunning());
  // With a fake clock that moves by every sleep, an unneeded wait shows as
  // time that passed.
  clock::UseFakeForTest(1'700'000'000, /*autoAdvance=*/true);
  // Read after the fake clock is installed, since a time from the real clock could not be compared
  // with the later one.
  const clock::Monotonic before = clock::Now();
  StopGateway();
  StopCorpBridge();
  EXPECT_EQ(clock::Now(), before);
  // The clock is switched for the whole process. The check above is an EXPECT, so this line is
  // reached even when it fails.
  clock::UseRealForTest();
}

TEST_F(SupervisorTest, GatewayProfileIndexMustBeInTheList) {
  config::Server server;
  server.name = "one";
  server.address = "192.0.2.1";
  server.port = 1080;
  server.protocol = "socks";
  ASSERT_TRUE(config::SaveServers({server}));
  // With one saved server only index 0 is valid: -1 is below the range, 1 is the first index past
  // its end and 7 lies well beyond.
  for (int index : {-1, 1, 7}) {
    auto started = StartGateway(index, {});
    ASSERT_FALSE(started) << index;
    EXPECT_THAT(started, ErrorIs("индекс вне диапазона"));
  }
  // The index is checked before the document is built and saved, so a refused start must leave no
  // file.
  EXPECT_FALSE(config::Exists("xray-gateway-config.json"));
}

// Against the core stand-in on the fixed ports (CTest lock core_ports).
class CorePortsSupervisorTest : public coretest::CoreFixture {};

TEST_F(CorePortsSupervisorTest, StartWaitsForTheSocksPortAndKeepsARunningInstance) {
  const std::string document = socksDocument("xray-config.json", config::kPrimarySocksPort);
  ASSERT_TRUE(Start(document));
  EXPECT_EQ(CoreStatus(), "active");
  EXPECT_TRUE(winutil::localPortListening(config::kPrimarySocksPort));
  const platform::ProcessId first = detail::primaryPidForTest();
  ASSERT_NE(first, 0u);

  // A second start keeps the running process, whatever document it names.
  ASSERT_TRUE(Start(socksDocument("other.json", config::kProbeSocksPort)));
  // Start returns success as soon as it finds the slot filled, before it tests the port or uses
  // the path. The same id shows that the process was kept, and the closed probe port that the
  // second document was never run.
  EXPECT_EQ(detail::primaryPidForTest(), first);
  EXPECT_FALSE(winutil::localPortListening(config::kProbeSocksPort));

  ASSERT_TRUE(Stop());
  EXPECT_EQ(CoreStatus(), "inactive");
  EXPECT_TRUE(ends(first, 2000ms));
  EXPECT_TRUE(winutil::waitForLocalPortRelease(config::kPrimarySocksPort, 2s));
}

TEST_F(CorePortsSupervisorTest, PortTakenByAnotherProgramStartsNothing) {
  // Lives until the end of the test and so holds the port during the whole call. Start tests the
  // port before it starts a process, which is why the slot must still be empty afterwards.
  velmora::testing::TestServer other;
  ASSERT_TRUE(other.Start(config::kPrimarySocksPort));
  auto started = Start(socksDocument("xray-config.json", config::kPrimarySocksPort));
  ASSERT_THAT(started, ErrorIs("локальный SOCKS-порт 22080 уже занят другим приложением"));
  EXPECT_EQ(detail::primaryPidForTest(), 0u);
  EXPECT_EQ(CoreStatus(), "inactive");
}

TEST_F(CorePortsSupervisorTest, CoreThatExitsAtOnceFailsTheStart) {
  ASSERT_TRUE(config::SaveBytes("xray-config.json", "{}"));  // no inbounds: the core gives up
  auto started = Start(config::Path("xray-config.json"));
  // The message is the supervisor's own text, a colon and the cause. This cause shows that the
  // wait ended on the exit signal and not on the time limit.
  ASSERT_THAT(started, ErrorIs("Xray не готов: процесс завершился до открытия порта 22080"));
  EXPECT_EQ(CoreStatus(), "inactive");
}

TEST_F(CorePortsSupervisorTest, CoreThatNeverOpensItsPortIsKilled) {
  // The core runs, but on another port than the one it must answer on.
  auto started = Start(socksDocument("xray-config.json", config::kProbeSocksPort));
  // Here the process stays alive, so Start waits out its whole 4 s limit before it gives up, kills
  // the process and clears the slot.
  ASSERT_THAT(started, ErrorIs("Xray не готов: порт 22080 не открылся"));
  EXPECT_EQ(CoreStatus(), "inactive");
  EXPECT_TRUE(winutil::waitForLocalPortRelease(config::kProbeSocksPort, 2s));
}

TEST_F(CorePortsSupervisorTest, CoreThatDiesLaterEmptiesTheSlotAndIsStartedAnew) {
  const std::string document = socksDocument("xray-config.json", config::kPrimarySocksPort);
  ASSERT_TRUE(Start(document));
  const platform::ProcessId first = detail::primaryPidForTest();
  killFromOutside(first);

  // The kill does not go through the supervisor, so the slot empties only when the watch armed by
  // Start notices the exit. That happens on its own time, hence the polling.
  EXPECT_TRUE(testing::WaitUntil([] { return CoreStatus() != "active"; }, 5s));
  EXPECT_EQ(CoreStatus(), "inactive");

  ASSERT_TRUE(Start(document));
  EXPECT_EQ(CoreStatus(), "active");
  // A slot that still counted as filled would make Start succeed without starting anything; a new
  // id rules that out.
  EXPECT_NE(detail::primaryPidForTest(), first);
}

TEST_F(CorePortsSupervisorTest, RestartStopsTheGatewayAndRestartPrimaryKeepsIt) {
  const std::string primary = socksDocument("xray-config.json", config::kPrimarySocksPort);
  ASSERT_TRUE(Start(primary));
  ASSERT_TRUE(
      startGatewayFromConfig(socksDocument("xray-gateway-config.json", config::kGatewaySocksPort)));
  ASSERT_TRUE(GatewayRunning());
  const platform::ProcessId gateway = detail::gatewayPidForTest();
  platform::ProcessId before = detail::primaryPidForTest();

  // RestartPrimary comes first because Restart ends the gateway, which must still be running for
  // this half.
  ASSERT_TRUE(RestartPrimary(primary));
  EXPECT_NE(detail::primaryPidForTest(), before);
  EXPECT_TRUE(ends(before, 2000ms));
  EXPECT_TRUE(GatewayRunning());
  // The same id proves that the gateway was left alone; a gateway stopped and started again would
  // also count as running.
  EXPECT_EQ(detail::gatewayPidForTest(), gateway);
  EXPECT_TRUE(winutil::localPortListening(config::kGatewaySocksPort));

  // Read again because the first restart has already replaced the process.
  before = detail::primaryPidForTest();
  ASSERT_TRUE(Restart(primary));
  EXPECT_EQ(CoreStatus(), "active");
  EXPECT_NE(detail::primaryPidForTest(), before);
  EXPECT_FALSE(GatewayRunning());
  EXPECT_TRUE(ends(gateway, 2000ms));
  EXPECT_TRUE(winutil::waitForLocalPortRelease(config::kGatewaySocksPort, 2s));
}

// A hook that asked the core for its state would hear the stopped instance
// if the hooks ran before it was gone.
TEST_F(CorePortsSupervisorTest, StopHooksRunOnceThePrimaryInstanceIsGone) {
  // A hook cannot be removed once added, so it stays registered after this test. What it uses is
  // therefore static, and the flag keeps it silent during later stops.
  static std::atomic<bool> watching{false};
  static std::mutex seenMu;
  static std::vector<std::string> seen;
  AddStopHook([](StopKind) {
    if (!watching) return;
    std::lock_guard lock(seenMu);
    seen.push_back(CoreStatus() + (winutil::localPortListening(config::kPrimarySocksPort)
                                       ? " listening"
                                       : " closed"));
  });
  watching = true;
  const std::string primary = socksDocument("xray-config.json", config::kPrimarySocksPort);
  ASSERT_TRUE(Start(primary));
  ASSERT_TRUE(Restart(primary));
  ASSERT_TRUE(RestartPrimary(primary));
  ASSERT_TRUE(Stop());
  watching = false;
  std::lock_guard lock(seenMu);
  // Restart, RestartPrimary and Stop each run the hooks once and Start does not, which makes three
  // entries. Each must find the slot empty and the port closed.
  EXPECT_EQ(seen, std::vector<std::string>(3, "inactive closed"));
}

TEST_F(CorePortsSupervisorTest, GatewayStartReplacesTheRunningGateway) {
  const std::string document = socksDocument("xray-gateway-config.json", config::kGatewaySocksPort);
  ASSERT_TRUE(startGatewayFromConfig(document));
  const platform::ProcessId first = detail::gatewayPidForTest();
  // Unlike Start, which keeps a running primary, a second gateway start replaces the process even
  // when the document is the same.
  ASSERT_TRUE(startGatewayFromConfig(document));
  EXPECT_NE(detail::gatewayPidForTest(), first);
  EXPECT_TRUE(ends(first, 2000ms));
  EXPECT_TRUE(winutil::localPortListening(config::kGatewaySocksPort));

  StopGateway();
  EXPECT_FALSE(GatewayRunning());
  EXPECT_TRUE(winutil::waitForLocalPortRelease(config::kGatewaySocksPort, 2s));
}

TEST_F(CorePortsSupervisorTest, StartGatewaySavesTheProfilesDocumentAndRunsIt) {
  config::Server server;
  server.name = "socks upstream";
  server.address = "192.0.2.1";
  server.port = 1080;
  server.protocol = "socks";
  ASSERT_TRUE(config::SaveServers({server}));
  ASSERT_TRUE(StartGateway(0, {}));
  EXPECT_TRUE(GatewayRunning());
  auto saved = config::LoadBytes("xray-gateway-config.json");
  ASSERT_TRUE(saved);
  // A plain text search for the tag, so the test does not depend on the layout of the saved JSON.
  EXPECT_NE(saved->find("gateway-socks"), std::string::npos);
}

TEST_F(CorePortsSupervisorTest, FailedTunCleanupKeepsThePrimaryStopped) {
  const std::string primary = socksDocument("xray-config.json", config::kPrimarySocksPort);
  ASSERT_TRUE(Start(primary));
  const platform::ProcessId first = detail::primaryPidForTest();
  failTunCleanup();

  // Both functions have the same signature and so fit one loop. The first pass stops a running
  // primary; the second starts from the empty slot that the first left behind and must fail in the
  // same way.
  for (auto restart : {&Restart, &RestartPrimary}) {
    auto restarted = restart(primary);
    ASSERT_THAT(
        restarted,
        ErrorIs("не удалось очистить прежний TUN перед перезапуском: маршрут 0.0.0.0/0 интерфейса "
                "Velmora остался в ActiveStore"));
    EXPECT_EQ(CoreStatus(), "inactive");
  }
  EXPECT_TRUE(ends(first, 2000ms));
  EXPECT_TRUE(winutil::waitForLocalPortRelease(config::kPrimarySocksPort, 2s));

  // Stop reports the same failure after it has stopped everything.
  ASSERT_TRUE(
      startGatewayFromConfig(socksDocument("xray-gateway-config.json", config::kGatewaySocksPort)));
  auto stopped = Stop();
  // Stop passes the clean-up error on as it is, without the prefix that the restarts put before
  // it.
  ASSERT_THAT(stopped, ErrorIs("маршрут 0.0.0.0/0 интерфейса Velmora остался в ActiveStore"));
  EXPECT_FALSE(GatewayRunning());
}

// Runs only as the helper process of ChildrenEndWhenTheSystemIsKilled: starts
// the three instances, names their process ids and waits to be killed.
TEST(SupervisorHelper, RunsInstancesUntilKilled) {
  const char* out = std::getenv(kHelperOutEnv);
  if (out == nullptr) GTEST_SKIP() << "the helper process of a CorePorts test";
  // Set up before the first instance starts, so that the job exists when the children are created.
  ASSERT_TRUE(winutil::InitJobObject());
  ASSERT_TRUE(Start(config::Path("xray-config.json")));
  ASSERT_TRUE(startGatewayFromConfig(config::Path("xray-gateway-config.json")));
  ASSERT_TRUE(StartCorpBridge("192.0.2.10"));
  // The waiting test reacts as soon as the final name exists. Writing under another name and
  // renaming makes the full list appear at once, so half a line is never read.
  const std::string temporary = std::string(out) + ".tmp";
  std::ofstream(temporary) << detail::primaryPidForTest() << ' ' << detail::gatewayPidForTest()
                           << ' ' << detail::corpBridgePidForTest() << '\n';
  fs::rename(temporary, out);
  // Keeps the helper alive as the parent of its instances until it is killed; the waiting test
  // treats an earlier end as a failure.
  clock::SleepFor(std::chrono::hours(1));
}

TEST_F(CorePortsSupervisorTest, ChildrenEndWhenTheSystemIsKilled) {
  // The returned paths are not needed: the helper finds both documents by name, because it is
  // given the same root through its environment.
  socksDocument("xray-config.json", config::kPrimarySocksPort);
  socksDocument("xray-gateway-config.json", config::kGatewaySocksPort);
  auto self = platform::ExecutablePath();
  ASSERT_TRUE(self);
  const std::string out = root_.path() + "/helper-pids";
  platform::ProcessSpec spec;
  spec.program = *self;
  spec.args = {"--gtest_filter=SupervisorHelper.RunsInstancesUntilKilled"};
  spec.environment = {"VELMORA_SIM_ROOT=" + root_.path(), std::string(kHelperOutEnv) + "=" + out};
  auto helper = platform::Process::Start(spec);
  ASSERT_TRUE(helper);

  std::vector<platform::ProcessId> children;
  // The helper writes the file once its instances run; it must not end before.
  std::optional<std::string> helperEnd;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        // A deadline of now turns the wait into a poll. It gives an error, an exit result or
        // nothing yet, and the first two are kept as the reason to stop.
        auto ended = helper->Wait(clock::Now());
        if (!ended) helperEnd = ended.error().message();
        if (ended && *ended) helperEnd = (*ended)->text;
        return helperEnd || fs::exists(out);
      },
      60s));
  // The message reads the optional only when the assertion fails, which is exactly when it holds a
  // value.
  ASSERT_FALSE(helperEnd) << "the helper ended: " << *helperEnd;
  std::ifstream in(out);
  for (platform::ProcessId pid; in >> pid;) children.push_back(pid);
  ASSERT_EQ(children.size(), 3u);
  for (platform::ProcessId pid : children) {
    ASSERT_NE(pid, 0u);
    // The children must be alive before the kill; otherwise the checks after it would also pass
    // for processes that had ended by themselves.
    EXPECT_FALSE(ends(pid, 0ms)) << pid;
  }

  // The helper gets no chance to stop its instances, so their end must come from the system and
  // not from the supervisor's own stop code.
  ASSERT_TRUE(helper->Kill());
  ASSERT_TRUE(helper->Wait(clock::Now() + 5s));
  for (platform::ProcessId pid : children) EXPECT_TRUE(ends(pid, 5000ms)) << pid;
  EXPECT_TRUE(winutil::waitForLocalPortRelease(config::kPrimarySocksPort, 2s));
  EXPECT_TRUE(winutil::waitForLocalPortRelease(config::kGatewaySocksPort, 2s));
  EXPECT_TRUE(winutil::waitForLocalPortRelease(config::kCorpBridgePort, 2s));
}

}  // namespace
}  // namespace velmora::xray
