#include "api/connection_endpoints.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "api/exit_ip.h"
#include "api/helpers.h"
#include "api/keep_corp.h"
#include "common/text.h"
#include "config/active.h"
#include "config/app_settings.h"
#include "config/corp.h"
#include "config/failover.h"
#include "config/ports.h"
#include "config/server.h"
#include "config/store.h"
#include "gateway/forwarder.h"
#include "proxy/quic_block.h"
#include "proxy/system_proxy.h"
#include "session/network_change.h"
#include "session/share_runtime.h"
#include "xray/probe.h"
#include "xray/supervisor.h"

namespace velmora::api {

namespace {

// The user's texts of this group.
constexpr std::string_view kSwitchOnFailed = "не удалось включить подключение: ";
constexpr std::string_view kShareNotRestored =
    "подключение включено, но раздача пока не восстановилась: ";
constexpr std::string_view kTunCleanupUnconfirmed =
    "подключение остановлено, но Windows не подтвердила очистку TUN: ";
constexpr std::string_view kListAlreadyEmpty = "список серверов уже пуст";
constexpr std::string_view kNoExistingSelected = "не выбраны существующие серверы";
constexpr std::string_view kListUnreadable = "не удалось прочитать список серверов: ";
constexpr std::string_view kListNotSaved = "не удалось сохранить список серверов: ";
constexpr std::string_view kActiveNotSaved = "не удалось сохранить активный сервер: ";
constexpr std::string_view kPoolNotSaved = "не удалось обновить пул серверов: ";
constexpr std::string_view kServersRemovedShareNotSaved =
    "серверы удалены и подключение остановлено, но не удалось сохранить состояние общего "
    "доступа: ";
constexpr std::string_view kDeleteSwitchFailed =
    "серверы не удалены: не удалось переключить активное подключение: ";

// How long after a switch-on the live probe of the server starts.
constexpr clock::Duration kProbeDelay = std::chrono::milliseconds(750);
// The most TCP pings of /api/ping_all that run at once.
constexpr size_t kPingWorkers = 8;

// The system proxy address: the primary instance's HTTP inbound.
std::string systemProxyAddress() {
  return "127.0.0.1:" + std::to_string(config::kPrimaryHTTPPort);
}

using PingFunc = std::function<int64_t(std::string_view, int)>;
// Guards `testPing`; a leaf lock held only to copy it.
std::mutex pingMu;
PingFunc testPing;

PingFunc pinger() {
  std::lock_guard lock(pingMu);
  if (testPing) return testPing;
  return [](std::string_view address, int port) { return xray::TCPPing(address, port); };
}

// The reply keys every answer of /api/toggle carries.
json::Value toggleReply(bool ok) {
  return json::Value{{"ok", ok}, {"service", xray::CoreStatus()}};
}

void withSysProxy(json::Value& reply) {
  reply["sys_proxy"] = proxy::Get().enabled;
}

// "a; b", or whichever of the two is not empty.
std::string joinWarnings(std::string a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + "; " + b;
}

void toggleOnLocked(Reply& reply) {
  const size_t count = config::ServersView()->size();
  int index = config::GetActiveIndex();
  if (index < 0 || static_cast<size_t>(index) >= count) index = 0;
  if (count == 0) {
    json::Value out = toggleReply(false);
    out["msg"] = std::string(kNoActiveServer);
    writeJSON(reply, 200, out);
    return;
  }
  if (auto switched = applyServerKeepingCorpLocked(index); !switched) {
    json::Value out = toggleReply(false);
    withSysProxy(out);
    out["msg"] = std::string(kSwitchOnFailed) + switched.error().message();
    writeJSON(reply, 200, out);
    return;
  }
  (void)proxy::Set(true, systemProxyAddress());
  StartQUICBlock();
  std::string warning;
  if (auto shared = startRequestedShareLocked(); !shared) {
    warning = std::string(kShareNotRestored) + shared.error().message();
  }
  // QUIC that stays open for this server is said, not kept quiet.
  warning = joinWarnings(std::move(warning), proxy::QUICBlockWarning());
  ForceIPRefresh();
  startSwitchTask([index](std::stop_token stop) {
    if (!clock::SleepFor(kProbeDelay, stop)) return;
    // Only the probe caches take the result.
    (void)xray::ProbeServerLive(index);
  });
  json::Value out = toggleReply(true);
  withSysProxy(out);
  if (!warning.empty()) out["warning"] = warning;
  writeJSON(reply, 200, out);
}

void toggleOffLocked(Reply& reply) {
  const config::Corp settings = config::GetCorp();
  const bool corpWasConnected = corpVPNConnected(settings);
  session::setShareRuntimeError("");
  gateway::Disable();
  (void)proxy::Set(false, systemProxyAddress());
  (void)proxy::UnblockQUIC();
  std::string warning;
  if (auto stopped = xray::Stop(); !stopped) {
    warning = std::string(kTunCleanupUnconfirmed) + stopped.error().message();
  }
  warning = joinWarnings(std::move(warning), restoreCorpAfterCoreChange(corpWasConnected, settings));
  json::Value out = toggleReply(true);
  withSysProxy(out);
  if (!warning.empty()) out["warning"] = warning;
  writeJSON(reply, 200, out);
}

void handleToggle(const Request& request, Reply& reply) {
  if (toBool(readBody(request), "on", true)) {
    session::RunNetworkChange([&] { toggleOnLocked(reply); });
    return;
  }
  // A pending connection or sharing autostart of the start-up is abandoned
  // first, so that it does not switch on again behind the user's back.
  session::cancelPendingNetworkAutostart();
  session::RunNetworkChange([&] { toggleOffLocked(reply); });
}

void handleUse(const Request& request, Reply& reply) {
  const int index = toInt(readBody(request), "index", -1);
  Status switched = Ok();
  // The system proxy is set inside the mutex: set after it, a switch-off or
  // the exit clean-up in between would be undone, pointing the proxy at a
  // stopped core.
  if (Status ran = session::RunNetworkChangeUnlessStopped([&] {
        switched = applyServerKeepingCorpLocked(index);
        if (switched) (void)proxy::Set(true, systemProxyAddress());
      });
      !ran) {
    switched = std::move(ran);
  }
  if (!switched) {
    writeJSON(reply, 200, json::Value{{"ok", false}, {"msg", switched.error().message()}});
    return;
  }
  ForceIPRefresh();
  writeJSON(reply, 200, json::Value{{"ok", true}});
}

void failReply(Reply& reply, std::string msg) {
  writeJSON(reply, 200, json::Value{{"ok", false}, {"msg", std::move(msg)}});
}

// The requested indexes: each element of `indexes`, or `index` when
// `indexes` is not a list, in range of `count`, each once, in request order.
std::vector<int> requestedIndexes(const Body& body, size_t count) {
  std::vector<json::Value> values;
  if (const json::Value& list = field(body, "indexes"); list.is_array()) {
    values.assign(list.begin(), list.end());
  } else if (body.contains("index")) {
    values.push_back(field(body, "index"));
  }
  std::vector<int> out;
  for (const json::Value& value : values) {
    const int index = toInt(value, -1);
    if (index < 0 || static_cast<size_t>(index) >= count) continue;
    if (std::find(out.begin(), out.end(), index) == out.end()) out.push_back(index);
  }
  return out;
}

// The three files a deletion changes, as they were; written back in this
// order, since the pool maps its indexes through the profile list on disk.
// When the list cannot be written back, the deletion's list stays, and the
// active index is its own (`keptActive`): an index into the old list could
// name no profile of the shorter one.
struct deleteRollback {
  std::vector<config::Server> servers;
  int active = -1;
  std::vector<int> pool;
  int keptActive = -1;

