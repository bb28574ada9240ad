#include "session/apply.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "config/active.h"
#include "config/ports.h"
#include "config/server.h"
#include "config/store.h"
#include "testing/https_server.h"
#include "testing/status_matchers.h"
#include "winutil/port_wait.h"
#include "xray/core_test_util.h"
#include "xray/corp_bridge.h"
#include "xray/supervisor.h"

namespace velmora::session {
namespace {

using ::velmora::testing::ErrorIs;

using namespace std::chrono_literals;

constexpr const char* kPrimary = "xray-config.json";
constexpr const char* kGateway = "xray-gateway-config.json";
constexpr const char* kNewCoreFails = "Xray не готов: процесс завершился до открытия порта 22080";

class CorePortsApplyTest : public xray::coretest::CoreFixture {
 protected:
  void SetUp() override {
    xray::coretest::CoreFixture::SetUp();
    // Two SOCKS profiles, 192.0.2.1 and 192.0.2.2; the core starts from either.
    std::vector<config::Server> servers;
    for (int i = 1; i <= 2; ++i) {
      config::Server server;
      server.name = fmt::format("server {}", i);
      server.address = fmt::format("192.0.2.{}", i);
      server.port = 1080;
      server.protocol = "socks";
      servers.push_back(server);
    }
    ASSERT_TRUE(config::SaveServers(servers));
  }

  // The previous server: the primary instance from a small document, active.json 0.
  void runPrevious(bool withGateway) {
    ASSERT_TRUE(xray::Start(socksDocument(kPrimary, config::kPrimarySocksPort)));
    if (withGateway) {
      ASSERT_TRUE(xray::startGatewayFromConfig(socksDocument(kGateway, config::kGatewaySocksPort)));
    }
    ASSERT_TRUE(config::SetActiveIndex(0));
  }

  // Holds the primary HTTP port, so that a document built for a profile (which
  // has an HTTP inbound) cannot start while the small documents still can.
  void breakNewDocuments() { ASSERT_OK(portHolder_.Start(config::kPrimaryHTTPPort)); }

  static std::string text(const char* name) {
    auto bytes = config::LoadBytes(name);
    EXPECT_OK(bytes) << name;
    return bytes ? *bytes : std::string();
  }
  static json::Value document(const char* name) { return json::Value::parse(text(name)); }

