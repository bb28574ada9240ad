#include "api/subscription_endpoints.h"

#include <string>

#include <gtest/gtest.h>

#include "api/api_test_util.h"
#include "config/store.h"
#include "config/subscription.h"
#include "platform/sim/sim.h"
#include "xray/subscription.h"

namespace velmora::api {
namespace {

class SubscriptionEndpointTest : public apitest::EndpointTest {
 protected:
  // A subscription whose server cannot be reached (nothing listens on port 1).
  static config::SubInfo stored() {
    return config::SubInfo{.upload = 10,
                           .download = 20,
                           .total = 1000,
                           .title = "Мой VPN",
                           .url = "https://127.0.0.1:1/sub?token=secret",
                           .fetched = 1'700'000'000};
  }
};

TEST_F(SubscriptionEndpointTest, NoSubscription) {
  EXPECT_EQ(call("/api/subscription", "", "GET").body, "{\"sub\":{}}\n");
  // Nothing to refresh is no failure: ok, with the stored (empty) record.
  EXPECT_EQ(call("/api/subscription_refresh").body, "{\"ok\":true,\"sub\":{}}\n");
}

TEST_F(SubscriptionEndpointTest, RecordWithItsAddressDecrypted) {
  ASSERT_TRUE(config::SaveSubInfo(stored()));
  auto onDisk = config::LoadBytes(config::kSubscriptionFile);
  ASSERT_TRUE(onDisk);
  ASSERT_EQ(onDisk->find("token=secret"), std::string::npos);

  EXPECT_EQ(call("/api/subscription").body,
            "{\"sub\":{\"upload\":10,\"download\":20,\"total\":1000,\"title\":\"Мой VPN\","
            "\"url\":\"https://127.0.0.1:1/sub?token=secret\",\"fetched\":1700000000}}\n");
}

TEST_F(SubscriptionEndpointTest, FailedRefreshAnswersTheStoredRecordWithoutAMessage) {
  ASSERT_TRUE(config::SaveSubInfo(stored()));
  xray::SetSubscriptionProxyForTest("http://127.0.0.1:1");  // no second way either
  const json::Value reply = callJSON("/api/subscription_refresh");
  xray::SetSubscriptionProxyForTest("");
  EXPECT_EQ(keysOf(reply), (std::vector<std::string>{"ok", "sub"}));
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["sub"]["title"], "Мой VPN");
  EXPECT_EQ(reply["sub"]["fetched"], 1'700'000'000);
}

TEST_F(SubscriptionEndpointTest, DeleteForgetsTheRecordOnly) {
  ASSERT_TRUE(config::SaveSubInfo(stored()));
  ASSERT_TRUE(config::SaveServers({profile("A", "a.example")}));

  platform::sim::InjectFaultForTest("ReplaceFile", Error("disk full"));
  const json::Value failed = callJSON("/api/subscription_delete");
  platform::sim::ClearFaultsForTest();
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["msg"], "не удалось удалить подписку: disk full");
  EXPECT_EQ(config::GetSubInfo().title, "Мой VPN");

  EXPECT_EQ(call("/api/subscription_delete").body, "{\"ok\":true}\n");
  EXPECT_EQ(config::GetSubInfo(), config::SubInfo{});
  EXPECT_EQ(config::GetServers().size(), 1u);
}

}  // namespace
}  // namespace velmora::api
