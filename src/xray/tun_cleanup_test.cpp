#include "xray/tun_cleanup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/base64.h"
#include "platform/sim/corp_network.h"
#include "platform/sim/sim_test_util.h"
#include "platform/sim/standins.h"
#include "testing/linux/file_anew.h"
#include "testing/status_matchers.h"
#include "winutil/process.h"

namespace velmora::xray {
namespace {

using ::velmora::testing::ErrorIs;

namespace fs = std::filesystem;
namespace corpnet = platform::sim::corpnet;
using namespace std::chrono_literals;

class TunCleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::sim::InstallStandInsForRoot(root_.path()));
    auto path = winutil::PowerShellPath();
    ASSERT_TRUE(path);
    powershell_ = *path;
  }

  // Puts a shell script in place of powershell.exe, to act out what the real
  // PowerShell does in cases the stand-in never shows; written anew, since the
  // stand-in may be a link to the built program.
  void fakePowerShell(const std::string& body) {
    const Status put = ::velmora::testing::PutScriptAnew(powershell_, body);
    ASSERT_TRUE(put) << put.error().message();
  }

  platform::sim::TestRoot root_;
  std::string powershell_;
};

// The clean-up against the simulated route table: the default routes of the
// TUN adapter go, every other route stays.
class TunCleanupRoutesTest : public TunCleanupTest {
 protected:
  void SetUp() override {
    TunCleanupTest::SetUp();
    corpnet::Interface tun;
    tun.index = 30;
    tun.alias = "Velmora";
    tun.description = "Wintun Userspace Tunnel";
    tun.ipv4 = "172.19.0.1";
    tun.prefix_length = 30;
    ASSERT_TRUE(corpnet::AddInterfaceForTest(tun));
    corpnet::Interface other = tun;
    other.index = 31;
    // The alias starts with "Velmora" too, so a clean-up that matched adapters by prefix would
    // wrongly take this one's default route.
    other.alias = "VelmoraOther";
    ASSERT_TRUE(corpnet::AddInterfaceForTest(other));
    for (corpnet::Route r : {corpnet::Route{"0.0.0.0/0", "0.0.0.0", 30, 0},
                             corpnet::Route{"0.0.0.0/0", "0.0.0.0", 30, 5},
                             corpnet::Route{"10.0.0.0/8", "0.0.0.0", 30, 5},
                             corpnet::Route{"0.0.0.0/0", "0.0.0.0", 31, 0}}) {
      ASSERT_TRUE(corpnet::AddRouteForTest(r));
    }
    // Taken once the table is complete and before any clean-up, so it also holds the routes that
    // were there from the start.
    before_ = routes();
  }

  // Renders each route as one line, in table order. ASSERT cannot be used in a function that
  // returns a value, hence EXPECT and the explicit return before net is read.
  static std::vector<std::string> routes() {
    auto net = corpnet::LoadForTest();
    EXPECT_TRUE(net) << net.error().message();
    std::vector<std::string> out;
    if (!net) return out;
    for (const corpnet::Route& r : net->routes) {
      out.push_back(r.destination_prefix + " via " + r.next_hop + " if " +
                    std::to_string(r.interface_index) + " metric " + std::to_string(r.route_metric));
    }
    return out;
  }
  std::vector<std::string> withoutTunDefaults() const {
    std::vector<std::string> out = before_;
    std::erase_if(out, [](const std::string& r) { return r.starts_with("0.0.0.0/0 via 0.0.0.0 if 30 "); });
    return out;
  }
  static void refuse(const char* operation) {
    ASSERT_TRUE(corpnet::AddRouteFaultForTest({operation, "0.0.0.0/0", "Access is denied."}));
  }

  std::vector<std::string> before_;
};

TEST_F(TunCleanupRoutesTest, RemovesOnlyTheTunAdaptersDefaultRoutes) {
  auto ok = cleanupTunState();
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(routes(), withoutTunDefaults());
  // Nothing left: the next clean-up has nothing to do.
  ASSERT_TRUE(cleanupTunState());
  EXPECT_EQ(routes(), withoutTunDefaults());
}

TEST_F(TunCleanupRoutesTest, RouteExeRemovesWhatRemoveNetRouteLeft) {
  // Only the cmdlet is refused, so success here depends on the route.exe pass, and both passes
  // must fit in the 7-second limit.
  refuse("Remove-NetRoute");
  auto ok = cleanupTunState();
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(routes(), withoutTunDefaults());
}

