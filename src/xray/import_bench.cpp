// ImportBulk over a pasted text of about 10 MiB into a list of 5,000 stored
// profiles: any such text is to be answered within a second and 100 MB, and a
// text the import must refuse as too large (the two TooLarge cases) within
// 150 ms and 60 MB. Wall time, and CPU time of all threads. Run it by hand:
// velmora_bench --benchmark_filter=ImportBulk; the peak memory of one case is
// the maximum resident size of a run of that case alone (/usr/bin/time -v).
//
// A text that holds no link at all (NoLinks, and a Base64 block of no links)
// is to be refused within 1.5 times the least that telling it from a Base64
// block of links takes, and 60 MB: one pass over the text that decodes its
// Base64 as it goes and keeps nothing. Those cases run that bound beside each
// of their rounds (outside the timing), so that both come from the same
// moments of a busy machine: bound_ms is the bound's wall time, x_wall and
// x_cpu the import's wall and CPU time (of all threads) over the bound's.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "common/base64.h"
#include "config/server.h"
#include "platform/sim/sim_test_util.h"
#include "xray/import.h"
#include "xray/share_link.h"

namespace velmora::xray {
namespace {

constexpr size_t kTextBytes = 10 * 1024 * 1024;
constexpr int kStored = 5000;

// One share link of a scheme chosen by `i`, one profile per (i, tag); `copy`
// changes only the name, so copies are duplicates that differ as text.
std::string link(int i, const std::string& tag, int copy = 0) {
  const std::string name = std::to_string(i) + "-" + std::to_string(copy);
  const std::string host = tag + std::to_string(i) + ".bench.example";
  const std::string id = "0f1e2d3c-" + tag + "-" + std::to_string(i);
  switch (i % 6) {
    case 0:
      return "vless://" + id + "@" + host + ":443?type=ws&security=tls&sni=" + host +
             "&path=%2Fws&host=" + host + "&fp=chrome#%F0%9F%87%A9%F0%9F%87%AA%20Germany%20" + name;
    case 1:
      return "vmess://" + base64::Encode(R"({"v":"2","ps":"Netherlands )" + name + R"(","add":")" +
                                         host + R"(","port":"443","id":")" + id +
                                         R"(","aid":"0","net":"grpc","path":"svc","tls":"tls"})");
    case 2:
      return "ss://" + base64::Encode("aes-256-gcm:pw-" + id) + "@" + host + ":8388#SS%20" + name;
    case 3:
      return "trojan://pw-" + id + "@" + host + ":443?sni=" + host + "#Trojan%20" + name;
    case 4:
      return "hy2://" + id + "@" + host + ":443?sni=" + host + "&insecure=1#Hy2%20" + name;
    default:
      return "socks5://user:" + id + "@" + host + ":1080#Socks%20" + name;
  }
}

std::vector<config::Server> storedProfiles() {
  std::vector<config::Server> servers;
  servers.reserve(kStored);
  for (int i = 0; i < kStored; ++i) {
    auto s = ParseShareLink(link(i, "s"));
    if (s) servers.push_back(std::move(*s));
  }
  return servers;
}

// Mostly links already stored or already seen earlier in the text, a few
// thousand new ones, refused lines, comments and other schemes. With
// `renamed`, every copy carries a name of its own, so no line repeats another
// as text and each duplicate is found by its key alone.
std::string mixedText(int newPool, bool renamed) {
  std::string text;
  text.reserve(kTextBytes + 1024);
  for (int n = 0; text.size() < kTextBytes; ++n) {
    switch (n % 8) {
      case 0:
      case 1:
      case 2:
        text += link((n * 7) % kStored, "s", renamed ? n : 0);
        break;
      case 3:
      case 4:
      case 5:
        text += link(n % newPool, "n", renamed ? n : 0);
        break;
      case 6:
        text += (n % 16 == 6) ? "vless://@broken.example:443" : "# comment line";
        break;
      default:
        text += (n % 16 == 7) ? "wireguard://key@w.example:51820" : "";
        break;
    }
    text += "\r\n";
  }
  return text;
}

// About 10 MiB of the lines `line(0)`, `line(1)`, ..., each ended by a line
// feed.
template <class Line>
std::string linesText(Line line) {
  std::string text;
  text.reserve(kTextBytes + 1024);
  for (int n = 0; text.size() < kTextBytes; ++n) text += line(n) + "\n";
  return text;
}

// Every line a new profile: the grown list would not load again, so the import
// is refused.
std::string allNewText() {
  return linesText([](int n) { return link(n, "u"); });
}

// Short distinct lines that hold no link: the most lines a 10 MiB text holds
// with something in each to read.
std::string noLinksText() {
  return linesText([](int n) { return "w" + std::to_string(n); });
}

// The shortest links there are, each a new profile: the most profiles a
// 10 MiB text holds.
std::string tinyLinksText() {
  return linesText([](int n) { return "socks://h" + std::to_string(n) + ":1"; });
}

