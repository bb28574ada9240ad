// The Unicode text helpers and IDNA over what they meet in use: profile names
// (Russian and English, flags and dashes), file paths compared ignoring case,
// and host names from share links (mostly ASCII, some internationalised, some
// already in punycode).

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "common/idna.h"
#include "common/text.h"

namespace velmora::text {
namespace {

const std::vector<std::string>& names() {
  static const std::vector<std::string> list = [] {
    const std::vector<std::string> base = {
        "Сервер №1 — Германия, Франкфурт",
        "\U0001F1E9\U0001F1EA Germany | Fast",
        "Нидерланды Амстердам (резерв)",
        "US-East VLESS Reality",
        "Корпоративный VPN",
        "Ελλάδα Αθήνα",
        "Türkiye İstanbul",
        "C:\\Users\\Иван\\AppData\\Local\\Velmora\\Velmora.exe",
    };
    std::vector<std::string> out;
    for (int i = 0; i < 64; ++i) out.push_back(base[i % base.size()] + " " + std::to_string(i));
    return out;
  }();
  return list;
}

const std::vector<std::string>& hosts() {
  static const std::vector<std::string> list = {
      "vpn.example.com",    "node12.Example.NET",         "пример.рф",
      "Bücher.de",          "xn--e1afmkfd.xn--p1ai",      "faß.de",
      "cdn-7.edge.example", "сервер-1.корп.рф",           "日本語。jp",
      "10.0.0.1",           "a.very.long.subdomain.chain.example.org",
  };
  return list;
}

template <class F>
void overNames(benchmark::State& state, F f) {
  const auto& list = names();
  size_t bytes = 0;
  for (const auto& s : list) bytes += s.size();
  for (auto _ : state) {
    for (const auto& s : list) benchmark::DoNotOptimize(f(s));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_FoldCase(benchmark::State& state) {
  overNames(state, [](const std::string& s) { return FoldCase(s); });
}
BENCHMARK(BM_FoldCase);

void BM_ToLower(benchmark::State& state) {
  overNames(state, [](const std::string& s) { return ToLower(s); });
}
BENCHMARK(BM_ToLower);

void BM_ToUpper(benchmark::State& state) {
  overNames(state, [](const std::string& s) { return ToUpper(s); });
}
BENCHMARK(BM_ToUpper);

void BM_EqualFold(benchmark::State& state) {
  overNames(state, [](const std::string& s) { return EqualFold(s, s + "x"); });
}
BENCHMARK(BM_EqualFold);

void BM_TrimSpace(benchmark::State& state) {
  overNames(state, [](const std::string& s) { return TrimSpace("\u00a0 " + s + "\u3000"); });
}
BENCHMARK(BM_TrimSpace);

void BM_Quote(benchmark::State& state) {
  overNames(state, [](const std::string& s) { return Quote(s); });
}
BENCHMARK(BM_Quote);

void BM_ToASCII(benchmark::State& state) {
  const auto& list = hosts();
  for (auto _ : state) {
    for (const auto& h : list) benchmark::DoNotOptimize(idna::ToASCII(h));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * list.size()));
}
BENCHMARK(BM_ToASCII);

}  // namespace
}  // namespace velmora::text
