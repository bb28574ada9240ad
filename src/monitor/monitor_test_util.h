#pragma once

// Test fixture of the monitor and the failover run: a fresh sim root for the
// settings files, the fake clock held still (unless a test lets sleeps move it),
// every outside operation answered by a scripted world, recording runners, and
// every event text kept in order.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock.h"
#include "config/server.h"
#include "config/store.h"
#include "monitor/monitor.h"
#include "monitor/outside.h"
#include "monitor/state.h"
#include "platform/sim/sim_test_util.h"

namespace velmora::monitor::testsupport {

// The fake clock's start: 2026-01-01T00:00:00Z.
inline constexpr int64_t kNow = 1767225600;

// What the outside operations answer. Every field is read and written under
// `mu`, since the monitor's tasks call in from threads of their own.
struct World {
  std::mutex mu;
  std::string core = "active";
  // The exit: 'i' an exit address is known, 'p' only the connectivity check
  // passes, 'f' neither.
  char exit = 'f';
  std::string vpn = "disconnected";
  bool bridgeRunning = false;
  bool hasRoutes = true;
  corp::Outcome routes{true, "маршруты на месте"};
  corp::PlaneState plane{.Connected = true, .Ready = true, .SourceIPv4 = "10.8.0.2"};
  Status bridgeStart;
  // The dial; by default it fails.
  std::function<corp::Outcome(const config::Corp&)> dial = [](const config::Corp&) {
    return corp::Outcome{false, "ошибка 691"};
  };
  // Probe answers by server index (a missing index fails), and what was probed.
  std::map<int, Result<xray::ProbeResult>> probes;
  std::vector<int> probed;
  std::function<void(int)> beforeProbe;  // runs first in every probe, unlocked
  // Cached latencies by profile name.
  std::map<std::string, int64_t> cached;
  std::vector<std::string> bridgeStarts;
  int bridgeStops = 0;
  int dials = 0;
};

class MonitorFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::ResetMonitorStateForTest();
    clock::UseFakeForTest(kNow, false);
    detail::SetOutsideForTest(fakeOutside());
    SetNetworkChangeRunner([this](const NetworkStep& step) {
      {
        std::lock_guard lock(world_.mu);
        ++networkSteps_;
      }
      if (beforeStep_) beforeStep_();
      step();
    });
    SetFailoverSwitchRunner([this](int index) -> Status {
      std::lock_guard lock(world_.mu);
      switches_.push_back(index);
      auto found = switchResults_.find(index);
      return found == switchResults_.end() ? Ok() : found->second;
    });
    detail::SetEventObserverForTest([this](const std::string& text) {
      std::lock_guard lock(eventsMu_);
      events_.push_back(text);
    });
  }
  void TearDown() override {
    Stop();
    detail::WaitForTasksForTest();
    detail::SetOutsideForTest(detail::RealOutside());
    detail::ResetMonitorStateForTest();
    clock::UseRealForTest();
  }

  Outside fakeOutside() {
    World* w = &world_;
    auto locked = [w](auto read) {
      std::lock_guard lock(w->mu);
      return read(*w);
    };
    return Outside{
        .coreStatus = [=] { return locked([](World& x) { return x.core; }); },
        .proxyIP = [=] { return locked([](World& x) { return std::string(x.exit == 'i' ? "203.0.113.5" : ""); }); },
        .proxyPingMS = [=] { return locked([](World& x) { return int64_t{x.exit == 'p' ? 40 : -1}; }); },
        .vpnStatusVerified = [=](std::string_view) { return locked([](World& x) { return x.vpn; }); },
        .vpnConnect =
            [w](const config::Corp& c) {
              std::function<corp::Outcome(const config::Corp&)> dial;
              {
                std::lock_guard lock(w->mu);
                ++w->dials;
                dial = w->dial;
              }
              return dial(c);
            },
        .ensureActiveRoutes = [=](const config::Corp&) { return locked([](World& x) { return x.routes; }); },
        .activePlane = [=](const config::Corp&) { return locked([](World& x) { return x.plane; }); },
        .hasEffectiveRoutes = [=](const config::Corp&) { return locked([](World& x) { return x.hasRoutes; }); },
        .corpBridgeRunning = [=] { return locked([](World& x) { return x.bridgeRunning; }); },
        .startCorpBridge =
            [=](std::string_view source) {
              return locked([&](World& x) {
                x.bridgeStarts.emplace_back(source);
                if (x.bridgeStart) x.bridgeRunning = true;
                return x.bridgeStart;
              });
            },
        .stopCorpBridge =
            [=] {
              locked([](World& x) {
                ++x.bridgeStops;
                x.bridgeRunning = false;
                return 0;
              });
            },
        .probeServerLive =
            [w](int index) -> Result<xray::ProbeResult> {
              std::function<void(int)> hook;
              {
                std::lock_guard lock(w->mu);
                hook = w->beforeProbe;
              }
              if (hook) hook(index);
              std::lock_guard lock(w->mu);
              w->probed.push_back(index);
              auto found = w->probes.find(index);
              if (found == w->probes.end()) return Fail("probe failed");
              return found->second;
            },
        .cachedProbe =
            [=](const config::Server& profile, xray::ProbeResult& result) {
              return locked([&](World& x) {
                auto found = x.cached.find(profile.name);
                if (found == x.cached.end()) return false;
                result = xray::ProbeResult{true, "198.51.100.1", found->second, kNow};
                return true;
              });
            },
    };
  }

  // `count` socks profiles named "S0", "S1", ... with distinct addresses.
  static std::vector<config::Server> profiles(int count) {
    std::vector<config::Server> list;
    for (int i = 0; i < count; ++i) {
      config::Server s;
      s.name = "S" + std::to_string(i);
      s.protocol = "socks";
      s.address = "10.0.0." + std::to_string(i + 1);
      s.port = 1080;
      list.push_back(s);
    }
    return list;
  }

  template <class Change>
  void world(Change change) {
    std::lock_guard lock(world_.mu);
    change(world_);
  }
  std::vector<std::string> events() {
    std::lock_guard lock(eventsMu_);
    return events_;
  }
  void clearEvents() {
    std::lock_guard lock(eventsMu_);
    events_.clear();
  }
  std::vector<int> switches() {
    std::lock_guard lock(world_.mu);
    return switches_;
  }
  int dials() {
    std::lock_guard lock(world_.mu);
    return world_.dials;
  }
  int networkSteps() {
    std::lock_guard lock(world_.mu);
    return networkSteps_;
  }

  platform::sim::TestRoot root_;
  World world_;
  // Runs inside the network-change runner before each step (as a request that
  // held the mutex would have finished by then).
  std::function<void()> beforeStep_;
  std::map<int, Status> switchResults_;  // guarded by world_.mu; missing: success
  std::vector<int> switches_;            // guarded by world_.mu
  int networkSteps_ = 0;                 // guarded by world_.mu
  std::mutex eventsMu_;
  std::vector<std::string> events_;  // guarded by eventsMu_
};

}  // namespace velmora::monitor::testsupport
