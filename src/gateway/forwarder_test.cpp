#include "gateway/forwarder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "config/store.h"
#include "gateway/lan.h"
#include "platform/folders.h"
#include "platform/network_adapters.h"
#include "platform/process.h"
#include "platform/services.h"
#include "platform/sim/services.h"
#include "platform/sim/sim.h"
#include "platform/sim/sim_test_util.h"
#include "platform/sim/standins.h"
#include "testing/linux/file_anew.h"
#include "testing/wait.h"
#include "winutil/exit_watcher.h"

namespace velmora::gateway {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A missing file reads as empty text, so a comparison fails instead of throwing.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// How many processes run the program at `path`.
int processesOf(const std::string& path) {
  // Both sides are made canonical, so links in the path do not hide a match.
  const fs::path want = fs::weakly_canonical(path);
  auto snapshot = platform::ProcessSnapshot::Take();
  // -1 cannot be mistaken for a count, so a failed snapshot fails the checks for 0 and 1.
  if (!snapshot) return -1;
  int count = 0;
  for (auto pid = snapshot->First(); pid && *pid; pid = snapshot->Next()) {
    auto handle = platform::ProcessControl::Open(**pid, platform::kProcessQueryLimitedInformation);
    if (!handle) continue;
    auto image = handle->ImagePath();
    std::error_code ec;
    if (image && !image->empty() && fs::weakly_canonical(*image, ec) == want) ++count;
  }
  return count;
}

class ForwarderTest : public ::testing::Test {
 protected:
  // The work sits in arrange so that a test can restore the preconditions between its cases.
  void SetUp() override { arrange(); }
  void TearDown() override {
    // Comes first, while root_ still exists, because the process runs from the bin folder there.
    // The cache reset below drops the simulated LAN, which LocalNetworkInfo could otherwise return
    // for up to 10 seconds.
    Disable();
    platform::sim::UseRealAdaptersForTest();
    ResetCacheForTest();
  }

  // Everything Enable needs: the program, Npcap and a LAN at 192.168.1.20/24.
  void arrange() {
    ASSERT_TRUE(config::EnsureDirs());
    platform::sim::SetAdaptersForTest(
        {platform::sim::HomeLanAdapterForTest("192.168.1.20", 24, "192.168.1.1")});
    ResetCacheForTest();
    install("go-pcap2socks.exe");
    auto system32 = platform::System32Directory();
    ASSERT_TRUE(system32);
    npcapFolder_ = *system32 + "/Npcap";
    fs::create_directories(npcapFolder_);
  }

  // Copies the built stand-in into the bin folder, as a new file: what stood
  // there may be a link to a built program.
  void install(const std::string& name) {
    const auto copied = ::velmora::testing::CopyFileAnew(platform::sim::StandInProgramPath(name),
                                                         config::BinPath(name));
    ASSERT_TRUE(copied) << copied.error().message();
  }
  void knobs(const std::string& json) {
    writeFile(config::BinPath("go-pcap2socks-test.json"), json);
  }
  std::string logPath() const { return config::Path("pcap2socks.log"); }

  // Waits until the state leaves "active" (or 10 seconds pass).
  ForwarderStatus waitForEnd() {
    (void)testing::WaitUntil([] { return !IsRunning(); }, 10s);  // the state tells the outcome
    return Status();
  }

