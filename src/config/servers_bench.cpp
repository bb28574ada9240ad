// Round trip of a large profile list: SaveServers then GetServers of 5,000
// profiles, each with its four secrets set, in a temporary sim root. The same
// list without secrets shows what the file and the codec cost on their own.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "config/server.h"
#include "platform/sim/sim_test_util.h"

namespace velmora::config {
namespace {

std::vector<Server> manyServers(int count, bool withSecrets) {
  std::vector<Server> servers;
  servers.reserve(count);
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    servers.push_back(
        Server{.name = "Server " + n,
               .address = "node" + n + ".example.net",
               .port = 443,
               .protocol = "vless",
               .uuid = "b831381d-6324-4d53-ad4f-" + std::string(12 - n.size(), '0') + n,
               .username = "user" + n,
               .password = "password-" + n,
               .type = "ws",
               .security = "tls",
               .sni = "node" + n + ".example.net",
               .fp = "chrome",
               .alpn = {"h2", "http/1.1"},
               .path = "/ws",
               .quic_key = "quic-" + n,
               .flow = "xtls-rprx-vision",
               .cc = "de"});
    if (!withSecrets) {
      Server& s = servers.back();
      s.uuid.clear();
      s.username.clear();
      s.password.clear();
      s.quic_key.clear();
    }
  }
  return servers;
}

void roundTrip(benchmark::State& state, bool withSecrets) {
  platform::sim::TestRoot root;
  const auto servers = manyServers(static_cast<int>(state.range(0)), withSecrets);
  for (auto _ : state) {
    if (auto saved = SaveServers(servers); !saved) {
      state.SkipWithError(saved.error().message().c_str());
      break;
    }
    auto back = GetServers();
    if (back.size() != servers.size() || back.back().password != servers.back().password) {
      state.SkipWithError("the profiles did not read back");
      break;
    }
    benchmark::DoNotOptimize(back);
  }
}
void BM_SaveThenGetServers(benchmark::State& state) {
  roundTrip(state, true);
}
void BM_SaveThenGetServersWithoutSecrets(benchmark::State& state) {
  roundTrip(state, false);
}

BENCHMARK(BM_SaveThenGetServers)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaveThenGetServersWithoutSecrets)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace velmora::config
