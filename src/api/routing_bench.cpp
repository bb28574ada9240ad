// /api/custom_routes_set with 40,000 rules through the handler, a quarter of
// them repeating an earlier domain in another letter case and with blanks
// around it. No profile is stored, so the rebuild after the save does
// nothing: the time is that of reading, de-duplicating and saving the list.
// Run it by hand:
//   velmora_bench --benchmark_filter=CustomRoutes
#include <benchmark/benchmark.h>

#include <string>

#include "api/endpoints.h"
#include "common/json.h"
#include "platform/sim/sim_test_util.h"

namespace velmora::api {
namespace {

constexpr int kRules = 40000;

void BM_CustomRoutesSetWith40000Rules(benchmark::State& state) {
  platform::sim::TestRoot root;
  json::Value routes = json::Value::array();
  for (int i = 0; i < kRules; ++i) {
    const bool repeat = i % 4 == 3;
    const std::string domain =
        repeat ? " H" + std::to_string(i - 1) + ".Ex " : "h" + std::to_string(i) + ".ex";
    routes.push_back({{"domain", domain}, {"route", i % 2 ? "bypass" : "home"}});
  }
  const std::string body = json::Value{{"routes", routes}}.dump();
  const RequestHandler handler = Handler();

  size_t saved = 0;
  for (auto _ : state) {
    const Reply reply = handler({.method = "POST", .path = "/api/custom_routes_set", .body = body});
    json::Value tree;
    if (!json::Decode(reply.body, tree) || tree.value("ok", false) != true) {
      state.SkipWithError("the reply is not the expected one");
      break;
    }
    saved = tree["routes"].size();
  }
  state.counters["saved"] = static_cast<double>(saved);
}

BENCHMARK(BM_CustomRoutesSetWith40000Rules)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace velmora::api
