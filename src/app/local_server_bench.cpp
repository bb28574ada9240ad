// The page's largest files through the local server, as a browser asks for
// them (Brotli accepted) and without compression: each request's whole reply
// over a loopback connection of its own. The files are compressed once, at
// build time (each large script waited 212-430 ms for its first byte while
// the HTTP library compressed it at Brotli's slowest setting on every request). The first render of the whole page against a static server is
// scripts/bench_page_render.sh. Run it by hand:
//   velmora_bench --benchmark_filter=LocalServerPageFile
#include <benchmark/benchmark.h>

#include <string>

#include <httplib.h>

#include "app/local_server.h"
#include "page_assets/page_assets.h"

namespace velmora::app {
namespace {

void pageFile(benchmark::State& state, const std::string& path, const char* encodings) {
  LocalServer server(PageFiles(""));
  if (!server.Start()) {
    state.SkipWithError("the local server did not start");
    return;
  }
  httplib::Client client(server.BaseUrl());
  client.set_decompress(false);
  const httplib::Headers headers{{"Accept-Encoding", encodings}};
  size_t bytes = 0;
  for (auto _ : state) {
    auto reply = client.Get(path, headers);
    if (!reply || reply->status != 200) {
      state.SkipWithError("no reply");
      return;
    }
    bytes = reply->body.size();
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  state.counters["file_bytes"] =
      static_cast<double>(page_assets::Find(path.substr(1))->bytes.size());
}

void BM_LocalServerPageFile_Brotli(benchmark::State& state, const char* path) {
  pageFile(state, path, "gzip, deflate, br, zstd");
}
void BM_LocalServerPageFile_Identity(benchmark::State& state, const char* path) {
  pageFile(state, path, "identity");
}

BENCHMARK_CAPTURE(BM_LocalServerPageFile_Brotli, react_dom, "/vendor/react-dom.production.min.js")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LocalServerPageFile_Brotli, app, "/app.compiled.js")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LocalServerPageFile_Identity, react_dom, "/vendor/react-dom.production.min.js")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LocalServerPageFile_Identity, app, "/app.compiled.js")
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora::app
