#include "monitor/failover.h"

#include <algorithm>
#include <exception>
#include <set>
#include <utility>

#include "common/clock.h"
#include "common/log.h"
#include "config/active.h"
#include "config/server.h"
#include "monitor/outside.h"
#include "monitor/state.h"

namespace velmora::monitor {

namespace {

// The pool as a run uses it: positions valid for a list of `count` profiles,
// each once, at most 12.
std::vector<int> usablePool(size_t count) {
  return config::NormalizeSwitchPool(config::GetSwitchPool(), static_cast<int>(count));
}

// The position of the profile with `stableID` in `servers`, -1 when it is gone.
int positionOf(const std::vector<config::Server>& servers, const std::string& stableID) {
  for (size_t i = 0; i < servers.size(); ++i) {
    if (config::ServerStableID(servers[i]) == stableID) return static_cast<int>(i);
  }
  return -1;
}

// The live candidates, probed in order until `wanted` answer. Each is looked
// up by its ID right before its probe, so a list changed meanwhile never gets
// another profile probed in its place.
std::vector<failoverCandidate> probeCandidates(const std::vector<std::string>& ids, int wanted,
                                               std::stop_token stop) {
  std::vector<failoverCandidate> live;
  for (const std::string& id : ids) {
    if (stop.stop_requested()) break;
    const int index = positionOf(config::GetServers(), id);
    if (index < 0) continue;
    auto probe = outside()->probeServerLive(index);
    if (!probe || !probe->ok || probe->rtt_ms < 0) continue;
    live.push_back(failoverCandidate{index, probe->rtt_ms, id});
    if (static_cast<int>(live.size()) >= wanted) break;
  }
  return live;
}

// Whether the failover settings and pool saved now still allow a switch to
// the profile at `position` of a list of `count`.
bool stillWanted(int position, size_t count) {
  if (!config::GetFailover().enabled) return false;
  const std::vector<int> pool = usablePool(count);
  return std::find(pool.begin(), pool.end(), position) != pool.end();
}

// The switch to `candidate` inside the network-change runner: the core must
// still run, and the profile is found by its ID under the same hold of the
// mutex as the switch. The settings and the pool are checked again there too,
// since the page may have turned failover off, or taken the candidate out of
// the pool, while the switch waited for the mutex; `cancelled` is then set.
// Sets `name` to the profile's name when it was found.
Status switchToCandidate(const failoverCandidate& candidate, std::string& name, bool& cancelled) {
  Status result = Fail(std::string(kConnectionOff));
  runNetworkChange([&] {
    if (outside()->coreStatus() != "active") return;
    const std::vector<config::Server> servers = config::GetServers();
    const int index = positionOf(servers, candidate.StableID);
    if (index < 0) {
      result = Fail(std::string(kCandidateGone));
      return;
    }
    if (!stillWanted(index, servers.size())) {
      cancelled = true;
      result = Fail(std::string(kFailoverSettingsChanged));
      return;
    }
    name = servers[static_cast<size_t>(index)].name;
    result = switchServer(index);
  });
  return result;
}

// The steps of one run; true when it switched servers.
bool failoverSteps(const config::FailoverSettings& settings, std::stop_token stop) {
  const std::vector<config::Server> servers = config::GetServers();
  const int active = config::GetActiveIndex();
  const std::vector<int> pool = usablePool(servers.size());
  if (pool.size() < 2 || active < 0 || active >= static_cast<int>(servers.size())) {
    setEvent(std::string(kFailoverNoPool));
    return false;
  }

  std::map<int, int64_t> cached;
  for (int index : pool) {
    if (index == active) continue;
    xray::ProbeResult result;
    if (outside()->cachedProbe(servers[static_cast<size_t>(index)], result) && result.ok &&
        result.rtt_ms >= 0) {
      cached[index] = result.rtt_ms;
    }
  }
  const std::vector<int> order = orderFailoverCandidates(pool, active, cached);
  if (order.empty()) {
    setEvent(std::string(kFailoverNoReserve));
    return false;
  }
  std::vector<std::string> ids;
  for (int index : order) ids.push_back(config::ServerStableID(servers[static_cast<size_t>(index)]));

  setEvent(std::string(kFailoverProbing));
  std::vector<failoverCandidate> live = probeCandidates(ids, settings.probe_candidates, stop);
  if (stop.stop_requested()) return false;
  if (live.empty()) {
    setEvent(std::string(kFailoverNoneLive));
    return false;
  }
  std::stable_sort(live.begin(), live.end(),
                   [](const failoverCandidate& a, const failoverCandidate& b) {
                     return a.RTTMS < b.RTTMS;
                   });

  if (bypassAlive()) {
    updateMonitorState([](MonitorState& s) { s.bypass_fails = 0; });
    setEvent(std::string(kFailoverRecovered));
    return false;
  }

  const std::string activeName = servers[static_cast<size_t>(active)].name;
  for (const failoverCandidate& candidate : live) {
    if (stop.stop_requested()) return false;
    // The page may have changed the settings or the pool since the run began.
    const std::vector<config::Server> current = config::GetServers();
    const int position = positionOf(current, candidate.StableID);
    if (position < 0 || !stillWanted(position, current.size())) {
      setEvent(std::string(kFailoverSettingsChanged));
      return false;
    }

    std::string name;
    bool cancelled = false;
    if (!switchToCandidate(candidate, name, cancelled)) {
      if (!cancelled) continue;  // the next one may work
      setEvent(std::string(kFailoverSettingsChanged));
      return false;
    }
    const int64_t at = clock::UnixNow();
    updateMonitorState([&](MonitorState& s) {
      s.bypass_fails = 0;
      s.last_failover_at = at;
      s.last_failover_from = activeName;
      s.last_failover_to = name;
    });
    setEvent(std::string(kFailoverSwitchedPrefix) + name + " · " +
             std::to_string(candidate.RTTMS) + " мс");
    return true;
  }
  setEvent(std::string(kFailoverAllFailed));
  return false;
}

}  // namespace

bool beginFailover(const config::FailoverSettings&) {
  const int64_t now = clock::UnixNow();
  bool started = false;
  updateMonitorState([&](MonitorState& s) {
    if (s.failover_running || now < s.failover_cooldown_until) return;
    s.failover_running = true;
    started = true;
  });
  return started;
}

void runFailover(const config::FailoverSettings& settings, std::stop_token stop) {
  bool switched = false;
  try {
    switched = failoverSteps(settings, stop);
  } catch (const std::exception& e) {
    log::Printf("failover run failed: {}", e.what());
  } catch (...) {
    log::Line("failover run failed: unknown exception");
  }
  finishFailover(switched, settings);
}

void finishFailover(bool switched, const config::FailoverSettings& settings) {
  const int64_t until =
      clock::UnixNow() + (switched ? settings.cooldown_seconds : kFailoverIdleCooldownSeconds);
  updateMonitorState([&](MonitorState& s) {
    s.failover_running = false;
    s.failover_cooldown_until = until;
  });
}

std::vector<int> orderFailoverCandidates(const std::vector<int>& pool, int activeIndex,
                                         const std::map<int, int64_t>& cachedLatency) {
  std::vector<int> order;
  std::set<int> taken;
  for (int index : pool) {
    if (index == activeIndex || !taken.insert(index).second) continue;
    order.push_back(index);
  }
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    const auto la = cachedLatency.find(a);
    const auto lb = cachedLatency.find(b);
    if (la == cachedLatency.end()) return false;  // unmeasured never goes first
    if (lb == cachedLatency.end()) return true;
    return la->second < lb->second;
  });
  return order;
}

}  // namespace velmora::monitor
