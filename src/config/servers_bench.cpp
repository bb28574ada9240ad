// Round trip of a large profile list: SaveServers then GetServers of 5,000
// profiles, each with its four secrets set, in a temporary sim root. The same
// list without secrets shows what the file and the codec cost on their own.
//
// BM_SaveThenGetServersBound is the least such a round trip needs: one thread,
// each secret sealed and opened with AES-256-GCM under a key set once, the
// list encoded, written, flushed and moved into place, then read, parsed and
// opened again, in the same bytes and the same file size as the store's.
// BM_SaveThenGetServers runs that bound beside every one of its own rounds
// (outside its timing) and reports it with the ratios, so that both come from
// the same moments of a busy machine: bound_ms and bound_cpu_ms are the
// bound's wall and CPU time of all threads, x_wall and x_cpu the store's over
// the bound's. Run with --benchmark_filter=SaveThenGet.

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/crypto.h"
#include "common/error.h"
#include "common/json.h"
#include "config/secrets.h"
#include "config/server.h"
#include "config/store.h"
#include "platform/files.h"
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

std::string* secretsOf(Server& s, int k) {
  std::string* fields[] = {&s.uuid, &s.username, &s.password, &s.quic_key};
  return fields[k];
}

// The bound's round trip. The blob of a secret is laid out as the simulated
// data protection lays it out (a four-byte mark, then the sealing), so the file
// has the store's size.
class Bound {
 public:
  explicit Bound(std::string key) : key_(std::move(key)) {}
  // The size of the file the last round wrote.
  size_t size() const { return size_; }

  Status RoundTrip(const std::vector<Server>& servers) {
    // The copy the secrets are sealed in reuses the room of the last round's.
    std::vector<Server>& stored = stored_;
    stored = servers;
    for (Server& s : stored) {
      for (int k = 0; k < 4; ++k) {
        std::string& field = *secretsOf(s, k);
        if (field.empty()) continue;
        auto sealed = crypto::AesGcmSeal(key_, field);
        if (!sealed) return Fail(sealed.error());
        field.assign(kSecretPrefix);
        field += base64::Encode("VDP1" + *sealed);
      }
    }
    auto bytes = json::EncodeIndent(stored);
    if (!bytes) return Fail(bytes.error());
    const std::string path = Path("bound.json"), temp = Path(".bound.json.tmp");
    {
      auto file = platform::WritableFile::CreateExclusive(temp);
      if (!file) return Fail(file.error());
      if (auto w = file->Write(*bytes); !w) return w;
      if (auto f = file->Sync(); !f) return f;
      if (auto c = file->Close(); !c) return c;
    }
    if (auto moved = platform::MoveFileOver(temp, path); !moved) return moved;

    auto file = platform::ReadableFile::Open(path);
    if (!file) return Fail(file.error());
    auto info = file->Stat();
    if (!info) return Fail(info.error());
    auto read = file->ReadUpTo(info->size + 1);
    if (!read) return Fail(read.error());
    std::vector<Server> back;
    if (auto decoded = json::Decode(*read, back); !decoded) return decoded;
    for (Server& s : back) {
      for (int k = 0; k < 4; ++k) {
        std::string& field = *secretsOf(s, k);
        if (field.empty()) continue;
        auto blob = base64::Decode(std::string_view(field).substr(kSecretPrefix.size()));
        if (!blob) return Fail(blob.error());
        auto plain = crypto::AesGcmOpen(key_, std::string_view(*blob).substr(4));
        if (!plain) return Fail(plain.error());
        field = std::move(*plain);
      }
    }
    if (back.size() != servers.size() || back.back().password != servers.back().password) {
      return Fail("the bound's profiles did not read back");
    }
    size_ = read->size();
    return Ok();
  }

 private:
  std::string key_;
  std::vector<Server> stored_;
  size_t size_ = 0;
};

// Wall and CPU time (of all threads) of the rounds it was started and stopped
// around, in milliseconds.
class Clocks {
 public:
  void Start() {
    wallStart_ = std::chrono::steady_clock::now();
    cpuStart_ = std::clock();
  }
  void Stop() {
    cpu_ += 1000.0 * static_cast<double>(std::clock() - cpuStart_) / CLOCKS_PER_SEC;
    wall_ +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wallStart_)
            .count();
  }
  double wall() const { return wall_; }
  double cpu() const { return cpu_; }

 private:
  std::chrono::steady_clock::time_point wallStart_;
  std::clock_t cpuStart_ = 0;
  double wall_ = 0, cpu_ = 0;
};

Result<Bound> makeBound() {
  if (auto dirs = EnsureDirs(); !dirs) return Fail(dirs.error());
  auto key = crypto::RandomBytes(32);
  if (!key) return Fail(key.error());
  return Bound(std::move(*key));
}

// A fresh sim root with the list and a bound; the benchmark is skipped when
// the bound cannot be made.
struct Setup {
  Setup(benchmark::State& state, bool withSecrets)
      : servers(manyServers(static_cast<int>(state.range(0)), withSecrets)), bound(makeBound()) {
    if (!bound) state.SkipWithError(bound.error().message().c_str());
  }
  platform::sim::TestRoot root;  // first: the rest lives in it
  const std::vector<Server> servers;
  Result<Bound> bound;
};

void roundTrip(benchmark::State& state, bool withSecrets) {
  Setup setup(state, withSecrets);
  if (!setup.bound) return;
  const std::vector<Server>& servers = setup.servers;
  Bound& bound = *setup.bound;
  Clocks own, beside;
  for (auto _ : state) {
    own.Start();
    if (auto saved = SaveServers(servers); !saved) {
      state.SkipWithError(saved.error().message().c_str());
      break;
    }
    auto back = GetServers();
    own.Stop();
    if (back.size() != servers.size() || back.back().password != servers.back().password) {
      state.SkipWithError("the profiles did not read back");
      break;
    }
    benchmark::DoNotOptimize(back);
    back = {};
    if (!withSecrets) continue;
    state.PauseTiming();
    beside.Start();
    Status done = bound.RoundTrip(servers);
    beside.Stop();
    state.ResumeTiming();
    if (!done) {
      state.SkipWithError(done.error().message().c_str());
      break;
    }
    // A bound over a file of another size would bound another job.
    auto stored = platform::StatPath(Path(kServersFile));
    if (!stored || stored->size != bound.size()) {
      state.SkipWithError("the bound's file differs in size from the store's");
      break;
    }
  }
  if (!withSecrets || beside.wall() <= 0) return;
  const auto rounds = static_cast<double>(state.iterations());
  state.counters["bound_ms"] = beside.wall() / rounds;
  state.counters["bound_cpu_ms"] = beside.cpu() / rounds;
  state.counters["x_wall"] = own.wall() / beside.wall();
  state.counters["x_cpu"] = beside.cpu() > 0 ? own.cpu() / beside.cpu() : 0;
}
void BM_SaveThenGetServers(benchmark::State& state) {
  roundTrip(state, true);
}
void BM_SaveThenGetServersWithoutSecrets(benchmark::State& state) {
  roundTrip(state, false);
}

void BM_SaveThenGetServersBound(benchmark::State& state) {
  Setup setup(state, true);
  if (!setup.bound) return;
  for (auto _ : state) {
    if (Status done = setup.bound->RoundTrip(setup.servers); !done) {
      state.SkipWithError(done.error().message().c_str());
      break;
    }
  }
}

BENCHMARK(BM_SaveThenGetServers)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_SaveThenGetServersBound)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_SaveThenGetServersWithoutSecrets)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace
}  // namespace velmora::config
