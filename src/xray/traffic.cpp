/*
 * Serves figures about the primary instance: traffic counters from its local metrics endpoint, the
 * exit address with and without the proxy, and the proxy's response time. GetTraffic answers from
 * its cache at once and refreshes it in a background thread, so a later call sees the new numbers;
 * the address and ping requests run in the caller's thread. The traffic and proxy-address caches
 * carry a generation number. A reset, triggered by the supervisor's stop hook, raises it, and a
 * late answer from before the reset is then dropped instead of stored.
 */
#include "xray/traffic.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/clock.h"
#include "common/ip.h"
#include "common/json.h"
#include "common/log.h"
#include "config/ports.h"
#include "xray/supervisor.h"

namespace velmora::xray {
namespace {

using namespace std::chrono_literals;

// The failure text in refreshTraffic spells out this limit, so the two must change together.
constexpr auto kRefreshLimit = 6s;
// Counted from the end of the last refresh, whether it succeeded or failed, so a dead endpoint is
// not asked more often than a working one.
constexpr auto kRefreshInterval = 2s;
constexpr auto kFailureLogPause = 30s;
constexpr int64_t kMetricsBodyCap = 4 * 1024 * 1024;
// The longest text form of an IPv6 address has 45 characters, so this leaves room for it and a
// line end while refusing a whole page.
constexpr int64_t kIPBodyCap = 64;
constexpr auto kDirectIPAge = 120s;
constexpr auto kProxyIPAge = 45s;
// A failed lookup is remembered too, but only briefly: callers get the empty answer for 5 s and
// then a new attempt, while a found address is kept for 45 s.
constexpr auto kProxyIPEmptyAge = 5s;
constexpr auto kProxyConnectLimit = 6s;
constexpr auto kProxyLookupLimit = 8s;
constexpr auto kDirectLookupLimit = 6s;

constexpr const char* kExitIPURL = "https://api.ipify.org/ip";
constexpr const char* kConnectivityURLs[2] = {"https://www.google.com/generate_204",
                                              "https://cp.cloudflare.com/generate_204"};

std::mutex addressMu;
// Guarded by addressMu: the test overrides of the addresses and of the status test,
// and the test's refresh start hook.
std::string exitIPOverride;
// An empty string means that the built-in address applies; for the port below, 0 means the same.
std::string connectivityOverride[2];
std::string metricsOverride;
int socksPortOverride = 0;
std::function<std::string()> coreStatusOverride;
std::function<void()> refreshStartHook;

struct LastFailure {
  std::string text;
  clock::Monotonic at{};
  bool set = false;
};

std::mutex trafficMu;
// Guarded by trafficMu: the traffic cache.
TrafficCounters trafficCounters;
// Empty until a refresh has finished since the start or the last reset, which lets the next
// GetTraffic refresh without waiting for the interval.
std::optional<clock::Monotonic> trafficLastRefresh;
// Set by the first answer that could be parsed and cleared only by a reset. Later failures leave
// it and the last good counters in place.
bool trafficReady = false;
bool trafficInFlight = false;
// Raised by each new refresh and by each reset, so a refresh may store its result only while its
// own number is still the current one.
uint64_t trafficGeneration = 0;
std::shared_ptr<std::stop_source> trafficCancel;
LastFailure trafficLastFailure;

// One refresh task and whether it has finished (set as its last step).
struct RefreshTask {
  // Destroying a jthread joins it, and the refresh function takes no stop token from it. Removing
  // a task that is still running would therefore block until its request ends.
  std::jthread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

// Taken without trafficMu held.
std::mutex refreshTaskMu;
// Guarded by refreshTaskMu: the refresh tasks not yet joined. A task that a
// reset left behind may still be ending its request when the next one starts;
// it is joined only once it has finished, so no caller ever waits for it.
std::vector<RefreshTask> refreshTasks;

// Held for the whole lookup.
std::mutex directIPMu;
// Guarded by directIPMu: the direct-address cache.
std::string directIPValue;
std::optional<clock::Monotonic> directIPAt;

// Never held across the network.
std::mutex proxyIPMu;
// Guarded by proxyIPMu: the proxy-address cache.
std::string proxyIPValue;
std::optional<clock::Monotonic> proxyIPAt;
bool proxyIPInFlight = false;
uint64_t proxyIPGeneration = 0;

// At most one refresh uses the metrics client, but keep the rule plain.
std::mutex metricsSessionMu;
// Guarded by metricsSessionMu: one process-wide client for the metrics endpoint.
http::Session& metricsSession() {
  // Callers keep the mutex for the whole Fetch, not just for getting the reference. A refresh
  // started after a reset can therefore wait here until the cancelled one has returned.
  static http::Session session(
      http::Session::Options{.maxIdleConnections = 2, .idleTimeout = std::chrono::seconds(30)});
  return session;
}

// The caller holds trafficMu. The time is renewed on each failure, logged or not, so the pause
// runs from the last occurrence of the same text; a different text is logged at once.
void logTrafficFailureLocked(const std::string& text, clock::Monotonic now) {
  const bool repeat = trafficLastFailure.set && trafficLastFailure.text == text &&
                      now - trafficLastFailure.at < kFailureLogPause;
  if (!repeat) log::Printf("xray traffic statistics query failed: {}", text);
  trafficLastFailure = LastFailure{text, now, true};
}

void refreshTraffic(std::shared_ptr<std::stop_source> cancel, uint64_t generation) {
  std::function<void()> startHook;
  {
    std::lock_guard lock(addressMu);
    // Copied out and called without the lock, so a hook may block or use the setters without
    // holding up readers of the addresses.
    startHook = refreshStartHook;
  }
  if (startHook) startHook();
  // Taken before the session lock, so time spent waiting for an earlier request counts towards the
  // limit in the check below.
  const clock::Monotonic started = clock::Now();
  http::Request request;
  request.url = metricsURL();
  request.timeout = kRefreshLimit;
  request.maxBody = kMetricsBodyCap;
  // Lets resetTrafficCache cut the request short through the shared stop source.
  request.stop = cancel->get_token();
  Result<http::Response> response = [&] {
    std::lock_guard sessionLock(metricsSessionMu);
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
    std::lock_guard lock(trafficMu);
    // For example, a refresh starts as generation 1, a reset makes it 2 and the next refresh takes
    // 3. The late answer of 1 then changes nothing, not even the in-flight flag, which by now
    // belongs to refresh 3.
    if (generation == trafficGeneration) {
      trafficInFlight = false;
      trafficCancel.reset();
      const clock::Monotonic now = clock::Now();
      trafficLastRefresh = now;
      if (failure) {
        logTrafficFailureLocked(*failure, now);
      } else if (body.size() <= 1) {
        // A body of at most one byte cannot hold the expected object, so it gets a clearer message
        // than a parse error.
        logTrafficFailureLocked("empty response", now);
      } else if (auto counters = detail::parseMetricsJSON(body); !counters) {
        logTrafficFailureLocked(counters.error().message(), now);
      } else {
        trafficCounters = *counters;
        trafficReady = true;
        // Forgetting the failure after a success means that the same text is logged again at once
        // if the trouble returns.
        trafficLastFailure = LastFailure{};
      }
    }
  }
  cancel->request_stop();
}

std::string coreStatus() {
  std::function<std::string()> status;
  {
    std::lock_guard lock(addressMu);
    // Copied under the lock and called outside it, so an override may itself use functions that
    // take addressMu.
    status = coreStatusOverride;
  }
  return status ? status() : CoreStatus();
}

// What the stopped primary instance must not leave behind: its counters, and on
// a whole stop its exit address (a server switch forgets that one itself).
void forgetStoppedInstance(StopKind kind) {
  if (kind == StopKind::kStop) resetExternalIPCache();
  detail::resetTrafficCache();
}

// Hands forgetStoppedInstance to the supervisor, once, on the first use of the
// caches: nothing cached before that can be stale.
void registerStopHook() {
  static std::once_flag once;
  // The supervisor keeps each hook it is given, so registering on every call would repeat the
  // reset more often with each use.
  std::call_once(once, [] { AddStopHook(forgetStoppedInstance); });
}

}  // namespace

std::string exitIPURL() {
  std::lock_guard lock(addressMu);
  return exitIPOverride.empty() ? kExitIPURL : exitIPOverride;
}
std::string connectivityURL(int which) {
  std::lock_guard lock(addressMu);
  // Any value other than 0 selects the second address, so the index cannot leave the two-element
  // arrays.
  const int i = which == 0 ? 0 : 1;
  return connectivityOverride[i].empty() ? kConnectivityURLs[i] : connectivityOverride[i];
}
std::string metricsURL() {
  std::lock_guard lock(addressMu);
  if (!metricsOverride.empty()) return metricsOverride;
  return fmt::format("http://127.0.0.1:{}/debug/vars", config::kPrimaryMetricsPort);
}
int primarySocksPort() {
  std::lock_guard lock(addressMu);
  return socksPortOverride == 0 ? config::kPrimarySocksPort : socksPortOverride;
}
std::string localSocksProxy(int port) {
  // With socks5h the proxy resolves the host name, so the name lookup takes the same way as the
  // request instead of using local DNS.
  return fmt::format("socks5h://127.0.0.1:{}", port);
}
void SetExitIPURLForTest(std::string url) {
  std::lock_guard lock(addressMu);
  exitIPOverride = std::move(url);
}
void SetConnectivityURLsForTest(std::string first, std::string second) {
  std::lock_guard lock(addressMu);
  connectivityOverride[0] = std::move(first);
  connectivityOverride[1] = std::move(second);
}
void SetMetricsURLForTest(std::string url) {
  std::lock_guard lock(addressMu);
  metricsOverride = std::move(url);
}
void SetPrimarySocksPortForTest(int port) {
  std::lock_guard lock(addressMu);
  socksPortOverride = port;
}
void SetCoreStatusForTest(std::function<std::string()> status) {
  std::lock_guard lock(addressMu);
  coreStatusOverride = std::move(status);
}
void SetRefreshStartHookForTest(std::function<void()> hook) {
  std::lock_guard lock(addressMu);
  refreshStartHook = std::move(hook);
}
void WaitTrafficIdleForTest() {
  // The lock stays held while the threads are joined. refreshTraffic does not take this mutex, so
  // the join cannot wait for itself, but a GetTraffic call that wants to start a refresh waits
  // here.
  std::lock_guard taskLock(refreshTaskMu);
  refreshTasks.clear();  // joins each
}
void ResetDirectIPForTest() {
  std::lock_guard lock(directIPMu);
  directIPValue.clear();
  directIPAt.reset();
}

// A missing outbound section is an error, but a missing or non-integer counter inside it counts as
// 0. With only a proxy entry of uplink 5 and downlink 7, the result is 5, 7, 0, 0.
Result<TrafficCounters> detail::parseMetricsJSON(std::string_view bytes) {
  json::Value tree;
  if (auto decoded = json::Decode(bytes, tree); !decoded) {
    return Fail("invalid metrics JSON", decoded.error());
  }
  // The order matters: each check makes sure that the lookup after it works on an existing object.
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
  // The values are assigned by position, so this order must match the order of the fields in
  // TrafficCounters.
  return TrafficCounters{counter("proxy", "uplink"), counter("proxy", "downlink"),
                         counter("direct", "uplink"), counter("direct", "downlink")};
}

// Returns what was cached before the call and does not wait for the network. The first call after
// a reset gives zeros and starts a refresh; a call made after that has finished gives its numbers.
// While the core is not active the answer is zeros and nothing is requested.
TrafficCounters GetTraffic() {
  registerStopHook();
  if (coreStatus() != "active") return {};
  TrafficCounters counters;
  std::shared_ptr<std::stop_source> cancel;
  uint64_t generation = 0;
  {
    std::lock_guard lock(trafficMu);
    counters = trafficCounters;
    if (!trafficInFlight &&
        (!trafficLastRefresh || clock::Now() - *trafficLastRefresh >= kRefreshInterval)) {
      // Claimed under the same lock as the check, so of several simultaneous callers only one
      // starts a refresh.
      trafficInFlight = true;
      generation = ++trafficGeneration;
      cancel = std::make_shared<std::stop_source>();
      trafficCancel = cancel;
    }
  }
  if (cancel) {
    // Shared between the task list and the thread, so the flag stays valid when the vector moves
    // its elements.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard taskLock(refreshTaskMu);
    // Finished tasks are joined (at once, they have ended); running ones stay.
    std::erase_if(refreshTasks, [](const RefreshTask& task) { return task.done->load(); });
    refreshTasks.push_back(RefreshTask{std::jthread([cancel, generation, done] {
                                         // An exception that leaves a thread function ends the
                                         // whole program, so it is caught and logged here.
                                         try {
                                           refreshTraffic(cancel, generation);
                                         } catch (const std::exception& e) {
                                           log::Printf("xray traffic refresh: {}", e.what());
                                         } catch (...) {
                                           log::Line("xray traffic refresh: unknown failure");
                                         }
                                         done->store(true);
                                       }),
                                       done});
  }
  return counters;
}

// Tells real counters of zero from a cache that has not been filled yet.
bool TrafficReady() {
  std::lock_guard lock(trafficMu);
  return trafficReady;
}

void detail::resetTrafficCache() {
  std::shared_ptr<std::stop_source> cancel;
  {
    std::lock_guard lock(trafficMu);
    ++trafficGeneration;
    // Taken out under the lock but triggered only after it is released, because request_stop runs
    // registered callbacks in the calling thread.
    cancel = std::exchange(trafficCancel, nullptr);
    trafficCounters = {};
    trafficLastRefresh.reset();
    trafficReady = false;
    // Cleared although the cancelled thread may still be running, so the next GetTraffic can start
    // a refresh for the new instance at once.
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

// Each kind of failure gives an empty string: no response, a status other than 200, or a body that
// is not an address. Callers therefore cannot tell them apart.
std::string detail::fetchIP(http::Session& session, const std::string& proxy,
                            clock::Duration connectTimeout, clock::Duration timeout) {
  http::Request request;
  request.url = exitIPURL();
  request.proxy = proxy;
  request.connectTimeout = connectTimeout;
  request.timeout = timeout;
  request.maxBody = kIPBodyCap;
  auto response = session.Fetch(request);
  if (!response || response->status != 200) return {};
  // A view into the response, valid only while that object lives; trimming moves the end of the
  // view and copies nothing.
  std::string_view body = response->body;
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r' || body.back() == ' ' ||
                           body.back() == '\t')) {
    body.remove_suffix(1);
  }
  return canonicalIP(body).value_or("");
}

std::string DirectIP() {
  // Callers that arrive during a lookup wait for it, up to its 6 s limit, and then share the
  // address it found. An empty result is not reused, so after a failure the next caller tries
  // again.
  std::lock_guard lock(directIPMu);
  if (!directIPValue.empty() && directIPAt && clock::Now() - *directIPAt < kDirectIPAge) {
    return directIPValue;
  }
  http::Session session(http::Session::Options{.maxIdleConnections = 1});
  directIPValue = detail::fetchIP(session, "", {}, kDirectLookupLimit);
  directIPAt = clock::Now();
  return directIPValue;
}

std::string ProxyIP() {
  registerStopHook();
  uint64_t generation = 0;
  {
    std::lock_guard lock(proxyIPMu);
    if (proxyIPAt) {
      const auto age = clock::Now() - *proxyIPAt;
      if (age < (proxyIPValue.empty() ? clock::Duration(kProxyIPEmptyAge)
                                      : clock::Duration(kProxyIPAge))) {
        return proxyIPValue;
      }
    }
    // Another caller is already asking, so this one gets the old value, possibly empty, instead of
    // waiting for the network.
    if (proxyIPInFlight) return proxyIPValue;
    proxyIPInFlight = true;
    // Only remembered here, not raised as for the traffic refresh: the in-flight flag already
    // keeps a second lookup out until a reset clears it.
    generation = proxyIPGeneration;
  }
  std::string found;
  {
    http::Session session(http::Session::Options{.maxIdleConnections = 1});
    found = detail::fetchIP(session, localSocksProxy(primarySocksPort()), kProxyConnectLimit,
                            kProxyLookupLimit);
    session.CloseIdleConnections();
  }
  std::lock_guard lock(proxyIPMu);
  // After a reset the in-flight flag may already belong to a newer lookup, so this path leaves it
  // alone and drops the address found through the old instance.
  if (generation != proxyIPGeneration) return {};
  // A failed lookup replaces the earlier address with an empty one, and the time set next starts
  // its short 5 s life.
  proxyIPValue = found;
  proxyIPAt = clock::Now();
  proxyIPInFlight = false;
  return found;
}

void resetExternalIPCache() {
  std::lock_guard lock(proxyIPMu);
  ++proxyIPGeneration;
  proxyIPInFlight = false;
  proxyIPValue.clear();
  proxyIPAt.reset();
}

// Returns the best of three tries in milliseconds, or -1 when none succeeded. The tries share one
// session, so later ones can reuse the open connection and skip its set-up: 180, 60 and 70 give
// 60. With every try running into its limit the call takes about 24 s.
int64_t ProxyPingMS() {
  http::Session session(http::Session::Options{.maxIdleConnections = 1});
  int64_t best = -1;
  for (int i = 0; i < 3; ++i) {
    http::Request request;
    request.url = connectivityURL(0);
    request.proxy = localSocksProxy(primarySocksPort());
    request.connectTimeout = kProxyConnectLimit;
    request.timeout = kProxyLookupLimit;
    request.maxBody = 1024;
    const clock::Monotonic started = clock::Now();
    auto response = session.Fetch(request);
    // Only a 204 counts, so a quick page from something in between, such as a login portal, is not
    // taken for a working connection.
    if (!response || response->status != 204) continue;
    const int64_t ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock::Now() - started).count();
    if (best < 0 || ms < best) best = ms;
  }
  return best;
}

}  // namespace velmora::xray
