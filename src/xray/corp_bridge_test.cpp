/*
 * Checks the bridge at three levels. The config tests call the document builder and the outbound
 * matcher directly, without processes or files. The topology test writes primary documents into a
 * temporary root and asks whether they lead to the bridge. The fixture tests start real child
 * processes on the one fixed bridge port and follow them by process id, so they rely on the
 * fixture to stop whatever a test leaves running.
 */
#include "xray/corp_bridge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "config/ports.h"
#include "config/server.h"
#include "config/store.h"
#include "platform/sim/sim_test_util.h"
#include "testing/https_server.h"
#include "testing/status_matchers.h"
#include "winutil/port_wait.h"
#include "xray/config_builder.h"
#include "xray/core_test_util.h"

namespace velmora::xray {
namespace {

using ::velmora::testing::ErrorIs;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Spelled out again rather than shared with corp_bridge.cpp, so a change of the wording there has
// to be made here too.
constexpr const char* kUnusable = "корпоративный интерфейс не вернул пригодный IPv4";

// Parses literal text instead of reusing the builder's constants, so a changed port or tag shows
// up as a difference. The source is spliced in unescaped and must hold no quotes or backslashes.
json::Value expectedDocument(const std::string& source) {
  return json::Value::parse(R"({
    "log": {"loglevel": "warning", "access": "none"},
    "inbounds": [{"tag": "corp-bridge-in", "listen": "127.0.0.1", "port": 22084,
                  "protocol": "socks", "settings": {"udp": true}}],
    "outbounds": [{"tag": "corp-egress", "protocol": "freedom", "sendThrough": ")" +
                            source + R"("},
                  {"tag": "block", "protocol": "blackhole"}],
    "routing": {"domainStrategy": "IPIfNonMatch",
                "rules": [{"type": "field", "inboundTag": ["corp-bridge-in"],
                           "network": "tcp,udp", "outboundTag": "corp-egress"}]}})");
}

TEST(CorpBridgeConfig, BindsTheEgressToTheDottedSourceAddress) {
  struct Case {
    const char* source;
    const char* sendThrough;
  };
  // In the last case the two hexadecimal groups hold the four octets: 0a08 is 10 and 8, 0005 is 0
  // and 5. The upper-case prefix must be accepted as well.
  const Case cases[] = {
      {"10.8.0.5", "10.8.0.5"},
      {"  10.8.0.5\t", "10.8.0.5"},
      // The IPv4 form inside IPv6 is written as the IPv4 address the core binds.
      {"::ffff:10.8.0.5", "10.8.0.5"},
      {"::FFFF:0a08:0005", "10.8.0.5"},
  };
  for (const Case& c : cases) {
    auto document = BuildCorpBridgeConfig(c.source);
    ASSERT_OK(document) << c.source;
    EXPECT_EQ(*document, expectedDocument(c.sendThrough)) << c.source;
  }
}

TEST(CorpBridgeConfig, RefusesEveryAddressTheBridgeCannotLeaveFrom) {
  for (const char* source : {"", "   ", "0.0.0.0", "127.0.0.1", "127.8.9.10", "::1",
                             "::", "2001:db8::1", "::ffff:127.0.0.1", "::ffff:0.0.0.0",
                             "10.0.0.256", "010.0.0.1", "10.0.0.1/24", "vpn.example.com"}) {
    auto document = BuildCorpBridgeConfig(source);
    ASSERT_FALSE(document) << source;
    EXPECT_THAT(document, ErrorIs(kUnusable)) << source;
  }
}

TEST(CorpBridgeConfig, OutboundMatchesOnlyTheBridgeAddress) {
  struct Case {
    const char* outbound;
    bool matches;
  };
  // The cases that fail on address, port, tag or protocol each differ from the first in one field,
  // so a failure points to the check that broke. The last three lack a server, the settings or the
  // object itself, and must give false rather than throw.
  const Case cases[] = {
      {R"({"tag":"corp","protocol":"socks","settings":{"servers":[{"address":"127.0.0.1","port":22084}]}})",
       true},
      {R"({"tag":" corp ","protocol":" socks","settings":{"servers":[{"address":"127.0.0.1 ","port":22084.0}]}})",
       true},
      {R"({"tag":"corp","protocol":"socks","settings":{"servers":[{"address":"127.0.0.1","port":22084.6}]}})",
       true},
      {R"({"tag":"corp","protocol":"socks","settings":{"servers":[{"address":"127.0.0.1","port":22085}]}})",
       false},
      {R"({"tag":"corp","protocol":"socks","settings":{"servers":[{"address":"127.0.0.1","port":"22084"}]}})",
       false},
      {R"({"tag":"corp","protocol":"socks","settings":{"servers":[{"address":"10.0.0.1","port":22084}]}})",
       false},
      {R"({"tag":"corp","protocol":"http","settings":{"servers":[{"address":"127.0.0.1","port":22084}]}})",
       false},
      {R"({"tag":"proxy","protocol":"socks","settings":{"servers":[{"address":"127.0.0.1","port":22084}]}})",
       false},
      // Only the first server counts.
      {R"({"tag":"corp","protocol":"socks","settings":{"servers":[{"address":"10.0.0.1","port":1},{"address":"127.0.0.1","port":22084}]}})",
       false},
      {R"({"tag":"corp","protocol":"socks","settings":{"servers":[]}})", false},
      {R"({"tag":"corp","protocol":"socks"})", false},
      {R"(["corp"])", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::corpBridgeOutboundMatches(json::Value::parse(c.outbound)), c.matches)
        << c.outbound;
  }
}

TEST(CorpBridgeTopology, FollowsThePrimaryDocumentOnDisk) {
  // The fresh root has to exist before the first check, which expects that no primary document has
  // been written yet.
  platform::sim::TestRoot root;
  EXPECT_FALSE(CorpBridgeTopologyReady());  // no document
  ASSERT_TRUE(config::SaveBytes("xray-config.json", ""));
  EXPECT_FALSE(CorpBridgeTopologyReady());
  ASSERT_TRUE(config::SaveBytes("xray-config.json", "{not json"));
  EXPECT_FALSE(CorpBridgeTopologyReady());
  ASSERT_TRUE(config::SaveBytes(
      "xray-config.json",
      R"({"outbounds":[{"tag":"corp","protocol":"socks","settings":{"servers":[{"address":"127.0.0.1","port":22085}]}}]})"));
  EXPECT_FALSE(CorpBridgeTopologyReady());

  // Every primary document the builder writes sends "corp" to the bridge.
  config::Server profile;
  profile.address = "192.0.2.1";
  profile.port = 443;
  profile.protocol = "vless";
  profile.uuid = "00000000-0000-0000-0000-000000000001";
  for (bool tun : {false, true}) {
    // The built document goes through the store and back, so this ties the builder's "corp"
    // outbound to what the matcher accepts; changing one side alone fails here.
    json::Value document = detail::buildConfig({}, profile, PrimaryInstanceOptions(tun, ""));
    ASSERT_TRUE(config::SaveJSON("xray-config.json", document));
    EXPECT_TRUE(CorpBridgeTopologyReady()) << tun;
  }
}

// Starting a bridge needs the core executable in the bin folder, which the base fixture puts
// there; its TearDown also ends a bridge that a failed assertion left behind.
class CorePortsCorpBridgeTest : public coretest::CoreFixture {
 protected:
  static std::string savedSource() {
    json::Value document;
    // EXPECT is used because a fatal gtest assertion returns without a value, which this
    // function's return type does not allow.
    EXPECT_TRUE(config::LoadJSON("xray-corp-bridge-config.json", document));
    // Index 0 is the "corp-egress" outbound; "block" at index 1 has no sendThrough.
    return document["outbounds"][0]["sendThrough"].get<std::string>();
  }
};

TEST_F(CorePortsCorpBridgeTest, KeptForTheSameAddressAndReplacedForAnother) {
  ASSERT_TRUE(StartCorpBridge("192.0.2.10"));
  EXPECT_TRUE(CorpBridgeRunning());
  // Kept as the reference for the rest of the test: an equal id later means the process was kept,
  // a different one that it was replaced.
  const platform::ProcessId first = detail::corpBridgePidForTest();
  ASSERT_NE(first, 0u);
  EXPECT_EQ(savedSource(), "192.0.2.10");

  // The same address, also in its mapped spelling: nothing is rewritten or
  // restarted. A hard link tells whether the document was replaced.
  const std::string document = config::Path("xray-corp-bridge-config.json");
  const std::string aside = root_.path() + "/bridge-document";
  fs::create_hard_link(document, aside);
  ASSERT_TRUE(StartCorpBridge(" 192.0.2.10 "));
  ASSERT_TRUE(StartCorpBridge("::ffff:192.0.2.10"));
  EXPECT_EQ(detail::corpBridgePidForTest(), first);
  // Compares the identity of the files, not their contents, so even a replacement with identical
  // bytes would be noticed.
  EXPECT_TRUE(fs::equivalent(document, aside));

  // An unusable address changes nothing.
  auto refused = StartCorpBridge("127.0.0.1");
  // The address is refused while the document is being built, before the slot is looked at, which
  // is why the same process still serves afterwards.
  ASSERT_THAT(refused, ErrorIs(kUnusable));
  EXPECT_EQ(detail::corpBridgePidForTest(), first);
  EXPECT_TRUE(CorpBridgeRunning());

  ASSERT_TRUE(StartCorpBridge("192.0.2.11"));
  EXPECT_NE(detail::corpBridgePidForTest(), first);
  // A new id in the slot does not show that the old process is gone, so its end is checked
  // separately.
  EXPECT_TRUE(ends(first, 2000ms));
  EXPECT_EQ(savedSource(), "192.0.2.11");
  EXPECT_TRUE(CorpBridgeRunning());

  StopCorpBridge();
  EXPECT_FALSE(CorpBridgeRunning());
  EXPECT_EQ(detail::corpBridgePidForTest(), 0u);
  // An empty slot does not prove that the port can be used again, so the port is checked by
  // itself.
  EXPECT_TRUE(winutil::waitForLocalPortRelease(config::kCorpBridgePort, 2s));
}

TEST_F(CorePortsCorpBridgeTest, BridgeThatDiesIsNoLongerRunningAndStartsAnew) {
  ASSERT_TRUE(StartCorpBridge("192.0.2.10"));
  const platform::ProcessId first = detail::corpBridgePidForTest();
  killFromOutside(first);
  // Termination may complete after the call returns, so the test waits for the end before it looks
  // at the state.
  ASSERT_TRUE(ends(first, 2000ms));
  // This holds whether or not the exit watcher has emptied the slot yet, because the dead process
  // no longer answers on the port.
  EXPECT_FALSE(CorpBridgeRunning());
  // Even for the same address a dead bridge is started again.
  ASSERT_TRUE(StartCorpBridge("192.0.2.10"));
  EXPECT_NE(detail::corpBridgePidForTest(), first);
  EXPECT_TRUE(CorpBridgeRunning());
}

TEST_F(CorePortsCorpBridgeTest, PortHeldByAnotherProgramLeavesTheBridgeStopped) {
  velmora::testing::TestServer other;
  // This listener belongs to the test and not to the slot, so stopping the slot's process cannot
  // free the port.
  ASSERT_TRUE(other.Start(config::kCorpBridgePort));
  auto started = StartCorpBridge("192.0.2.10");
  ASSERT_THAT(started,
              ErrorIs("локальный порт корпоративного канала 22084 занят другим приложением"));
  EXPECT_EQ(detail::corpBridgePidForTest(), 0u);
  // The port does answer here, through the other server; the result is false because the slot is
  // empty.
  EXPECT_FALSE(CorpBridgeRunning());
}

TEST_F(CorePortsCorpBridgeTest, SupervisorStopEndsTheBridge) {
  ASSERT_TRUE(StartCorpBridge("192.0.2.10"));
  // Read before the stop, since the slot reports 0 once it is empty.
  const platform::ProcessId bridge = detail::corpBridgePidForTest();
  // This is the general stop of the core instances, not StopCorpBridge: it must take the bridge
  // down too, although the bridge has its own slot and mutex.
  ASSERT_TRUE(Stop());
  EXPECT_FALSE(CorpBridgeRunning());
  EXPECT_TRUE(ends(bridge, 2000ms));
}

}  // namespace
}  // namespace velmora::xray