  platform::sim::TestRoot root_;
  std::string npcapFolder_;
};

TEST_F(ForwarderTest, WritesTheConfigurationAndASecondEnableStartsNothing) {
  const Outcome first = Enable("22083");
  ASSERT_TRUE(first.ok) << first.message;
  EXPECT_EQ(first.message, "");
  // The full text is compared, so key order and indentation are pinned along with the values.
  EXPECT_EQ(readFile(config::Path("pcap2socks-config.json")),
            R"({
  "outbounds": [
    {
      "socks": {
        "address": "127.0.0.1:22083"
      },
      "tag": ""
    },
    {
      "direct": {},
      "tag": "direct"
    },
    {
      "reject": {},
      "tag": "block"
    }
  ],
  "pcap": {
    "interfaceGateway": "192.168.1.20",
    "localIP": "192.168.1.20",
    "mtu": 1486,
    "network": "192.168.1.0/24"
  }
})");
  EXPECT_EQ(fs::status(logPath()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The other port shows that the running forwarder is left as it was: one process, and the file
  // still names 22083.
  const Outcome second = Enable("22099");
  EXPECT_TRUE(second.ok) << second.message;
  EXPECT_EQ(processesOf(config::BinPath("go-pcap2socks.exe")), 1);
  EXPECT_NE(readFile(config::Path("pcap2socks-config.json")).find("22083"), std::string::npos);
  EXPECT_EQ(Status().state, "active");

  Disable();
  EXPECT_FALSE(IsRunning());
  // The watcher of the stopped process has run.
  ASSERT_TRUE(testing::WaitUntil([] { return winutil::RunningWatchersForTest() == 0; }, 10s));
  // Checked after the watcher has finished: had it taken the stop for an unexpected exit, the
  // state would be "error" by now.
  EXPECT_EQ(Status().state, "inactive");
  EXPECT_EQ(Status().error, "");
  EXPECT_EQ(processesOf(config::BinPath("go-pcap2socks.exe")), 0);
}

TEST_F(ForwarderTest, PreconditionFailuresStartNothing) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"program empty", [] { writeFile(config::BinPath("go-pcap2socks.exe"), ""); },
       "go-pcap2socks.exe не найден (переустановите Velmora)"},
      {"program missing", [] { fs::remove(config::BinPath("go-pcap2socks.exe")); },
       "go-pcap2socks.exe не найден (переустановите Velmora)"},
      {"no Npcap folder or service", [this] { fs::remove_all(npcapFolder_); }, "npcap_required"},
      {"no LAN", [] { platform::sim::SetAdaptersForTest({}); },
       "не удалось определить локальную сеть"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Repairs what the case before broke, so that one precondition is missing at a time.
    arrange();
    c.arrange();
    const Outcome got = Enable("22083");
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.message, c.want);
    EXPECT_FALSE(IsRunning());
    EXPECT_EQ(Status().state, "inactive");
  }
}

TEST_F(ForwarderTest, NpcapServiceWithoutFolderCounts) {
  fs::remove_all(npcapFolder_);
  // Registered as "Npcap" and looked up as "npcap": service names are compared without regard to
  // case.
  ASSERT_TRUE(platform::sim::RegisterService("Npcap"));
  const Outcome got = Enable("22083");
  EXPECT_TRUE(got.ok) << got.message;
}

