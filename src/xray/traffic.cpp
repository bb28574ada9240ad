#include "xray/traffic.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/clock.h"
#include "common/ip.h"
#include "common/json.h"
#include "common/log.h"
#include "xray/supervisor.h"

namespace velmora::xray {
namespace {

using namespace std::chrono_literals;

constexpr auto kRefreshLimit = 6s;
constexpr auto kRefreshInterval = 2s;
constexpr auto kFailureLogPause = 30s;
constexpr int64_t kMetricsBodyCap = 4 * 1024 * 1024;
constexpr int64_t kIPBodyCap = 64;
constexpr auto kDirectIPAge = 120s;
constexpr auto kProxyIPAge = 45s;
constexpr auto kProxyIPEmptyAge = 5s;
constexpr auto kProxyConnectLimit = 6s;
constexpr auto kProxyLookupLimit = 8s;
constexpr auto kDirectLookupLimit = 6s;

constexpr const char* kExitIPURL = "https://api.ipify.org/ip";
constexpr const char* kConnectivityURLs[2] = {"https://www.google.com/generate_204",
                                              "https://cp.cloudflare.com/generate_204"};
constexpr const char* kMetricsURL = "http://127.0.0.1:22082/debug/vars";
constexpr int kPrimarySocksPort = 22080;

// Guards the test overrides of the addresses below.
std::mutex addressMutex;
std::string exitIPOverride;
std::string connectivityOverride[2];
std::string metricsOverride;
int socksPortOverride = 0;
std::function<std::string()> coreStatusOverride;

struct LastFailure {
  std::string text;
  clock::Monotonic at{};
  bool set = false;
};

// Guards the traffic cache.
std::mutex trafficMutex;
TrafficCounters trafficCounters;
std::optional<clock::Monotonic> trafficLastRefresh;
bool trafficReady = false;
bool trafficInFlight = false;
uint64_t trafficGeneration = 0;
std::shared_ptr<std::stop_source> trafficCancel;
LastFailure trafficLastFailure;

// Guards the refresh task slot; taken without trafficMutex held.
std::mutex refreshTaskMutex;
std::jthread refreshTask;

// Guards the direct-address cache; held for the whole lookup.
std::mutex directIPMutex;
std::string directIPValue;
std::optional<clock::Monotonic> directIPAt;

// Guards the proxy-address cache; never held across the network.
std::mutex proxyIPMutex;
std::string proxyIPValue;
std::optional<clock::Monotonic> proxyIPAt;
bool proxyIPInFlight = false;
uint64_t proxyIPGeneration = 0;

// One process-wide client for the metrics endpoint.
http::Session& metricsSession() {
  static http::Session session(
      http::Session::Options{.maxIdleConnections = 2, .idleTimeout = std::chrono::seconds(30)});
  return session;
}
// Guards metricsSession: at most one refresh uses it, but keep the rule plain.
std::mutex metricsSessionMutex;

void logTrafficFailureLocked(const std::string& text, clock::Monotonic now) {
  const bool repeat = trafficLastFailure.set && trafficLastFailure.text == text &&
                      now - trafficLastFailure.at < kFailureLogPause;
  if (!repeat) log::Printf("xray traffic statistics query failed: {}", text);
  trafficLastFailure = LastFailure{text, now, true};
}

void refreshTraffic(std::shared_ptr<std::stop_source> cancel, uint64_t generation) {
  const clock::Monotonic started = clock::Now();
  http::Request request;
  request.url = metricsURL();
  request.timeout = kRefreshLimit;
  request.maxBody = kMetricsBodyCap;
  request.stop = cancel->get_token();
  Result<http::Response> response = [&] {
    std::lock_guard sessionLock(metricsSessionMutex);
    return metricsSession().Fetch(request);
  }();

  std::optional<std::string> failure;
  std::string body;
  if (!response) {
    failure = clock::Now() - started >= kRefreshLimit ||
                      http::IsKind(response.error(), http::ErrorKind::kTimeout)
                  ? "timed out after 6s"
                  : response.error().message();
  } else if (response->status != 200) {
    failure = fmt::format("metrics HTTP status {}", response->status);
  } else {
    body = std::move(response->body);
  }

  {
    std::lock_guard lock(trafficMutex);
    if (generation == trafficGeneration) {
      trafficInFlight = false;
      trafficCancel.reset();
      const clock::Monotonic now = clock::Now();
      trafficLastRefresh = now;
      if (failure) {
        logTrafficFailureLocked(*failure, now);
      } else if (body.size() <= 1) {
        logTrafficFailureLocked("empty response", now);
      } else if (auto counters = parseMetricsJSON(body); !counters) {
        logTrafficFailureLocked(counters.error().message(), now);
      } else {
        trafficCounters = *counters;
        trafficReady = true;
        trafficLastFailure = LastFailure{};
      }
    }
  }
  cancel->request_stop();
}

std::string coreStatus() {
  std::function<std::string()> status;
  {
    std::lock_guard lock(addressMutex);
    status = coreStatusOverride;
  }
  return status ? status() : CoreStatus();
}

std::string socksProxy(int port) {
  return fmt::format("socks5h://127.0.0.1:{}", port);
}

}  // namespace

std::string exitIPURL() {
  std::lock_guard lock(addressMutex);
  return exitIPOverride.empty() ? kExitIPURL : exitIPOverride;
}
std::string connectivityURL(int which) {
  std::lock_guard lock(addressMutex);
  const int i = which == 0 ? 0 : 1;
  return connectivityOverride[i].empty() ? kConnectivityURLs[i] : connectivityOverride[i];
}
std::string metricsURL() {
  std::lock_guard lock(addressMutex);
  return metricsOverride.empty() ? kMetricsURL : metricsOverride;
}
int primarySocksPort() {
  std::lock_guard lock(addressMutex);
  return socksPortOverride == 0 ? kPrimarySocksPort : socksPortOverride;
}
void SetExitIPURLForTest(std::string url) {
  std::lock_guard lock(addressMutex);
  exitIPOverride = std::move(url);
}
void SetConnectivityURLsForTest(std::string first, std::string second) {
  std::lock_guard lock(addressMutex);
  connectivityOverride[0] = std::move(first);
  connectivityOverride[1] = std::move(second);
}
void SetMetricsURLForTest(std::string url) {
  std::lock_guard lock(addressMutex);
  metricsOverride = std::move(url);
}
void SetPrimarySocksPortForTest(int port) {
  std::lock_guard lock(addressMutex);
  socksPortOverride = port;
}
void SetCoreStatusForTest(std::function<std::string()> status) {
  std::lock_guard lock(addressMutex);
  coreStatusOverride = std::move(status);
}
void WaitTrafficIdleForTest() {
  std::lock_guard taskLock(refreshTaskMutex);
  if (refreshTask.joinable()) refreshTask.join();
}
void ResetDirectIPForTest() {
  std::lock_guard lock(directIPMutex);
  directIPValue.clear();
  directIPAt.reset();
}

Result<TrafficCounters> parseMetricsJSON(std::string_view bytes) {
  json::Value tree;
  if (auto decoded = json::Decode(bytes, tree); !decoded) {
    return Fail("invalid metrics JSON", decoded.error());
  }
  if (!tree.is_object() || !tree.contains("stats") || !tree["stats"].is_object() ||
      !tree["stats"].contains("outbound") || !tree["stats"]["outbound"].is_object()) {
    return Fail("metrics response has no outbound counters");
  }
  const json::Value& outbound = tree["stats"]["outbound"];
  auto counter = [&](const char* tag, const char* key) -> int64_t {
    auto channel = outbound.find(tag);
    if (channel == outbound.end() || !channel->is_object()) return 0;
    auto value = channel->find(key);
    if (value == channel->end() || !value->is_number_integer()) return 0;
    return value->get<int64_t>();
  };
  return TrafficCounters{counter("proxy", "uplink"), counter("proxy", "downlink"),
                         counter("direct", "uplink"), counter("direct", "downlink")};
}

TrafficCounters GetTraffic() {
  if (coreStatus() != "active") return {};
  TrafficCounters counters;
  std::shared_ptr<std::stop_source> cancel;
  uint64_t generation = 0;
  {
    std::lock_guard lock(trafficMutex);
    counters = trafficCounters;
    if (!trafficInFlight &&
        (!trafficLastRefresh || clock::Now() - *trafficLastRefresh >= kRefreshInterval)) {
      trafficInFlight = true;
      generation = ++trafficGeneration;
      cancel = std::make_shared<std::stop_source>();
      trafficCancel = cancel;
    }
  }
  if (cancel) {
    // The previous task has recorded its result already (nothing is in flight),
    // so taking its place waits at most for its last steps.
    std::lock_guard taskLock(refreshTaskMutex);
    refreshTask = std::jthread([cancel, generation] {
      try {
        refreshTraffic(cancel, generation);
      } catch (const std::exception& e) {
        log::Printf("xray traffic refresh: {}", e.what());
      } catch (...) {
        log::Line("xray traffic refresh: unknown failure");
      }
    });
  }
  return counters;
}

bool TrafficReady() {
  std::lock_guard lock(trafficMutex);
  return trafficReady;
}

void resetTrafficCache() {
  std::shared_ptr<std::stop_source> cancel;
  {
    std::lock_guard lock(trafficMutex);
    ++trafficGeneration;
    cancel = std::exchange(trafficCancel, nullptr);
    trafficCounters = {};
    trafficLastRefresh.reset();
    trafficReady = false;
    trafficInFlight = false;
    trafficLastFailure = LastFailure{};
  }
  if (cancel) cancel->request_stop();
}

std::optional<std::string> canonicalIP(std::string_view text) {
  auto address = ip::ParseAddress(text);
  if (!address) return std::nullopt;
  // An IPv4-mapped address is shown as the IPv4 address it carries.
  return ip::FormatAddress(ip::Unmap(*address));
}

std::string fetchIP(http::Session& session, const std::string& proxy,
                    clock::Duration connectTimeout, clock::Duration timeout) {
  http::Request request;
  request.url = exitIPURL();
  request.proxy = proxy;
  request.connectTimeout = connectTimeout;
  request.timeout = timeout;
  request.maxBody = kIPBodyCap;
  auto response = session.Fetch(request);
  if (!response || response->status != 200) return {};
  std::string_view body = response->body;
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r' || body.back() == ' ' ||
                           body.back() == '\t')) {
    body.remove_suffix(1);
  }
  return canonicalIP(body).value_or("");
}

