// /api/ping_all through the handler over 200 profiles, each its own server on
// loopback that answers after 50 ms: the simulation's slow-call injection
// holds every name lookup of a connection 50 ms, standing in for a server 50
// ms away, and each profile names its server as "localhost" on a port of its
// own. Eight workers share the endpoints, so the reply should come after
// about ceil(200/8) rounds of 50 ms. Reported: the time of one request and
// the goal of 1.2 times that. Run it by hand:
//   velmora_bench --benchmark_filter=PingAll
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "api/endpoints.h"
#include "common/json.h"
#include "config/server.h"
#include "platform/sim/sim.h"
#include "platform/sim/sim_test_util.h"
#include "testing/loopback_acceptor.h"

namespace velmora::api {
namespace {

constexpr int kCheckedProfiles = 200;
constexpr int kWorkers = 8;
constexpr auto kAnswerAfter = std::chrono::milliseconds(50);

void BM_PingAllOver200SlowServers(benchmark::State& state) {
  platform::sim::TestRoot root;
  std::vector<std::unique_ptr<testing::LoopbackAcceptor>> servers;
  std::vector<config::Server> profiles;
  for (int i = 0; i < kCheckedProfiles; ++i) {
    auto server = std::make_unique<testing::LoopbackAcceptor>();
    if (!server->Start(0, [](int) {}, "ping target")) {
      state.SkipWithError("a loopback server could not listen");
      return;
    }
    profiles.push_back(config::Server{.name = "Server " + std::to_string(i),
                                      .address = "localhost",
                                      .port = server->Port(),
                                      .protocol = "socks"});
    servers.push_back(std::move(server));
  }
  if (!config::SaveServers(profiles)) {
    state.SkipWithError("the profiles could not be saved");
    return;
  }
  platform::sim::InjectDelayForTest("getaddrinfo", kAnswerAfter);
  const RequestHandler handler = Handler();

  int answered = 0;
  for (auto _ : state) {
    const Reply reply = handler({.method = "GET", .path = "/api/ping_all"});
    json::Value tree;
    if (!json::Decode(reply.body, tree) || tree["entries_checked"] != kCheckedProfiles) {
      state.SkipWithError("the reply is not the expected one");
      break;
    }
    answered = static_cast<int>(tree["results"].size());
  }
  platform::sim::ClearFaultsForTest();
  const double rounds = (kCheckedProfiles + kWorkers - 1) / kWorkers;
  state.counters["goal_ms"] = 1.2 * rounds * static_cast<double>(kAnswerAfter.count());
  state.counters["answered"] = answered;
}

BENCHMARK(BM_PingAllOver200SlowServers)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

}  // namespace
}  // namespace velmora::api
