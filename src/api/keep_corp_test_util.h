#pragma once

// A stand-in for everything the core switch that keeps the corporate VPN asks
// outside: the VPN's status, dial, routes and data plane, the core switch, the
// corporate bridge, the gateway instance and the forwarder. Each answer is a
// field a test sets; every call is written to a log in order, so a test can
// check what ran and in which order. The faked switch stores its index in
// active.json when it succeeds, as the real one does. Install it with install(); the fixture
// that uses it resets the real steps afterwards (ResetKeepCorpForTest).

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "api/api_test_util.h"
#include "api/keep_corp.h"
#include "common/error.h"
#include "config/active.h"
#include "config/server.h"
#include "config/store.h"
#include "proxy/quic_block.h"
#include "xray/traffic.h"

namespace velmora::api::keepcorptest {

struct FakeCorpWorld {
  std::mutex mu;  // guards every field: the recovery runs on a task of its own
  std::vector<std::string> calls;
  // Answers of the verified status in turn; once used up, `status`.
  std::deque<std::string> statuses;
  std::string status = "connected";
  Status applyResult = Ok();
  corp::Outcome dial{.ok = true, .text = "подключено"};
  std::string waited = "connected";
  corp::Outcome routes{.ok = true, .text = "маршруты на месте"};
  corp::PlaneState plane{.Connected = true, .Ready = true, .SourceIPv4 = "10.8.0.2"};
  Status bridge = Ok();
  bool bridgeRunning = false;
  std::string core = "active";
  bool gateway = false;
  Status gatewayStart = Ok();
  gateway::Outcome forwarder{.ok = true, .message = ""};

  // Called with each logged call, under `mu`; must not call back into the world.
  std::function<void(std::string_view call)> onCall;
  // Called by the faked switch with its index, outside `mu` (it may wait).
  std::function<void(int index)> onApply;
  // The real session::Apply in place of the faked switch.
  bool realApply = false;

  void log(std::string call) {
    calls.push_back(std::move(call));
    if (onCall) onCall(calls.back());
  }
  void clear() {
    std::lock_guard lock(mu);
    calls.clear();
  }
  std::vector<std::string> history() {
    std::lock_guard lock(mu);
    return calls;
  }
  // The switches only, in order.
  std::vector<std::string> applies() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const std::string& c : calls) {
      if (c.starts_with("apply ")) out.push_back(c);
    }
    return out;
  }
  int count(std::string_view call) {
    std::lock_guard lock(mu);
    int n = 0;
    for (const std::string& c : calls) n += c == call ? 1 : 0;
    return n;
  }

  void install() {
    detail::SetKeepCorpStepsForTest(detail::KeepCorpSteps{
        .vpnStatusVerified =
            [this](std::string_view) {
              std::lock_guard lock(mu);
              log("status");
              if (statuses.empty()) return status;
              std::string next = statuses.front();
              statuses.pop_front();
              return next;
            },
        .ensureTunBypass =
            [this](const config::Corp&) {
              std::lock_guard lock(mu);
              log("bypass");
              return Ok();
            },
        .apply = realApply ? detail::KeepCorpSteps{}.apply
                           : [this](int index, const std::vector<json::Value>&) {
                               std::function<void(int)> hook;
                               Status result = Ok();
                               {
                                 std::lock_guard lock(mu);
                                 log(fmt::format("apply {}", index));
                                 hook = onApply;
                                 result = applyResult;
                               }
                               if (hook) hook(index);
                               // As the real switch, which names the new
                               // server in active.json last.
                               if (result) (void)config::SetActiveIndex(index);
                               return result;
                             },
        .vpnConnect =
            [this](const config::Corp&) {
              std::lock_guard lock(mu);
              log("dial");
              return dial;
            },
        .waitForCorpStatus =
            [this](std::string_view, std::string_view, clock::Duration) {
              std::lock_guard lock(mu);
              log("wait");
              return waited;
            },
        .ensureActiveRoutes =
            [this](const config::Corp&) {
              std::lock_guard lock(mu);
              log("routes");
              return routes;
            },
        .activePlane =
            [this](const config::Corp&) {
              std::lock_guard lock(mu);
              log("plane");
              return plane;
            },
        .startCorpBridge =
            [this](std::string_view source) {
              std::lock_guard lock(mu);
              log("bridge " + std::string(source));
              if (bridge) bridgeRunning = true;
              return bridge;
            },
        .stopCorpBridge =
            [this] {
              std::lock_guard lock(mu);
              log("stop bridge");
              bridgeRunning = false;
            },
        .corpBridgeRunning =
            [this] {
              std::lock_guard lock(mu);
              return bridgeRunning;
            },
        .coreStatus =
            [this] {
              std::lock_guard lock(mu);
              return core;
            },
        .gatewayRunning =
            [this] {
              std::lock_guard lock(mu);
              return gateway;
            },
        .startGateway =
            [this](int index, const std::vector<json::Value>&) {
              std::lock_guard lock(mu);
              log(fmt::format("start gateway {}", index));
              if (gatewayStart) gateway = true;
              return gatewayStart;
            },
        .stopGateway =
            [this] {
              std::lock_guard lock(mu);
              log("stop gateway");
              gateway = false;
            },
        .enableForwarder =
            [this](std::string_view port) {
              std::lock_guard lock(mu);
              log("forwarder " + std::string(port));
              return forwarder;
            },
    });
  }
};

// Points the outside services of the live probe at a closed loopback port for
// its lifetime, so that the probe a switch-on leaves behind reaches nothing.
struct LoopbackOnlyProbe {
  LoopbackOnlyProbe() {
    xray::SetConnectivityURLsForTest("https://127.0.0.1:1/generate_204",
                                     "https://127.0.0.1:1/generate_204");
    xray::SetExitIPURLForTest("https://127.0.0.1:1/ip");
  }
  ~LoopbackOnlyProbe() {
    xray::SetConnectivityURLsForTest("", "");
    xray::SetExitIPURLForTest("");
  }
};

// The endpoint fixture with three profiles (A, B, C on port 443), the QUIC
// block not wanted, and the fake world installed for each test; the real steps
// and no background task of the switch after it.
class SwitchTest : public apitest::EndpointTest {
 protected:
  void SetUp() override {
    EndpointTest::SetUp();
    ASSERT_TRUE(config::EnsureDirs());
    ASSERT_TRUE(config::SaveServers({profile("A", "198.51.100.1"), profile("B", "198.51.100.2"),
                                     profile("C", "198.51.100.3")}));
    proxy::SetQUICBlockWanted(false);
    world_.install();
  }
  void TearDown() override {
    detail::ResetKeepCorpForTest();
    proxy::SetQUICBlockWanted(false);
    EndpointTest::TearDown();
  }

  LoopbackOnlyProbe probe_;
  FakeCorpWorld world_;
};

}  // namespace velmora::api::keepcorptest
