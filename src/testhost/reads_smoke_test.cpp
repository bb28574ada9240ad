// The read endpoints as the page reaches them: through the test host on
// loopback, with the product's handler over a fresh sim root.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/endpoints.h"
#include "api/exit_ip.h"
#include "common/json.h"
#include "platform/sim/sim_test_util.h"
#include "testhost/host.h"
#include "testing/https_server.h"  // the server library, with its build options

namespace velmora::testhost {
namespace {

std::vector<std::string> keysOf(const json::Value& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

class TestHostReads : public ::testing::Test {
 protected:
  void SetUp() override {
    api::detail::ResetExitIPCacheForTest();
    // The status reply starts an exit-address refresh; it never leaves the machine.
    api::detail::SetExitIPLookupsForTest([] { return std::string("198.51.100.7"); },
                                         [] { return std::string("203.0.113.9"); });
    host_ = std::make_unique<Host>("", api::Handler());
    ASSERT_TRUE(host_->Start().has_value());
    client_ = std::make_unique<httplib::Client>("127.0.0.1", host_->Port());
  }
  void TearDown() override {
    if (host_) host_->Stop();
    api::detail::ResetExitIPCacheForTest();
  }

  // One request as the page sends it: POST with a body, GET without.
  json::Value call(const std::string& path, const std::string& body = "") {
    auto reply = body.empty()
                     ? client_->Get(path)
                     : client_->Post(path, {{"Origin", host_->BaseUrl()}}, body, "application/json");
    EXPECT_TRUE(reply) << path;
    if (!reply) return json::Value();
    EXPECT_EQ(reply->status, 200) << path;
    EXPECT_EQ(reply->get_header_value("Content-Type"), "application/json; charset=utf-8") << path;
    json::Value tree;
    EXPECT_TRUE(json::Decode(reply->body, tree)) << path << ": " << reply->body;
    return tree;
  }

  platform::sim::TestRoot root_;
  std::unique_ptr<Host> host_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(TestHostReads, EveryReadPathAnswersThroughTheHost) {
  const json::Value status = call("/api/status");
  EXPECT_EQ(status.size(), 30u);
  EXPECT_EQ(status["service"], "inactive");
  EXPECT_EQ(status["active"], -1);

  const json::Value imported = call(
      "/api/import",
      R"({"text":"vless://b831381d-6324-4d53-ad4f-8cda48b30811@a.example:443?security=tls#A"})");
  EXPECT_EQ(imported["added"], 1);
  const json::Value servers = call("/api/servers");
  ASSERT_EQ(servers["servers"].size(), 1u);
  EXPECT_EQ(servers["servers"][0]["name"], "A");
  EXPECT_FALSE(servers["servers"][0].contains("uuid"));

  EXPECT_EQ(call("/api/countries")["countries"].size(), 250u);
  EXPECT_EQ(call("/api/subscription"), (json::Value{{"sub", json::Value::object()}}));
  EXPECT_EQ(call("/api/subscription_refresh", "{}")["ok"], true);
  EXPECT_EQ(call("/api/subscription_delete", "{}"), (json::Value{{"ok", true}}));
  EXPECT_EQ(keysOf(call("/api/traffic")), (std::vector<std::string>{"downlink", "ready", "uplink"}));
  EXPECT_TRUE(call("/api/lan_ip").contains("ip"));

  const json::Value probe = call("/api/ping_real", R"({"index":-1})");
  EXPECT_EQ(probe["ok"], false);
  EXPECT_EQ(probe["ping"], -1);
}

}  // namespace
}  // namespace velmora::testhost