// Bytes that hold no link, made the same on every run, as one Base64 block in
// lines of 76 characters.
std::string base64WithoutLinksText() {
  std::string bytes;
  bytes.reserve(kTextBytes / 4 * 3);
  uint64_t x = 0x9E3779B97F4A7C15;
  while (bytes.size() < kTextBytes / 4 * 3) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    bytes += static_cast<char>(x);
  }
  const std::string block = base64::Encode(bytes);
  std::string text;
  text.reserve(block.size() + block.size() / 76 + 1);
  for (size_t at = 0; at < block.size(); at += 76) {
    text.append(block, at, 76);
    text += '\n';
  }
  return text;
}

// The bound: the text read once, white space skipped, each Base64 character
// decoded as it comes and each decoded byte compared once; nothing is kept.
// Answers how many decoded bytes are colons, so that nothing is left out.
size_t streamingBase64Scan(std::string_view text) {
  static constexpr std::array<uint8_t, 256> kValues = [] {
    std::array<uint8_t, 256> table{};
    table.fill(0xFF);
    constexpr std::string_view kStandard =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i < kStandard.size(); ++i) {
      table[static_cast<unsigned char>(kStandard[i])] = static_cast<uint8_t>(i);
    }
    for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'}) table[c] = 0xFE;
    return table;
  }();
  uint32_t bits = 0;
  int sextets = 0;
  size_t colons = 0;
  for (const char c : text) {
    const uint8_t v = kValues[static_cast<unsigned char>(c)];
    if (v == 0xFE) continue;
    if (v == 0xFF) break;
    bits = bits << 6 | v;
    if (++sextets == 4) {
      colons += static_cast<size_t>(((bits >> 16) & 0xFF) == ':') +
                static_cast<size_t>(((bits >> 8) & 0xFF) == ':') +
                static_cast<size_t>((bits & 0xFF) == ':');
      sextets = 0;
    }
  }
  return colons;
}

// Wall and CPU time (of all threads) in milliseconds, added up over rounds.
struct Spent {
  double wall = 0, cpu = 0;
};
template <class Run>
void addTime(Spent& spent, Run run) {
  const auto wallStart = std::chrono::steady_clock::now();
  const std::clock_t cpuStart = std::clock();
  run();
  spent.cpu += 1000.0 * static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
  spent.wall +=
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wallStart).count();
}

// `withBound`: the bound runs beside each round, and the counters tell it.
void runImport(benchmark::State& state, const std::string& text, bool withBound = false) {
  platform::sim::TestRoot root;
  const std::vector<config::Server> stored = storedProfiles();
  Spent own, beside;
  for (auto _ : state) {
    state.PauseTiming();
    if (!config::SaveServers(stored)) state.SkipWithError("cannot store the profiles");
    state.ResumeTiming();
    ImportResult r;
    addTime(own, [&] { r = ImportBulk(text); });
    benchmark::DoNotOptimize(r);
    state.counters["added"] = r.added;
    state.counters["skipped"] = r.skipped;
    if (!withBound) continue;
    state.PauseTiming();
    addTime(beside, [&] { benchmark::DoNotOptimize(streamingBase64Scan(text)); });
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
  if (!withBound || beside.wall <= 0) return;
  state.counters["bound_ms"] = beside.wall / static_cast<double>(state.iterations());
  state.counters["x_wall"] = own.wall / beside.wall;
  state.counters["x_cpu"] = beside.cpu > 0 ? own.cpu / beside.cpu : 0;
}

void BM_ImportBulkMixed(benchmark::State& state) {
  static const std::string text = mixedText(3001, false);
  runImport(state, text);
}
BENCHMARK(BM_ImportBulkMixed)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

void BM_ImportBulkMixedRenamed(benchmark::State& state) {
  static const std::string text = mixedText(3001, true);
  runImport(state, text);
}
BENCHMARK(BM_ImportBulkMixedRenamed)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

void BM_ImportBulkAllNewTooLarge(benchmark::State& state) {
  static const std::string text = allNewText();
  runImport(state, text);
}
BENCHMARK(BM_ImportBulkAllNewTooLarge)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

void BM_ImportBulkNoLinks(benchmark::State& state) {
  static const std::string text = noLinksText();
  runImport(state, text, true);
}
BENCHMARK(BM_ImportBulkNoLinks)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

void BM_ImportBulkBase64WithoutLinks(benchmark::State& state) {
  static const std::string text = base64WithoutLinksText();
  runImport(state, text, true);
}
BENCHMARK(BM_ImportBulkBase64WithoutLinks)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

void BM_ImportBulkTinyLinksTooLarge(benchmark::State& state) {
  static const std::string text = tinyLinksText();
  runImport(state, text);
}
BENCHMARK(BM_ImportBulkTinyLinksTooLarge)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace
}  // namespace velmora::xray
