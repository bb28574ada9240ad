#include "xray/probe.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/clock.h"
#include "common/crypto.h"
#include "common/log.h"
#include "common/text.h"
#include "config/ports.h"
#include "config/store.h"
#include "gateway/lan.h"
#include "platform/tcp.h"
#include "winutil/exit_watcher.h"
#include "winutil/port_wait.h"
#include "xray/config_builder.h"
#include "xray/core_run.h"
#include "xray/traffic.h"

namespace velmora::xray {
namespace {

using namespace std::chrono_literals;
using config::kProbeSocksPort;

constexpr auto kPingLimit = 3s;
constexpr auto kProbePortReleaseLimit = 1200ms;
constexpr auto kPortOpenLimit = 5s;
constexpr auto kProbeExitLimit = 2s;
// Each request through the probe instance: reaching its SOCKS port (and the
// instance opening the way to the target), the TLS handshake, and the wait for
// the answer's fields have a limit each.
constexpr auto kProxyReachLimit = 7s;
constexpr auto kHandshakeLimit = 7s;
constexpr auto kHeaderLimit = 7s;
constexpr auto kRTTClientLimit = 12s;
constexpr auto kExitIPClientLimit = 8s;
constexpr auto kSamplePause = 60ms;
constexpr int64_t kCachedProbeMaxAge = 5400;  // seconds
constexpr int kMeasuredRequests = 5;
constexpr const char* kProbeConfigFile = "xray-probe-config.json";

// Test overrides of the reach and handshake limits in milliseconds; 0: unset.
std::atomic<int64_t> proxyReachOverrideMs{0};
std::atomic<int64_t> handshakeOverrideMs{0};

clock::Duration limitOr(const std::atomic<int64_t>& overrideMs, clock::Duration standard) {
  const int64_t ms = overrideMs.load();
  return ms > 0 ? clock::Duration(std::chrono::milliseconds(ms)) : standard;
}

// Serialises whole live probes, from the port check to the removal of the file.
std::mutex probeMu;

std::shared_mutex probeResultsMu;
// Guarded by probeResultsMu.
std::map<std::string, ProbeResult> probeResults;

std::shared_mutex probeStatusesMu;
// Guarded by probeStatusesMu.
std::map<std::string, ProfileProbeStatus> probeStatuses;

int64_t wholeMillis(clock::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

int64_t unixNanos() {
  return clock::UnixMillisNow() * 1000000;
}

http::Session::Options probeSessionOptions() {
  return http::Session::Options{.maxIdleConnections = 1, .idleTimeout = 12s};
}

// A GET through the SOCKS proxy with the step limits of every probe request
// and `limit` for the whole call.
http::Request probeRequest(std::string url, const std::string& proxy, clock::Duration limit) {
  http::Request request;
  request.url = std::move(url);
  request.proxy = proxy;
  request.connectTimeout = limitOr(proxyReachOverrideMs, kProxyReachLimit);
  request.tlsHandshakeTimeout = limitOr(handshakeOverrideMs, kHandshakeLimit);
  request.headerTimeout = kHeaderLimit;
  request.timeout = limit;
  return request;
}

// The probe instance from its start to its end: on every way out the process is
// killed, its end awaited up to 2 seconds, and the document (which holds the
// profile's credentials in the clear) deleted.
struct ProbeInstance {
  std::string documentPath;
  std::optional<platform::Process> process;
  std::shared_ptr<winutil::ExitSignal> exited;

  ~ProbeInstance() {
    if (process) {
      (void)process->Kill();
      winutil::waitForProcessExit(exited, kProbeExitLimit);
    }
    std::error_code ec;
    std::filesystem::remove(documentPath, ec);
    if (ec) log::Printf("probe: cannot remove {}: {}", kProbeConfigFile, ec.message());
  }
};

Result<ProbeResult> runProbeLocked(const config::Server& profile) {
  if (!winutil::waitForLocalPortRelease(kProbeSocksPort, kProbePortReleaseLimit)) {
    return Fail(fmt::format("порт диагностики {} занят", kProbeSocksPort));
  }
  ProbeInstance instance;
  instance.documentPath = config::Path(kProbeConfigFile);
  const json::Value document = buildProbeConfig(gateway::LocalNetworkInfo().ip, profile);
  if (auto saved = config::SaveJSON(kProbeConfigFile, document); !saved) {
    return Fail("не удалось сохранить конфигурацию проверки", saved.error());
  }
  auto process = startProcess(instance.documentPath);
  if (!process) return Fail(process.error());
  instance.process = *process;
  instance.exited = std::make_shared<winutil::ExitSignal>();
  winutil::WatchProcess(std::string(kCoreOwner), *process, instance.exited, {});

  if (auto ready =
          winutil::waitForLocalPortOrExit(kProbeSocksPort, *instance.exited, kPortOpenLimit);
      !ready) {
    return Fail("профиль не запустился", ready.error());
  }
  const int64_t rtt = steadyHTTPSRTT(kProbeSocksPort);
  if (rtt < 0) return Fail("через профиль не прошёл HTTPS-запрос");
  ProbeResult result{true, probeExitIP(kProbeSocksPort), rtt, clock::UnixNow()};
  rememberProbe(result, profile);
  return result;
}

}  // namespace

int64_t TCPPing(std::string_view address, int port) {
  std::string_view host = address;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const clock::Monotonic started = clock::Now();
  if (!platform::TcpConnects(host, port, kPingLimit)) return -1;
  return wholeMillis(clock::Now() - started);
}

std::string serverProbeKey(const config::Server& p) {
  using text::ToLower;
  using text::TrimSpace;
  auto lower = [](const std::string& s) { return ToLower(TrimSpace(s)); };
  const std::vector<std::string> parts = {
      lower(p.protocol),         lower(p.address),       std::to_string(p.port), TrimSpace(p.uuid),
      TrimSpace(p.username),     TrimSpace(p.password),  lower(p.method),        lower(p.type),
      lower(p.security),         TrimSpace(p.sni),       TrimSpace(p.host),      TrimSpace(p.path),
      TrimSpace(p.service_name), TrimSpace(p.authority), TrimSpace(p.flow)};
  return crypto::Sha256Hex(text::Join(parts, "|"));
}

void rememberProbe(const ProbeResult& result, const config::Server& profile) {
  const std::string key = serverProbeKey(profile);
  std::unique_lock lock(probeResultsMu);
  probeResults[key] = result;
}

void setProbeStatus(std::string_view state, std::string_view error, const config::Server& profile) {
  const std::string key = serverProbeKey(profile);
  ProfileProbeStatus status{std::string(state), text::TrimSpace(error), clock::UnixNow()};
  std::unique_lock lock(probeStatusesMu);
  probeStatuses[key] = std::move(status);
}

bool CachedProbe(const config::Server& profile, ProbeResult& result) {
  const std::string key = serverProbeKey(profile);
  const int64_t now = clock::UnixNow();
  std::shared_lock lock(probeResultsMu);
  auto found = probeResults.find(key);
  if (found == probeResults.end() || now - found->second.measured_at > kCachedProbeMaxAge) {
    result = ProbeResult{};
    return false;
  }
  result = found->second;
  return true;
}

ProfileProbeStatus ProbeStatusFor(const config::Server& profile) {
  {
    const std::string key = serverProbeKey(profile);
    std::shared_lock lock(probeStatusesMu);
    if (auto found = probeStatuses.find(key); found != probeStatuses.end()) return found->second;
  }
  ProbeResult cached;
  if (CachedProbe(profile, cached)) return ProfileProbeStatus{"ok", "", cached.measured_at};
  return ProfileProbeStatus{"unknown", "", 0};
}

void SetProbeStepLimitsForTest(clock::Duration proxyReach, clock::Duration tlsHandshake) {
  proxyReachOverrideMs = std::chrono::duration_cast<std::chrono::milliseconds>(proxyReach).count();
  handshakeOverrideMs = std::chrono::duration_cast<std::chrono::milliseconds>(tlsHandshake).count();
}

void ResetProbeTablesForTest() {
  {
    std::unique_lock lock(probeResultsMu);
    probeResults.clear();
  }
  std::unique_lock lock(probeStatusesMu);
  probeStatuses.clear();
}

Result<int64_t> perform204(http::Session& session, const std::string& proxy,
                           const std::string& endpoint, int64_t number) {
  http::Request request =
      probeRequest(fmt::format("{}?rt={}", endpoint, number), proxy, kRTTClientLimit);
  request.headers = {{"Cache-Control", "no-cache, no-store"}};
  request.maxBody = 1024;
  const clock::Monotonic started = clock::Now();
  auto response = session.Fetch(request);
  if (!response) return Fail(response.error());
  const clock::Duration elapsed = clock::Now() - started;
  if (response->status < 200 || response->status > 399) {
    return Fail(fmt::format("HTTP {}", response->status));
  }
  return wholeMillis(elapsed);
}

int64_t steadyHTTPSRTT(int port) {
  const std::string proxy = localSocksProxy(port);
  for (int which = 0; which < 2; ++which) {
    const std::string endpoint = connectivityURL(which);
    http::Session session(probeSessionOptions());
    if (!perform204(session, proxy, endpoint, unixNanos())) {
      session.CloseIdleConnections();
      continue;
    }
    std::vector<int64_t> samples;
    for (int j = 0; j < kMeasuredRequests; ++j) {
      if (auto ms = perform204(session, proxy, endpoint, unixNanos() + j)) samples.push_back(*ms);
      clock::SleepFor(kSamplePause);
    }
    session.CloseIdleConnections();
    if (samples.empty()) continue;
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
  }
  return -1;
}

std::string probeExitIP(int port) {
  http::Session session(probeSessionOptions());
  http::Request request = probeRequest(exitIPURL(), localSocksProxy(port), kExitIPClientLimit);
  request.keepAlive = false;
  request.maxBody = 64;
  auto response = session.Fetch(request);
  session.CloseIdleConnections();
  if (!response || response->status != 200) return {};
  std::string trimmed = text::TrimSpace(response->body);
  if (!canonicalIP(trimmed)) return {};
  return trimmed;
}

Result<ProbeResult> ProbeServerLive(int index) {
  const std::vector<config::Server> servers = config::GetServers();
  if (index < 0 || static_cast<size_t>(index) >= servers.size()) {
    return Fail("сервер не найден");
  }
  const config::Server& profile = servers[static_cast<size_t>(index)];
  setProbeStatus("checking", "", profile);
  Result<ProbeResult> result = [&] {
    std::lock_guard lock(probeMu);
    return runProbeLocked(profile);
  }();
  if (result) {
    setProbeStatus("ok", "", profile);
  } else {
    setProbeStatus("error", result.error().message(), profile);
  }
  return result;
}

}  // namespace velmora::xray
