// /api/status through the handler with 5,000 stored profiles: 50 threads poll
// while server switches run one after another on the stand-in core. Reported:
// the latency percentiles of all polls, the worst poll that overlapped a
// switch, and how many polls and switches ran. Run it by hand:
//   velmora_bench --benchmark_filter=StatusPoll
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/endpoints.h"
#include "api/exit_ip.h"
#include "config/active.h"
#include "config/server.h"
#include "platform/sim/standins.h"
#include "platform/sim/sim_test_util.h"
#include "session/apply.h"
#include "xray/assets.h"
#include "xray/supervisor.h"

namespace velmora::api {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kProfiles = 5000;
constexpr int kPollers = 50;
// Each poller waits this long between two polls, so that the polls measure
// the reply and not a queue of 50 runnable threads on a small machine.
constexpr auto kPollPause = std::chrono::milliseconds(20);
constexpr auto kRun = std::chrono::seconds(6);

std::vector<config::Server> profiles() {
  std::vector<config::Server> servers;
  servers.reserve(kProfiles);
  for (int i = 0; i < kProfiles; ++i) {
    const std::string n = std::to_string(i);
    servers.push_back(config::Server{.name = "Server " + n,
                                     .address = "127.0.0.1",
                                     .port = 20000 + i % 1000,
                                     .protocol = "socks",
                                     .username = "user" + n,
                                     .password = "password-" + n,
                                     .cc = "de"});
  }
  return servers;
}

double percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const size_t at = std::min(sorted.size() - 1, static_cast<size_t>(p * sorted.size()));
  return sorted[at];
}

void BM_StatusPollDuringSwitches(benchmark::State& state) {
  platform::sim::TestRoot root;
  if (!platform::sim::InstallStandInsForRoot(root.path()) || !xray::ExtractAssets()) {
    state.SkipWithError("the stand-ins could not be installed");
    return;
  }
  if (!config::SaveServers(profiles()) || !config::SetActiveIndex(0)) {
    state.SkipWithError("the profiles could not be saved");
    return;
  }
  // The exit addresses are not looked up on the internet here.
  detail::SetExitIPLookupsForTest([] { return std::string("198.51.100.7"); },
                                  [] { return std::string("203.0.113.9"); });
  // No routing rules: the switch itself, not the rule set, is what polls meet.
  const std::vector<json::Value> rules;
  if (auto first = session::Apply(0, rules); !first) {
    state.SkipWithError(("the first switch failed: " + first.error().message()).c_str());
    return;
  }
  const RequestHandler handler = Handler();
  // The first poll decodes the stored list; the measured ones meet the
  // switches, not that.
  benchmark::DoNotOptimize(handler({.method = "GET", .path = "/api/status"}).body.data());

  for (auto _ : state) {
    std::atomic<bool> done{false};
    std::atomic<int> switchesUnderWay{0};
    std::atomic<int> switches{0};
    std::atomic<int> failedSwitches{0};
    std::mutex resultsMu;
    std::vector<double> all;          // guarded by resultsMu
    std::vector<double> duringSwitch;  // guarded by resultsMu

    std::thread switcher([&] {
      for (int next = 1; !done; next = next % 7 + 1) {
        ++switchesUnderWay;
        const bool ok = session::Apply(next, rules).has_value();
        --switchesUnderWay;
        ++(ok ? switches : failedSwitches);
      }
    });
    std::vector<std::thread> pollers;
    for (int p = 0; p < kPollers; ++p) {
      pollers.emplace_back([&] {
        std::vector<double> mine, mineDuring;
        while (!done) {
          const bool overlapped = switchesUnderWay > 0;
          const auto start = Clock::now();
          const Reply reply = handler({.method = "GET", .path = "/api/status"});
          const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
          benchmark::DoNotOptimize(reply.body.data());
          mine.push_back(ms);
          if (overlapped || switchesUnderWay > 0) mineDuring.push_back(ms);
          std::this_thread::sleep_for(kPollPause);
        }
        std::lock_guard lock(resultsMu);
        all.insert(all.end(), mine.begin(), mine.end());
        duringSwitch.insert(duringSwitch.end(), mineDuring.begin(), mineDuring.end());
      });
    }
    std::this_thread::sleep_for(kRun);
    done = true;
    for (auto& t : pollers) t.join();
    switcher.join();

    std::sort(all.begin(), all.end());
    std::sort(duringSwitch.begin(), duringSwitch.end());
    state.counters["polls"] = static_cast<double>(all.size());
    state.counters["p50_ms"] = percentile(all, 0.50);
    state.counters["p99_ms"] = percentile(all, 0.99);
    state.counters["max_ms"] = all.empty() ? 0 : all.back();
    state.counters["polls_during_switch"] = static_cast<double>(duringSwitch.size());
    state.counters["p99_during_switch_ms"] = percentile(duringSwitch, 0.99);
    state.counters["max_during_switch_ms"] = duringSwitch.empty() ? 0 : duringSwitch.back();
    state.counters["switches"] = switches.load();
    state.counters["failed_switches"] = failedSwitches.load();
  }
  (void)xray::Stop();
  detail::ResetExitIPCacheForTest();
}

BENCHMARK(BM_StatusPollDuringSwitches)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velmora::api
