#pragma once

// Test fixture of the corporate endpoints: the endpoint fixture with the
// Windows tool stand-ins over the simulated corporate network (a machine on a
// home LAN without VPN until a test adds profiles), the operation record, the
// status and plane caches emptied, and every phase an operation passes
// recorded. Every reply body a test gets through post() is kept, and at the end
// none may carry the corporate password or a `pass` key: the stored settings
// always hold kSecret as password.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/api_test_util.h"
#include "api/corp_operation.h"
#include "api/keep_corp.h"
#include "common/clock.h"
#include "config/corp.h"
#include "corp/plane_cache.h"
#include "corp/status.h"
#include "platform/sim/corp_network.h"
#include "platform/sim/sim.h"
#include "platform/sim/standins.h"
#include "xray/corp_bridge.h"
#include "xray/supervisor.h"

namespace velmora::api::corptest {

namespace corpnet = platform::sim::corpnet;

inline constexpr const char* kSecret = "s3cret-corp-pass";

// The value under `key` in a reply object. A key that is not there (or a reply
// that is no object) fails the test that reads it and reads as a value equal
// to nothing, where operator[] on a const tree would trip nlohmann's assertion
// and end the whole test binary.
inline const json::Value& Key(const json::Value& reply, std::string_view key) {
  static const json::Value kMissing(json::Value::value_t::discarded);
  if (reply.is_object()) {
    if (auto it = reply.find(key); it != reply.end()) return *it;
  }
  ADD_FAILURE() << "no \"" << key << "\" in " << reply.dump();
  return kMissing;
}

class CorpOpsTest : public apitest::EndpointTest {
 protected:
  void SetUp() override {
    apitest::EndpointTest::SetUp();
    ASSERT_TRUE(platform::sim::InstallStandInsForRoot(root_.path()));
    // The machine's own hosts file, which the split profile rewrites.
    const std::filesystem::path hosts = corpnet::HostsPath(root_.path());
    std::filesystem::create_directories(hosts.parent_path());
    std::ofstream(hosts) << "127.0.0.1 localhost\n";
    resetCorp();
    detail::SetCorpOperationObserverForTest([this](const corpOperation& op) {
      std::function<void(const corpOperation&)> hook;
      {
        std::lock_guard lock(seenMu_);
        phases_.push_back(op.phase);
        hook = onOperation_;
      }
      if (hook) hook(op);
    });
  }
  void TearDown() override {
    // First: a test's hooks may hold its locals, gone by now, and the stops
    // below start processes.
    platform::sim::ClearFaultsForTest();
    clock::UseRealForTest();
    xray::StopCorpBridge();
    (void)xray::Stop();
    resetCorp();
    std::lock_guard lock(seenMu_);
    for (const std::string& body : bodies_) {
      EXPECT_EQ(body.find(kSecret), std::string::npos) << body;
      EXPECT_EQ(body.find("\"pass\""), std::string::npos) << body;
    }
    apitest::EndpointTest::TearDown();
  }

  static void resetCorp() {
    detail::ResetKeepCorpForTest();
    detail::ResetCorpOperationsForTest();
    corp::detail::ResetStatusCachesForTest();
    corp::invalidatePlaneState("");
  }

  // A request to the handler; the reply body is kept for the password check.
  json::Value post(const std::string& path, const std::string& body = "") {
    const Reply reply = call(path, body);
    {
      std::lock_guard lock(seenMu_);
      bodies_.push_back(reply.body);
    }
    json::Value tree;
    EXPECT_TRUE(json::Decode(reply.body, tree)) << path << ": " << reply.body;
    return tree;
  }

  // Runs `path` on a thread of its own under the fake clock, which moves only
  // while that thread sleeps on it, once per sleep: while the operation waits
  // on the VPN (its first check, a dial, a hang-up) time leaps ahead 2 s; in
  // its other phases it passes at the real pace, so that a bridge or core start
  // gets the real time its child needs. However slowly a loaded machine runs
  // a step, the waits see the same number of reads.
  json::Value postWithFakeTime(const std::string& path, const std::string& body = "") {
    clock::UseFakeForTest(1'700'000'000, false);
    std::atomic<bool> done{false};
    json::Value out;
    std::thread worker([&] {
      out = post(path, body);
      done = true;
    });
    const std::thread::id operation = worker.get_id();
    while (!done) {
      if (!clock::WaitForFakeSleepForTest(operation, std::chrono::milliseconds(5))) continue;
      if (waitingOnVpn()) {
        clock::AdvanceFakeForTest(std::chrono::seconds(2));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        clock::AdvanceFakeForTest(std::chrono::milliseconds(10));
      }
    }
    worker.join();
    return out;
  }

  static bool waitingOnVpn() {
    const corpOperation op = getCorpOperation();
    if (!op.active) return false;
    for (const char* phase :
         {"waiting_network", "checking", "repairing_profile", "connecting", "disconnecting"}) {
      if (op.phase == phase) return true;
    }
    return false;
  }

  // The stored corporate settings; the password is always kSecret.
  static void storeCorp(config::Corp corp) {
    corp.pass = kSecret;
    ASSERT_TRUE(config::SaveCorp(corp));
  }
  static config::Corp office(std::vector<std::string> subnets = {}) {
    return config::Corp{.vpn_name = "Office", .user = "alice", .subnets = std::move(subnets)};
  }
  // A profile of the phone book; its server accepts alice with kSecret.
  static corpnet::Profile profile(std::string name = "Office") {
    corpnet::Profile p;
    p.name = std::move(name);
    p.server = "vpn.corp.example";
    p.user = "alice";
    p.password = kSecret;
    return p;
  }

  std::vector<std::string> phases() {
    std::lock_guard lock(seenMu_);
    return phases_;
  }
  void clearPhases() {
    std::lock_guard lock(seenMu_);
    phases_.clear();
  }
  // Runs on the operation's thread at every record change (a test holds the
  // operation on a latch this way).
  void onOperation(std::function<void(const corpOperation&)> hook) {
    std::lock_guard lock(seenMu_);
    onOperation_ = std::move(hook);
  }

  std::mutex seenMu_;
  std::vector<std::string> phases_;
  std::vector<std::string> bodies_;
  std::function<void(const corpOperation&)> onOperation_;
};

}  // namespace velmora::api::corptest