TEST_F(ForwarderTest, UnexpectedExitLeavesTheErrorUntilDisable) {
  struct Case {
    std::string name;
    std::string knobs;
    bool fromLog;
  };
  // Exit status 0 takes the fixed text. With status 1 the log, filled beyond 1200 bytes, supplies
  // the error.
  const std::vector<Case> cases = {
      {"status 0", R"({"exitCode": 0})", false},
      {"status 1 after a long log", R"({"exitCode": 1, "fillerBytes": 5000})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    knobs(c.knobs);
    const Outcome started = Enable("22083");
    // A process that exits right away still counts as started; its exit shows up later, through
    // the watcher.
    ASSERT_TRUE(started.ok) << started.message;
    const ForwarderStatus ended = waitForEnd();
    EXPECT_EQ(ended.state, "error");
    if (c.fromLog) {
      const std::string log = readFile(logPath());
      // Without this the unsigned subtraction below would wrap on a shorter log.
      ASSERT_GT(log.size(), 1200u);
      EXPECT_EQ(ended.error, text::TrimSpace(log.substr(log.size() - 1200)));
    } else {
      EXPECT_EQ(ended.error, "раздача остановлена неожиданно");
    }

    Disable();
    EXPECT_EQ(Status().state, "inactive");
    EXPECT_EQ(Status().error, "");
    EXPECT_FALSE(IsRunning());
  }
}

TEST(ForwarderDiagnosticsTest, ParsesLogLines) {
  struct Case {
    std::string name;
    std::string log;
    Diagnostics want;
  };
  const std::vector<Case> cases = {
      {"nothing", "", {}},
      {"adapter, quotes trimmed, later line wins",
       "Using ethernet interface interface=\"\\Device\\NPF_{A}\" ip=1\n"
       "x Using ethernet interface interface=  \"eth1\" more\n",
       {"eth1", {}, {}}},
      {"device followed by text",
       "Device 192.168.1.50 is here\nDevice 192.168.1.50 again\nDevice fe80::1 v6\n",
       {"", {"192.168.1.50", "fe80::1"}, {}}},
      {"device at the end of the line adds nothing", "Device 192.168.1.50\n", {}},
      {"device that is no address", "Device eth0 up\nDevice 192.168.1.256 x\n", {}},
      {"sources once, in first-seen order",
       "tcp source=192.168.1.50:5000 dest=x\nudp source=192.168.1.51:1\n"
       "source=192.168.1.50:6000\nsource=[fe80::2]:53 y\n",
       {"", {}, {"192.168.1.50", "192.168.1.51", "fe80::2"}}},
      {"sources without a port or address",
       "source=192.168.1.50 x\nsource=host:80\nsource= 192.168.1.52:1\n",
       {"", {}, {"192.168.1.52"}}},
      {"device line is not read for its source",
       "Device 192.168.1.50 source=192.168.1.70:1\n",
       {"", {"192.168.1.50"}, {}}},
      {"carriage returns and no final line feed",
       "Device 10.0.0.9 x\r\nsource=10.0.0.9:1",
       {"", {"10.0.0.9"}, {"10.0.0.9"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::parseDiagnostics(c.log), c.want);
  }
}

TEST(ForwarderDiagnosticsTest, ReadsWholeLinesOfTheLastSixtyFourKiB) {
  platform::sim::TestRoot root;
  ASSERT_TRUE(config::EnsureDirs());
  const std::string path = config::Path("pcap2socks.log");
  EXPECT_EQ(GetDiagnostics(), Diagnostics{});  // no log yet

  // The read starts inside `cut`: its rest looks like a whole device line.
  const std::string early = "Device 10.0.0.1 early\n";
  const std::string cut = "xxxxxxxxxxDevice 10.0.0.2 cut\n";
  const std::string late = "Device 10.0.0.3 late\nsource=10.0.0.3:9\n";
  // The last 65536 bytes are to begin 5 bytes into `cut`: it has 30 bytes, so 25 of them fall
  // inside, `late` takes 39, and the filler gets 65536 - 39 - 25 = 65472.
  const size_t fillerSize = 65536 - late.size() - (cut.size() - 5);
  std::string filler(fillerSize - 1, 'f');
  filler += '\n';
  writeFile(path, early + std::string(1000, 'g') + "\n" + cut + filler + late);
  Diagnostics got = GetDiagnostics();
  EXPECT_EQ(got, (Diagnostics{"", {"10.0.0.3"}, {"10.0.0.3"}}));

  // An unchanged log answers the same; a grown one is read again.
  EXPECT_EQ(GetDiagnostics(), got);
  // The temporary stream closes at the end of this statement, so the 20 new bytes are written
  // before the next call. They move the start of the read, but it stays inside `cut`.
  std::ofstream(path, std::ios::app) << "Device 10.0.0.4 new\n";
  EXPECT_EQ(GetDiagnostics().devices, (std::vector<std::string>{"10.0.0.3", "10.0.0.4"}));

  fs::remove(path);
  EXPECT_EQ(GetDiagnostics(), Diagnostics{});
}

TEST_F(ForwarderTest, DiagnosticsOfARunningForwarder) {
  knobs(R"({"devices": ["192.168.1.50"], "sources": ["192.168.1.50:51000"]})");
  ASSERT_TRUE(Enable("22083").ok);
  Diagnostics got;
  (void)testing::WaitUntil(
      [&] {
        // Enable can return before the process has written its log, so the file is polled until a
        // source appears.
        got = GetDiagnostics();
        return !got.forwarded.empty();
      },
      5s);  // what it holds by then is checked below
  EXPECT_EQ(got,
            (Diagnostics{"\\Device\\NPF_{SIM-LAN-ADAPTER}", {"192.168.1.50"}, {"192.168.1.50"}}));
}

TEST_F(ForwarderTest, InstallsNpcapFromTheCarriedInstaller) {
  fs::remove_all(npcapFolder_);
  // arrange installs the forwarder alone, so the installer is still missing here.
  Outcome missing = InstallNpcap();
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.message, "установщик Npcap не найден");

  install("npcap-installer.exe");
  const Outcome installed = InstallNpcap();
  ASSERT_TRUE(installed.ok) << installed.message;
  EXPECT_TRUE(fs::is_directory(npcapFolder_));
  auto service = platform::ServiceInstalled("npcap");
  ASSERT_TRUE(service);
  EXPECT_TRUE(*service);
  // What the installer left behind satisfies the check that would have answered npcap_required.
  EXPECT_TRUE(Enable("22083").ok);
}

}  // namespace
}  // namespace velmora::gateway