  velmora::testing::TestServer portHolder_;
};

TEST_F(CorePortsApplyTest, SwitchWritesTheNewDocumentThenActiveJson) {
  runPrevious(false);
  const platform::ProcessId before = xray::detail::primaryPidForTest();

  ASSERT_TRUE(Apply(1, {}));
  EXPECT_EQ(xray::CoreStatus(), "active");
  EXPECT_NE(xray::detail::primaryPidForTest(), before);
  EXPECT_NE(text(kPrimary).find("192.0.2.2"), std::string::npos);
  EXPECT_EQ(config::GetActiveIndex(), 1);
  EXPECT_FALSE(xray::GatewayRunning());  // a stopped gateway stays stopped
  EXPECT_TRUE(winutil::localPortListening(config::kPrimaryHTTPPort));
}

TEST_F(CorePortsApplyTest, RunningGatewayMovesToTheNewServer) {
  runPrevious(true);
  const platform::ProcessId gatewayBefore = xray::detail::gatewayPidForTest();

  ASSERT_TRUE(Apply(1, {}));
  ASSERT_TRUE(xray::GatewayRunning());
  EXPECT_NE(xray::detail::gatewayPidForTest(), gatewayBefore);
  const std::string gateway = text(kGateway);
  EXPECT_NE(gateway.find("gateway-socks"), std::string::npos);
  EXPECT_NE(gateway.find("192.0.2.2"), std::string::npos);
  EXPECT_EQ(config::GetActiveIndex(), 1);
}

TEST_F(CorePortsApplyTest, IndexOutsideTheListChangesNothing) {
  runPrevious(false);
  const std::string documentBefore = text(kPrimary);
  const platform::ProcessId pid = xray::detail::primaryPidForTest();

  for (int index : {-1, 2}) {
    for (auto* operation : {&Apply, &ApplyPrimary}) {
      auto applied = (*operation)(index, {});
      ASSERT_FALSE(applied) << index;
      EXPECT_THAT(applied, ErrorIs("индекс вне диапазона"));
    }
  }
  EXPECT_EQ(xray::detail::primaryPidForTest(), pid);
  EXPECT_EQ(text(kPrimary), documentBefore);
  EXPECT_EQ(config::GetActiveIndex(), 0);
}

TEST_F(CorePortsApplyTest, RunningInstanceWithoutItsDocumentRefusesTheSwitch) {
  struct Case {
    const char* file;
    std::optional<std::string> content;  // none: the file is removed
    bool primaryOnly;                    // ApplyPrimary instead of Apply
    std::string expected;                // the whole text, or its beginning
  };
  const std::vector<Case> cases = {
      {kPrimary, std::nullopt, false,
       "рабочая конфигурация Xray отсутствует; переключение отменено"},
      {kPrimary, "{}", false, "рабочая конфигурация Xray отсутствует; переключение отменено"},
      {kPrimary, "{not json", false,
       "не удалось прочитать рабочую конфигурацию Xray перед переключением: "},
      {kGateway, std::nullopt, false,
       "рабочая конфигурация gateway отсутствует; переключение отменено"},
      {kGateway, "[1,", false,
       "не удалось прочитать рабочую конфигурацию gateway перед переключением: "},
      {kPrimary, std::nullopt, true,
       "рабочая конфигурация Xray отсутствует; переключение отменено"},
      {kPrimary, "{not json", true,
       "не удалось прочитать рабочую конфигурацию Xray перед заменой: "},
  };
  runPrevious(true);
  const platform::ProcessId primary = xray::detail::primaryPidForTest();
  const platform::ProcessId gateway = xray::detail::gatewayPidForTest();
  const std::string primaryDocument = text(kPrimary);
  const std::string gatewayDocument = text(kGateway);

  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.file, c.content.value_or("<removed>")));
    ASSERT_TRUE(config::SaveBytes(kPrimary, primaryDocument));
    ASSERT_TRUE(config::SaveBytes(kGateway, gatewayDocument));
    if (c.content) {
      ASSERT_TRUE(config::SaveBytes(c.file, *c.content));
    } else {
      std::filesystem::remove(config::Path(c.file));
    }
    auto applied = c.primaryOnly ? ApplyPrimary(0, {}) : Apply(1, {});
    ASSERT_THAT(applied, ErrorIs(::testing::StartsWith(c.expected)));
    EXPECT_EQ(xray::detail::primaryPidForTest(), primary);
    EXPECT_EQ(xray::detail::gatewayPidForTest(), gateway);
    if (std::string_view(c.file) != kPrimary) {
      EXPECT_EQ(text(kPrimary), primaryDocument);
    }
    EXPECT_EQ(config::GetActiveIndex(), 0);
  }
}

TEST_F(CorePortsApplyTest, FailedStartRestoresThePreviousDocumentsAndInstances) {
  runPrevious(true);
  const json::Value primaryBefore = document(kPrimary);
  const json::Value gatewayBefore = document(kGateway);
  breakNewDocuments();

  auto applied = Apply(1, {});
  ASSERT_THAT(applied,
              ErrorIs(std::string("не удалось запустить выбранный сервер: ") + kNewCoreFails));
  EXPECT_EQ(document(kPrimary), primaryBefore);
  EXPECT_EQ(document(kGateway), gatewayBefore);
  EXPECT_EQ(xray::CoreStatus(), "active");
  EXPECT_TRUE(xray::GatewayRunning());
  EXPECT_TRUE(winutil::localPortListening(config::kPrimarySocksPort));
  EXPECT_TRUE(winutil::localPortListening(config::kGatewaySocksPort));
  EXPECT_EQ(config::GetActiveIndex(), 0);
}