std::string DirectIP() {
  std::lock_guard lock(directIPMutex);
  if (!directIPValue.empty() && directIPAt && clock::Now() - *directIPAt < kDirectIPAge) {
    return directIPValue;
  }
  http::Session session(http::Session::Options{.maxIdleConnections = 1});
  directIPValue = fetchIP(session, "", {}, kDirectLookupLimit);
  directIPAt = clock::Now();
  return directIPValue;
}

std::string ProxyIP() {
  uint64_t generation = 0;
  {
    std::lock_guard lock(proxyIPMutex);
    if (proxyIPAt) {
      const auto age = clock::Now() - *proxyIPAt;
      if (age < (proxyIPValue.empty() ? clock::Duration(kProxyIPEmptyAge)
                                      : clock::Duration(kProxyIPAge))) {
        return proxyIPValue;
      }
    }
    if (proxyIPInFlight) return proxyIPValue;
    proxyIPInFlight = true;
    generation = proxyIPGeneration;
  }
  std::string found;
  {
    http::Session session(http::Session::Options{.maxIdleConnections = 1});
    found = fetchIP(session, socksProxy(primarySocksPort()), kProxyConnectLimit, kProxyLookupLimit);
    session.CloseIdleConnections();
  }
  std::lock_guard lock(proxyIPMutex);
  if (generation != proxyIPGeneration) return {};
  proxyIPValue = found;
  proxyIPAt = clock::Now();
  proxyIPInFlight = false;
  return found;
}

void resetExternalIPCache() {
  std::lock_guard lock(proxyIPMutex);
  ++proxyIPGeneration;
  proxyIPInFlight = false;
  proxyIPValue.clear();
  proxyIPAt.reset();
}

int64_t ProxyPingMS() {
  http::Session session(http::Session::Options{.maxIdleConnections = 1});
  int64_t best = -1;
  for (int i = 0; i < 3; ++i) {
    http::Request request;
    request.url = connectivityURL(0);
    request.proxy = socksProxy(primarySocksPort());
    request.connectTimeout = kProxyConnectLimit;
    request.timeout = kProxyLookupLimit;
    request.maxBody = 1024;
    const clock::Monotonic started = clock::Now();
    auto response = session.Fetch(request);
    if (!response || response->status != 204) continue;
    const int64_t ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock::Now() - started).count();
    if (best < 0 || ms < best) best = ms;
  }
  return best;
}

}  // namespace velmora::xray
