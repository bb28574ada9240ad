#pragma once

// Test fixture of the control API's endpoints: a fresh sim root, every cache
// and in-memory state the endpoints read emptied before and after each test,
// the exit-address lookups replaced by counted ones that never leave the
// machine, and the product's handler called directly (no sockets).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "api/endpoints.h"
#include "api/exit_ip.h"
#include "common/clock.h"
#include "common/json.h"
#include "config/server.h"
#include "monitor/state.h"
#include "platform/sim/programs/netsh/firewall_state.h"
#include "platform/sim/sim_test_util.h"
#include "proxy/quic_block.h"
#include "session/corp_status.h"
#include "session/share_runtime.h"
#include "xray/probe.h"

namespace velmora::api::apitest {

// How many QUIC block rules the simulated firewall of `root` holds.
inline size_t quicRuleCount(const std::string& root) {
  size_t n = 0;
  for (const auto& rule : platform::sim::firewall::LoadRules(root).value_or(
           std::vector<platform::sim::firewall::Rule>{})) {
    n += rule.name == proxy::kQUICRuleName ? 1 : 0;
  }
  return n;
}

class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetAll();
    detail::SetExitIPLookupsForTest(
        [this] {
          ++directLookups;
          return std::string("198.51.100.7");
        },
        [this] {
          ++proxyLookups;
          return std::string("203.0.113.9");
        });
  }
  void TearDown() override {
    resetAll();
    clock::UseRealForTest();
  }

  static void resetAll() {
    detail::ResetExitIPCacheForTest();
    xray::ResetProbeTablesForTest();
    session::detail::ResetShareRuntimeForTest();
    session::detail::ResetCorpStatusForTest();
    monitor::detail::ResetMonitorStateForTest();
  }

  // One request to the product's handler.
  Reply call(const std::string& path, const std::string& body = "",
             const std::string& method = "POST") {
    return handler_({.method = method, .path = path, .body = body});
  }
  // The reply's body as a tree; a test failure when it is not one JSON object.
  json::Value callJSON(const std::string& path, const std::string& body = "",
                       const std::string& method = "POST") {
    const Reply reply = call(path, body, method);
    EXPECT_EQ(reply.status, 200) << path;
    json::Value tree;
    EXPECT_TRUE(json::Decode(reply.body, tree)) << path << ": " << reply.body;
    EXPECT_TRUE(tree.is_object()) << path << ": " << reply.body;
    return tree;
  }

  static std::vector<std::string> keysOf(const json::Value& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
  }

  static config::Server profile(std::string name, std::string address, std::string protocol = "") {
    return config::Server{.name = std::move(name),
                          .address = std::move(address),
                          .port = 443,
                          .protocol = std::move(protocol),
                          .uuid = "b831381d-6324-4d53-ad4f-8cda48b30811",
                          .username = "user-secret",
                          .password = "password-secret",
                          .security = "reality",
                          .sni = "www.example.com",
                          .fp = "chrome",
                          .quic_key = "quic-secret",
                          .pbk = "pbk-value",
                          .sid = "ab12",
                          .flow = "xtls-rprx-vision"};
  }

  platform::sim::TestRoot root_;
  RequestHandler handler_ = Handler();
  std::atomic<int> directLookups{0};
  std::atomic<int> proxyLookups{0};
};

}  // namespace velmora::api::apitest