TEST_F(TunCleanupRoutesTest, FailsWhenARouteSurvivesBoth) {
  refuse("Remove-NetRoute");
  refuse("route.exe");
  auto failed = cleanupTunState();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "маршрут 0.0.0.0/0 интерфейса Velmora остался в ActiveStore");
  EXPECT_EQ(routes(), before_);
}

TEST_F(TunCleanupTest, HandsTheWrapperTheScriptOnStandardInput) {
  // The command line is fixed: the wrapper as UTF-16LE Base64 after
  // -EncodedCommand; the script itself arrives on standard input.
  const std::string argsFile = root_.path() + "/args";
  const std::string stdinFile = root_.path() + "/stdin";
  // printf repeats its format for each argument, giving one per line. cat ends only when standard
  // input is closed, so the run also relies on the caller closing it after the script.
  fakePowerShell("printf '%s\\n' \"$@\" > '" + argsFile + "'\ncat > '" + stdinFile + "'");
  ASSERT_TRUE(runTunCleanupPowerShell("Write-Output 'hello'", 5s));

  std::ifstream args(argsFile);
  std::string line;
  std::vector<std::string> seen;
  while (std::getline(args, line)) seen.push_back(line);
  const std::string encoded = base64::Encode(utf16LEBytes(tunCleanupWrapper()));
  EXPECT_EQ(seen, (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                                            "Bypass", "-EncodedCommand", encoded}));
  std::ifstream input(stdinFile);
  std::getline(input, line);
  EXPECT_EQ(line, "Write-Output 'hello'");
}

TEST_F(TunCleanupTest, FailureCarriesTheTextAfterTheLastMarker) {
  struct Case {
    // Backslashes are doubled so that the shell's printf expands the escapes, not the C++
    // compiler. In the first case the message runs on past a line break: the text reaches to the
    // end of the output, not of the marker's line.
    const char* script;
    const char* want;
  };
  const Case cases[] = {
      // Noise before the marker, the marker twice, white space collapsed.
      {"printf 'noise\\r\\nVELMORA_ERROR|first\\r\\nVELMORA_ERROR|  маршрут\\t 0.0.0.0/0 "
       "\\n  остался \\r\\n'; exit 1",
       "маршрут 0.0.0.0/0 остался"},
      // Without the marker the whole output is the text.
      {"echo 'something broke' >&2; exit 2", "something broke"},
      // Nothing to say: the process's own failure.
      {"exit 3", "exit status 3"},
  };
  for (const Case& c : cases) {
    fakePowerShell(c.script);
    // The fakes never read the script, so one may exit before it is fully written; the reported
    // error must still come from its output or exit status.
    auto result = runTunCleanupPowerShell(tunCleanupScript(), 5s);
    ASSERT_FALSE(result) << c.script;
    EXPECT_THAT(result, ErrorIs(c.want)) << c.script;
  }
}

TEST_F(TunCleanupTest, HungPowerShellIsKilledAtTheLimit) {
  // exec makes sleep take the shell's place, so the process killed at the limit is the sleeping
  // one and no child is left behind.
  fakePowerShell("exec sleep 30");
  const auto started = std::chrono::steady_clock::now();
  // The message gives whole seconds, so 1400 ms appears as 1s.
  auto result = runTunCleanupPowerShell(tunCleanupScript(), 1400ms);
  ASSERT_THAT(result, ErrorIs("очистка TUN превысила 1s: context deadline exceeded"));
  // Far above the limit but well under the 30-second sleep, so passing means the process was not
  // waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST_F(TunCleanupTest, MissingPowerShellFailsWithTheStartFailure) {
  fs::remove(powershell_);
  auto result = cleanupTunState();
  ASSERT_THAT(result, ErrorIs(::testing::HasSubstr("powershell.exe")));
}

TEST(TunCleanupText, EncodesUtf16LittleEndianWithSurrogates) {
  // The explicit length keeps the zero byte, at which a plain literal would end.
  EXPECT_EQ(utf16LEBytes("A"), std::string("A\0", 2));
  EXPECT_EQ(utf16LEBytes("Ж"), std::string("\x16\x04", 2));
  // U+1F600 less 0x10000 is 0xF600; its upper ten bits, 0x3D, give D83D and its lower ten, 0x200,
  // give DE00, each written low byte first.
  EXPECT_EQ(utf16LEBytes("\xF0\x9F\x98\x80"), std::string("\x3D\xD8\x00\xDE", 4));
  // 0xFF cannot occur in UTF-8, so it becomes U+FFFD.
  EXPECT_EQ(utf16LEBytes("\xFF"), std::string("\xFD\xFF", 2));
  EXPECT_EQ(utf16LEBytes(""), "");
}

}  // namespace
}  // namespace velmora::xray