TEST_F(CorePortsApplyTest, FailedStartFromAStoppedPrimaryStopsAllButTheCorpBridge) {
  ASSERT_TRUE(xray::startGatewayFromConfig(socksDocument(kGateway, config::kGatewaySocksPort)));
  ASSERT_TRUE(xray::StartCorpBridge("192.0.2.10"));
  const platform::ProcessId bridge = xray::detail::corpBridgePidForTest();
  ASSERT_TRUE(config::SetActiveIndex(0));
  breakNewDocuments();

  auto applied = Apply(1, {});
  ASSERT_THAT(applied,
              ErrorIs(std::string("не удалось запустить выбранный сервер: ") + kNewCoreFails));
  EXPECT_EQ(xray::CoreStatus(), "inactive");
  EXPECT_FALSE(xray::GatewayRunning());
  EXPECT_EQ(config::GetActiveIndex(), 0);
  // The corporate VPN's channel is not the failed switch's to end.
  EXPECT_TRUE(xray::CorpBridgeRunning());
  EXPECT_EQ(xray::detail::corpBridgePidForTest(), bridge);
}

TEST_F(CorePortsApplyTest, FailedRollBackIsReportedAfterTheFailure) {
  runPrevious(false);
  // Neither the new nor the previous document can start once the core is gone.
  ASSERT_TRUE(std::filesystem::remove(xray::XrayBinPath()));

  auto applied = Apply(1, {});
  ASSERT_FALSE(applied);
  const std::string message = applied.error().message();
  EXPECT_TRUE(message.starts_with("не удалось запустить выбранный сервер: ")) << message;
  EXPECT_NE(message.find("; откат завершился ошибкой: не удалось восстановить предыдущий Xray: "),
            std::string::npos)
      << message;
  EXPECT_EQ(xray::CoreStatus(), "inactive");
  EXPECT_EQ(config::GetActiveIndex(), 0);
}

TEST_F(CorePortsApplyTest, ApplyPrimaryRefusesToChangeTheActiveServer) {
  ASSERT_TRUE(config::SetActiveIndex(1));
  auto applied = ApplyPrimary(0, {});
  ASSERT_THAT(applied, ErrorIs("ApplyPrimary не меняет активный сервер: выбран 0, активен 1"));
  EXPECT_EQ(xray::CoreStatus(), "inactive");
  EXPECT_FALSE(config::Exists(kPrimary));
}

TEST_F(CorePortsApplyTest, ApplyPrimaryAtColdStartLeavesGatewayAndActiveJsonAlone) {
  ASSERT_TRUE(xray::startGatewayFromConfig(socksDocument(kGateway, config::kGatewaySocksPort)));
  const platform::ProcessId gateway = xray::detail::gatewayPidForTest();

  ASSERT_TRUE(ApplyPrimary(1, {}));
  EXPECT_EQ(xray::CoreStatus(), "active");
  EXPECT_NE(text(kPrimary).find("192.0.2.2"), std::string::npos);
  EXPECT_EQ(xray::detail::gatewayPidForTest(), gateway);
  EXPECT_FALSE(config::Exists(config::kActiveFile));
}

TEST_F(CorePortsApplyTest, ApplyPrimaryFromAStoppedPrimaryReturnsTheStartFailureAlone) {
  breakNewDocuments();
  auto applied = ApplyPrimary(0, {});
  ASSERT_THAT(applied, ErrorIs(kNewCoreFails));
  EXPECT_EQ(xray::CoreStatus(), "inactive");
}

TEST_F(CorePortsApplyTest, ApplyPrimaryFailedStartRunsTheBackupAgain) {
  runPrevious(true);
  const json::Value primaryBefore = document(kPrimary);
  const platform::ProcessId gateway = xray::detail::gatewayPidForTest();
  breakNewDocuments();

  auto applied = ApplyPrimary(0, {});
  ASSERT_THAT(applied, ErrorIs(std::string("не удалось заменить основной Xray: ") + kNewCoreFails));
  EXPECT_EQ(document(kPrimary), primaryBefore);
  EXPECT_EQ(xray::CoreStatus(), "active");
  EXPECT_TRUE(winutil::localPortListening(config::kPrimarySocksPort));
  EXPECT_EQ(xray::detail::gatewayPidForTest(), gateway);
  EXPECT_EQ(config::GetActiveIndex(), 0);
}

}  // namespace
}  // namespace velmora::session