  void restore() const {
    if (!config::SaveServers(servers)) {
      (void)config::SetActiveIndex(keptActive);
      return;
    }
    (void)config::SetActiveIndex(active);
    (void)config::SaveSwitchPool(pool);
  }
};

void deleteLocked(const Body& body, Reply& reply) {
  // The whole read-modify-write of the list, its active index and its pool.
  auto listLock = config::LockServerList();
  auto loaded = config::LoadServers();
  if (!loaded) {
    failReply(reply, std::string(kListUnreadable) + loaded.error().message());
    return;
  }
  const std::vector<config::Server>& servers = *loaded;
  if (servers.empty()) {
    failReply(reply, std::string(kListAlreadyEmpty));
    return;
  }
  const std::vector<int> removed = requestedIndexes(body, servers.size());
  if (removed.empty()) {
    failReply(reply, std::string(kNoExistingSelected));
    return;
  }
  const int oldActive = config::GetActiveIndex();
  const std::vector<int> oldPool = config::GetSwitchPool();
  const bool coreActive = xray::CoreStatus() == "active";

  const std::unordered_set<int> gone(removed.begin(), removed.end());
  std::vector<config::Server> remaining;
  std::vector<int> renumbered(servers.size(), -1);  // old index -> new, -1 when removed
  for (size_t i = 0; i < servers.size(); ++i) {
    if (gone.contains(static_cast<int>(i))) continue;
    renumbered[i] = static_cast<int>(remaining.size());
    remaining.push_back(servers[i]);
  }
  const bool activeInList = oldActive >= 0 && static_cast<size_t>(oldActive) < servers.size();
  const bool activeRemoved = activeInList && gone.contains(oldActive);
  int newActive = -1;
  if (!remaining.empty()) {
    if (activeInList && !activeRemoved) {
      newActive = renumbered[static_cast<size_t>(oldActive)];
    } else {
      // The profile that moved into the active one's place, or the last one.
      newActive = std::clamp(oldActive, 0, static_cast<int>(remaining.size()) - 1);
    }
  }
  std::vector<int> newPool;
  for (int entry : oldPool) {
    if (entry < 0 || static_cast<size_t>(entry) >= servers.size()) continue;
    const int moved = renumbered[static_cast<size_t>(entry)];
    if (moved < 0 || std::find(newPool.begin(), newPool.end(), moved) != newPool.end()) continue;
    newPool.push_back(moved);
  }

  const deleteRollback rollback{servers, oldActive, oldPool, newActive};
  if (auto saved = config::SaveServers(remaining); !saved) {
    failReply(reply, std::string(kListNotSaved) + saved.error().message());
    return;
  }
  if (auto saved = config::SetActiveIndex(newActive); !saved) {
    rollback.restore();
    failReply(reply, std::string(kActiveNotSaved) + saved.error().message());
    return;
  }
  if (auto saved = config::SaveSwitchPool(newPool); !saved) {
    rollback.restore();
    failReply(reply, std::string(kPoolNotSaved) + saved.error().message());
    return;
  }

  if (activeRemoved && coreActive) {
    if (remaining.empty()) {
      gateway::Disable();
      (void)xray::Stop();
      (void)proxy::Set(false, systemProxyAddress());
      (void)proxy::UnblockQUIC();
      if (auto saved = config::UpdateAppSettings(
              [](config::AppSettings& settings) { settings.share_mode = false; });
          !saved) {
        failReply(reply, std::string(kServersRemovedShareNotSaved) + saved.error().message());
        return;
      }
    } else if (auto switched = applyServerKeepingCorpLocked(newActive); !switched) {
      rollback.restore();
      (void)applyServerKeepingCorpLocked(oldActive);
      failReply(reply, std::string(kDeleteSwitchFailed) + switched.error().message());
      return;
    }
  }
  listLock.unlock();
  ForceIPRefresh();
  writeJSON(reply, 200,
            json::Value{{"ok", true},
                        {"removed", removed.size()},
                        {"active", newActive},
                        {"remaining", remaining.size()}});
}

void handleDelete(const Request& request, Reply& reply) {
  const Body body = readBody(request);
  // Checked before the mutex is taken, so that a request that removes nothing
  // waits for no network change; checked again under the locks.
  const size_t count = config::ServersView()->size();
  if (count == 0) {
    failReply(reply, std::string(kListAlreadyEmpty));
    return;
  }
  if (requestedIndexes(body, count).empty()) {
    failReply(reply, std::string(kNoExistingSelected));
    return;
  }
  session::RunNetworkChange([&] { deleteLocked(body, reply); });
}

void handleSysProxy(const Request& request, Reply& reply) {
  const bool on = toBool(readBody(request), "on", true);
  // Inside the mutex, so that the exit clean-up, which turns the proxy off,
  // cannot be overtaken by a switch-on that nothing would undo.
  if (Status ran = session::RunNetworkChangeUnlessStopped(
          [&] { (void)proxy::Set(on, systemProxyAddress()); });
      !ran) {
    failReply(reply, ran.error().message());
    return;
  }
  writeJSON(reply, 200, json::Value{{"ok", true}, {"sys_proxy", proxy::Get().enabled}});
}

void handlePing(const Request& request, Reply& reply) {
  const int index = toInt(readBody(request), "index", -1);
  const auto servers = config::ServersView();
  int64_t ms = -1;
  if (index >= 0 && static_cast<size_t>(index) < servers->size()) {
    const config::Server& profile = (*servers)[static_cast<size_t>(index)];
    ms = pinger()(profile.address, profile.port);
  }
  writeJSON(reply, 200, json::Value{{"ms", ms}});
}

// One distinct server endpoint and every profile that uses it.
struct pingJob {
  std::string address;  // as the first profile stores it
  int port = 0;
  std::vector<int> indexes;
};

std::vector<pingJob> pingJobs(const std::vector<config::Server>& servers) {
  std::vector<pingJob> jobs;
  std::unordered_map<std::string, size_t> byEndpoint;
  byEndpoint.reserve(servers.size());
  for (size_t i = 0; i < servers.size(); ++i) {
    const config::Server& profile = servers[i];
    std::string key =
        text::ToLower(text::TrimSpace(profile.address)) + ":" + std::to_string(profile.port);
    auto [at, added] = byEndpoint.try_emplace(std::move(key), jobs.size());
    if (added) jobs.push_back(pingJob{profile.address, profile.port, {}});
    jobs[at->second].indexes.push_back(static_cast<int>(i));
  }
  return jobs;
}

void handlePingAll(const Request&, Reply& reply) {
  const std::vector<pingJob> jobs = pingJobs(*config::ServersView());
  // One slot per job, written by the worker that pings it.
  std::vector<int64_t> results(jobs.size(), -1);
  std::atomic<size_t> next{0};
  const PingFunc ping = pinger();
  {
    std::vector<std::jthread> workers;
    const size_t count = std::min(jobs.size(), kPingWorkers);
    workers.reserve(count);
    for (size_t w = 0; w < count; ++w) {
      workers.emplace_back([&] {
        for (size_t j; (j = next.fetch_add(1)) < jobs.size();) {
          results[j] = ping(jobs[j].address, jobs[j].port);
        }
      });
    }
  }  // every worker has ended here
  json::Value byIndex = json::Value::object();
  for (size_t j = 0; j < jobs.size(); ++j) {
    if (results[j] < 0) continue;
    for (int index : jobs[j].indexes) byIndex[std::to_string(index)] = results[j];
  }
  writeJSON(reply, 200, json::Value{{"results", std::move(byIndex)}, {"entries_checked", jobs.size()}});
}

}  // namespace

void StartQUICBlock() {
  // Wanted before the task starts, so that a switch-off after this (which
  // clears it) always wins over the task.
  proxy::SetQUICBlockWanted(true);
  startQUICBlockTask();
}

void AddConnectionRoutes(RouteTable& table) {
  AddRoute(table, "/api/toggle", handleToggle);
  AddRoute(table, "/api/use", handleUse);
  AddRoute(table, "/api/delete", handleDelete);
  AddRoute(table, "/api/sys_proxy", handleSysProxy);
  AddRoute(table, "/api/ping", handlePing);
  AddRoute(table, "/api/ping_all", handlePingAll);
}

namespace detail {

void SetTCPPingForTest(std::function<int64_t(std::string_view address, int port)> ping) {
  std::lock_guard lock(pingMu);
  testPing = std::move(ping);
}

}  // namespace detail

}  // namespace velmora::api
