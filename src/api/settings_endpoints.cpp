#include "api/settings_endpoints.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/helpers.h"
#include "api/keep_corp.h"
#include "config/app_settings.h"
#include "config/failover.h"
#include "config/monitor_settings.h"
#include "config/server.h"
#include "config/store.h"
#include "monitor/state.h"
#include "session/network_change.h"
#include "session/share_runtime.h"
#include "winutil/autostart.h"
#include "xray/supervisor.h"

namespace velmora::api {

namespace {

// Texts shown to the user.
constexpr std::string_view kMonitorSaveFailed = "не удалось сохранить мониторинг: ";
constexpr std::string_view kOnboardingSaveFailed = "не удалось сохранить состояние: ";
constexpr std::string_view kPoolTooSmall = "выберите минимум два сервера для резервного пула";
constexpr std::string_view kFailoverSaveFailed = "не удалось сохранить настройки failover: ";
constexpr std::string_view kFailoverPoolSaveFailed = "не удалось сохранить резервный пул: ";
constexpr std::string_view kPoolSaveFailed = "не удалось сохранить пул: ";
constexpr std::string_view kSettingsSaveFailed = "не удалось сохранить настройки автозапуска: ";
constexpr std::string_view kAutostartUpdateFailed = "не удалось обновить автозапуск Windows: ";
constexpr std::string_view kAutostartStateNotSaved =
    "; не удалось зафиксировать фактическое состояние: ";
constexpr std::string_view kSettingsNotRouted =
    "настройки сохранены, но маршрутизация не обновлена: ";

json::Value failure(std::string_view prefix, const Error& error) {
  return json::Value{{"ok", false}, {"msg", std::string(prefix) + errStr(error)}};
}

json::Value monitorSettingsTree(const config::MonitorSettings& settings) {
  return json::Value{{"enabled", settings.enabled}, {"keep_corp", settings.keep_corp}};
}

void handleMonitor(const Request& request, Reply& reply) {
  if (!isPost(request)) {
    json::Value out = monitor::Snapshot();
    out["settings"] = monitorSettingsTree(config::GetMonitor());
    writeJSON(reply, 200, out);
    return;
  }
  // Both switches start off: a key the page left out turns its switch off.
  // A body that is no object says nothing, and so turns nothing off.
  const std::optional<Body> body = readBodyObject(request);
  if (!body) {
    writeJSON(reply, 200, json::Value{{"ok", false}, {"msg", bodyRefused(kMonitorSaveFailed, request)}});
    return;
  }
  const json::Value& posted = field(*body, "settings");
  const config::MonitorSettings settings{
      .enabled = toBool(member(posted, "enabled"), false),
      .keep_corp = toBool(member(posted, "keep_corp"), false),
  };
  if (auto saved = config::SaveJSON(config::kMonitorFile, settings); !saved) {
    writeJSON(reply, 200, failure(kMonitorSaveFailed, saved.error()));
    return;
  }
  writeJSON(reply, 200, json::Value{{"ok", true}});
}

void handleAutostart(const Request& request, Reply& reply) {
  if (!isPost(request)) {
    writeJSON(reply, 200, json::Value{{"enabled", winutil::GetAutostart()}});
    return;
  }
  const std::optional<Body> body = readBodyObject(request);
  if (!body) {
    writeJSON(reply, 200,
              json::Value{{"ok", false},
                          {"enabled", winutil::GetAutostart()},
                          {"msg", bodyRefused(kAutostartUpdateFailed, request)}});
    return;
  }
  const Status changed = winutil::SetAutostart(toBool(*body, "on", false));
  writeJSON(reply, 200,
            json::Value{{"ok", changed.has_value()}, {"enabled", winutil::GetAutostart()}});
}

// ---- Application settings -------------------------------------------------------

struct SettingsReply {
  config::AppSettings settings;
};
VELMORA_JSON(SettingsReply, F("settings", &SettingsReply::settings))

SettingsReply settingsRead() {
  SettingsReply out{config::GetAppSettings()};
  // What the scheduler really holds, not what was last asked for.
  out.settings.autostart_app = winutil::GetAutostart();
  return out;
}

// The page's switches of a posted `settings`, each false unless the request
// says true; the mode flags and the onboarding flag are not the page's to set.
config::AppSettings postedSwitches(const json::Value& posted, const config::AppSettings& current) {
  config::AppSettings next = current;
  next.autostart_app = toBool(member(posted, "autostart_app"), false);
  next.autoconnect_proxy = toBool(member(posted, "autoconnect_proxy"), false);
  next.autosmart_pc = toBool(member(posted, "autosmart_pc"), false);
  next.autoshare_devices = toBool(member(posted, "autoshare_devices"), false);
  next.use_managed_list = toBool(member(posted, "use_managed_list"), false);
  next.block_ads = toBool(member(posted, "block_ads"), false);
  next.lan_share = false;
  return next;
}

// The change itself, under the network-change mutex.
json::Value changeSettingsLocked(const json::Value& posted) {
  config::AppSettings before;
  config::AppSettings after;
  if (auto saved = config::UpdateAppSettings([&](config::AppSettings& s) {
        before = s;
        s = postedSwitches(posted, s);
        after = s;
      });
      !saved) {
    return failure(kSettingsSaveFailed, saved.error());
  }
  const bool rulesChanged =
      before.use_managed_list != after.use_managed_list || before.block_ads != after.block_ads;

  if (after.autostart_app != before.autostart_app) {
    if (auto changed = winutil::SetAutostart(after.autostart_app); !changed) {
      // The file says what the scheduler really holds.
      const bool actual = winutil::GetAutostart();
      std::string text = std::string(kAutostartUpdateFailed) + errStr(changed.error());
      if (auto fixed = config::UpdateAppSettings([actual](config::AppSettings& s) { s.autostart_app = actual; });
          !fixed) {
        text += std::string(kAutostartStateNotSaved) + errStr(fixed.error());
      }
      return json::Value{{"ok", false}, {"msg", text}};
    }
  }
  if (rulesChanged && xray::CoreStatus() == "active") {
    if (auto rebuilt = rebuildActiveFullKeepingCorpLocked(); !rebuilt) {
      return failure(kSettingsNotRouted, rebuilt.error());
    }
  }
  return json::Value{{"ok", true}};
}

void handleSettings(const Request& request, Reply& reply) {
  if (!isPost(request)) {
    writeJSON(reply, 200, settingsRead());
    return;
  }
  // A body that is no object would turn every switch off.
  const std::optional<Body> body = readBodyObject(request);
  if (!body) {
    writeJSON(reply, 200, json::Value{{"ok", false}, {"msg", bodyRefused(kSettingsSaveFailed, request)}});
    return;
  }
  const json::Value posted = field(*body, "settings");
  const json::Value& autoshare = member(posted, "autoshare_devices");
  if (autoshare.is_boolean() && !autoshare.get<bool>()) {
    session::cancelPendingShareAutostart();
    session::SetShareAutostartWaiting(false);
    session::SetShareAutostartError("");
  }
  session::RunNetworkChange([&] { writeJSON(reply, 200, changeSettingsLocked(posted)); });
}

void handleOnboardingDone(const Request&, Reply& reply) {
  // Through the app-settings lock: the mode switches write the same file at the
  // same time.
  if (auto saved = config::UpdateAppSettings([](config::AppSettings& s) { s.onboarding_done = true; });
      !saved) {
    writeJSON(reply, 200, failure(kOnboardingSaveFailed, saved.error()));
    return;
  }
  writeJSON(reply, 200, json::Value{{"ok", true}});
}

int serverCount() {
  return static_cast<int>(config::ServersView()->size());
}

// The reserve pool as the page may see it: indexes of current profiles, first
// occurrence only, at most 12.
std::vector<int> currentPool() {
  return config::NormalizeSwitchPool(config::GetSwitchPool(), serverCount());
}

// A posted pool read element by element: whole numbers as toInt reads them, any
// other element dropped by the filter; a value that is no list is an empty pool.
std::vector<int> postedPool(const json::Value& value) {
  std::vector<int> pool;
  if (!value.is_array()) return pool;
  for (const json::Value& element : value) pool.push_back(toInt(element, -1));
  return config::NormalizeSwitchPool(pool, serverCount());
}

// The posted failover keys over `current`: a missing key, or one of the wrong
// type, keeps its current value. Clamped as every saved policy is.
config::FailoverSettings postedFailover(const json::Value& posted,
                                        const config::FailoverSettings& current) {
  return config::NormalizeFailover(config::FailoverSettings{
      .enabled = toBool(member(posted, "enabled"), current.enabled),
      .failure_threshold = toInt(member(posted, "failure_threshold"), current.failure_threshold),
      .cooldown_seconds = toInt(member(posted, "cooldown_seconds"), current.cooldown_seconds),
      .probe_candidates = toInt(member(posted, "probe_candidates"), current.probe_candidates),
  });
}

// The /api/failover reply; `ok` only on a POST. Keys in ascending byte order,
// the settings record in its field order.
struct FailoverReply {
  std::optional<bool> ok;
  std::vector<int> pool;
  json::Value runtime;
  config::FailoverSettings settings;
};
VELMORA_JSON(FailoverReply, Opt("ok", &FailoverReply::ok), F("pool", &FailoverReply::pool),
             F("runtime", &FailoverReply::runtime), F("settings", &FailoverReply::settings))

FailoverReply failoverReply(const config::FailoverSettings& settings, std::vector<int> pool) {
  return FailoverReply{.pool = std::move(pool), .runtime = monitor::Snapshot(), .settings = settings};
}

void handleFailover(const Request& request, Reply& reply) {
  if (!isPost(request)) {
    writeJSON(reply, 200, failoverReply(config::GetFailover(), currentPool()));
    return;
  }
  const Body body = readBody(request);
  const config::FailoverSettings keptSettings = config::GetFailover();
  const std::vector<int> keptPool = currentPool();
  const config::FailoverSettings settings = postedFailover(field(body, "settings"), keptSettings);
  // A pool left out, or null, keeps the current one.
  const json::Value& postedList = field(body, "pool");
  const std::vector<int> pool = postedList.is_null() ? keptPool : postedPool(postedList);

  if (settings.enabled && pool.size() < 2) {
    writeJSON(reply, 200, json::Value{{"ok", false}, {"msg", kPoolTooSmall}});
    return;
  }
  if (auto saved = config::SaveFailover(settings); !saved) {
    writeJSON(reply, 200, failure(kFailoverSaveFailed, saved.error()));
    return;
  }
  if (auto saved = config::SaveSwitchPool(pool); !saved) {
    // Settings and pool go together: a policy without its pool is put back.
    (void)config::SaveFailover(keptSettings);
    (void)config::SaveSwitchPool(keptPool);
    writeJSON(reply, 200, failure(kFailoverPoolSaveFailed, saved.error()));
    return;
  }
  FailoverReply out = failoverReply(settings, pool);
  out.ok = true;
  writeJSON(reply, 200, out);
}

void handleSwitchPool(const Request& request, Reply& reply) {
  if (!isPost(request)) {
    writeJSON(reply, 200, json::Value{{"pool", currentPool()}});
    return;
  }
  // A body that is no object would empty the pool.
  const std::optional<Body> body = readBodyObject(request);
  if (!body) {
    writeJSON(reply, 200, json::Value{{"ok", false}, {"msg", bodyRefused(kPoolSaveFailed, request)}});
    return;
  }
  const std::vector<int> pool = postedPool(field(*body, "pool"));
  if (auto saved = config::SaveSwitchPool(pool); !saved) {
    writeJSON(reply, 200, failure(kPoolSaveFailed, saved.error()));
    return;
  }
  writeJSON(reply, 200, json::Value{{"ok", true}, {"pool", pool}});
}

}  // namespace

void AddSettingsRoutes(RouteTable& table) {
  AddRoute(table, "/api/monitor", handleMonitor);
  AddRoute(table, "/api/autostart", handleAutostart);
  AddRoute(table, "/api/settings", handleSettings);
  AddRoute(table, "/api/onboarding_done", handleOnboardingDone);
  AddRoute(table, "/api/failover", handleFailover);
  AddRoute(table, "/api/switch_pool", handleSwitchPool);
}

}  // namespace velmora::api
