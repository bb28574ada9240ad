// Reading a discovery answer of a VPN that publishes a great many routes: the
// parse and the de-duplication run while the network change is held, so they
// must stay linear in the number of routes (40,000 take well under a second).

#include <benchmark/benchmark.h>

#include <string>

#include "corp/discovery.h"

namespace velmora::corp {
namespace {

// `routes` distinct /24 routes, each listed twice (profile and interface),
// with a DNS server line per hundred routes.
std::string answer(int routes) {
  std::string out = "state|connected\ninterface|seen\n";
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < routes; ++i) {
      out +=
          "route|10." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ".0/24\n";
      if (i % 100 == 0) out += "dns|10.0." + std::to_string(i / 100 % 256) + ".53\n";
    }
  }
  return out;
}

void BM_ParseDiscovery(benchmark::State& state) {
  const std::string text = answer(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(parseDiscovery(text));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParseDiscovery)->Arg(1'000)->Arg(40'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora::corp
