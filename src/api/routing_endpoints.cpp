#include "api/routing_endpoints.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "api/helpers.h"
#include "api/hooks.h"
#include "api/keep_corp.h"
#include "common/text.h"
#include "config/active.h"
#include "config/app_settings.h"
#include "config/corp.h"
#include "config/store.h"
#include "corp/plane.h"
#include "corp/split_tunnel.h"
#include "routes/routing.h"
#include "session/apply.h"
#include "session/network_change.h"
#include "xray/supervisor.h"

namespace velmora::api {

namespace {

// Texts shown to the user.
constexpr std::string_view kRulesSaveFailed = "не удалось сохранить правила: ";
constexpr std::string_view kRulesApplyFailed = "не удалось применить правила: ";
constexpr std::string_view kCorpNamesLate = "адрес не определён вовремя: ";
constexpr std::string_view kRuleApplyFailed = "не удалось применить правило: ";
constexpr std::string_view kRulesRestoreFailed = "; не удалось восстановить правила: ";
constexpr std::string_view kNoContext = "контекст недоступен";
constexpr std::string_view kPickTitle = "Выберите приложение";
constexpr std::string_view kPickFilterName = "Программы (*.exe)";
constexpr std::string_view kPickFilterPattern = "*.exe";

// ---- Direct countries -------------------------------------------------------------

// The countries of a posted `opts`: its `countries` texts in order, other
// elements skipped; ["ru"] when nothing usable is left.
std::vector<std::string> postedCountries(const json::Value& opts) {
  std::vector<std::string> countries;
  const json::Value& list = member(opts, "countries");
  if (list.is_array()) {
    for (const json::Value& element : list) {
      if (element.is_string()) countries.push_back(element.get<std::string>());
    }
  }
  if (countries.empty()) countries.push_back("ru");
  return countries;
}

// Re-applies the active server so that changed rules reach the core; with the
// connection off this starts the primary instance (the system proxy stays as
// it is).
Status rebuildRules() {
  Status rebuilt = Ok();
  session::RunNetworkChange([&] { rebuilt = rebuildActiveFullKeepingCorpLocked(); });
  return rebuilt;
}

// Saves the posted countries and rebuilds; `always` answers `ok` and `msg`
// together as /api/routing_simple_set does.
void saveRoutingSimple(const Request& request, Reply& reply, bool always) {
  // A body that is no object would put the list back to ["ru"].
  const std::optional<Body> body = readBodyObject(request);
  if (!body) {
    writeJSON(reply, 200,
              json::Value{{"ok", false}, {"msg", bodyRefused(kRulesSaveFailed, request)}});
    return;
  }
  const std::vector<std::string> countries = postedCountries(field(*body, "opts"));
  if (auto saved = routes::SaveRoutingSimple(countries, true); !saved) {
    writeJSON(reply, 200,
              json::Value{{"ok", false}, {"msg", std::string(kRulesSaveFailed) + errStr(saved.error())}});
    return;
  }
  const routes::RoutingSimple simple = routes::LoadRoutingSimple();
  const Status rebuilt = rebuildRules();
  if (!rebuilt && !always) {
    writeJSON(reply, 200,
              json::Value{{"ok", false}, {"msg", std::string(kRulesApplyFailed) + errStr(rebuilt.error())}});
    return;
  }
  json::Value out{
      {"ok", rebuilt.has_value()},
      {"opts", json::Value{{"countries", simple.countries}, {"private_direct", simple.private_direct}}},
      {"countries", simple.countries},
      {"private_direct", simple.private_direct},
  };
  if (always) out["msg"] = rebuilt ? std::string() : errStr(rebuilt.error());
  writeJSON(reply, 200, out);
}

void handleRoutingSimple(const Request& request, Reply& reply) {
  if (!isPost(request)) {
    writeJSON(reply, 200, routes::LoadRoutingSimple());
    return;
  }
  saveRoutingSimple(request, reply, false);
}

void handleRoutingSimpleSet(const Request& request, Reply& reply) {
  saveRoutingSimple(request, reply, true);
}

// ---- Per-application rules ----------------------------------------------------

struct ProcessRoutesReply {
  std::optional<std::string> msg;
  std::optional<bool> ok;
  std::optional<std::vector<config::ProcessRoute>> routes;
  std::optional<std::string> warning;
};
VELMORA_JSON(ProcessRoutesReply, Opt("msg", &ProcessRoutesReply::msg),
             Opt("ok", &ProcessRoutesReply::ok), Opt("routes", &ProcessRoutesReply::routes),
             Opt("warning", &ProcessRoutesReply::warning))

std::vector<config::ProcessRoute> postedProcessRoutes(const json::Value& value) {
  std::vector<config::ProcessRoute> routes;
  if (!value.is_array()) return routes;
  for (const json::Value& element : value) {
    if (!element.is_object()) continue;
    routes.push_back({str(member(element, "process")), str(member(element, "route"))});
  }
  return routes;
}

// The active routes of a connected corporate VPN, which a primary restart may
// have dropped; their failure text, or nothing.
std::optional<std::string> ensureCorpRoutes() {
  const config::Corp corp = config::GetCorp();
  if (!corp.enabled || !corpVPNConnected(corp)) return std::nullopt;
  const corp::Outcome routes = corp::EnsureActiveRoutes(corp);
  if (routes.ok) return std::nullopt;
  return routes.text;
}

// Brings the saved per-application rules into a running Smart PC core; on
// failure puts `previous` back, in the file and in the core. Holds the
// network-change mutex throughout; the reply is written after it is released.
ProcessRoutesReply applyProcessRoutes(const std::vector<config::ProcessRoute>& previous,
                                      std::vector<config::ProcessRoute> saved) {
  ProcessRoutesReply out;
  session::RunNetworkChange([&] {
    // Checked under the mutex: a connection switched off meanwhile must not be
    // started again by the re-apply.
    if (!config::GetAppSettings().tun_mode || xray::CoreStatus() != "active") return;
    const int active = config::GetActiveIndex();
    if (auto applied = session::ApplyPrimary(active, routes::EffectiveRouting()); !applied) {
      std::string text = errStr(applied.error());
      if (auto restored = config::SaveJSON(config::kProcessRoutesFile, previous); !restored) {
        text += std::string(kRulesRestoreFailed) + errStr(restored.error());
      }
      // The core goes back to whatever rules the file now holds.
      (void)session::ApplyPrimary(active, routes::EffectiveRouting());
      out.ok = false;
      out.msg = std::string(kRuleApplyFailed) + text;
      return;
    }
    out.warning = ensureCorpRoutes();
  });
  if (out.ok == false) return out;
  out.ok = true;
  out.routes = std::move(saved);
  return out;
}

void handleProcessRoutes(const Request& request, Reply& reply) {
  if (!isPost(request)) {
    writeJSON(reply, 200, ProcessRoutesReply{.routes = config::GetProcessRoutes()});
    return;
  }
  const std::vector<config::ProcessRoute> previous = config::GetProcessRoutes();
  // A body that is no object would remove every rule.
  const std::optional<Body> body = readBodyObject(request);
  if (!body) {
    writeJSON(reply, 200,
              ProcessRoutesReply{
                  .msg = bodyRefused(kRulesSaveFailed, request), .ok = false, .routes = previous});
    return;
  }
  auto normalized = config::NormalizeProcessRoutes(postedProcessRoutes(field(*body, "routes")));
  if (!normalized) {
    writeJSON(reply, 200,
              ProcessRoutesReply{.msg = errStr(normalized.error()), .ok = false, .routes = previous});
    return;
  }
  if (auto saved = config::SaveJSON(config::kProcessRoutesFile, *normalized); !saved) {
    writeJSON(reply, 200,
              ProcessRoutesReply{.msg = std::string(kRulesSaveFailed) + errStr(saved.error()),
                                 .ok = false,
                                 .routes = previous});
    return;
  }
  writeJSON(reply, 200, applyProcessRoutes(previous, std::move(*normalized)));
}

// ---- Executable picker ------------------------------------------------------

// The part of a path after its last "\" or "/".
std::string baseName(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void handlePickExe(const Request&, Reply& reply) {
  const auto context = appContext();
  if (!context || !context->openFile) {
    writeJSON(reply, 200, json::Value{{"ok", false}, {"msg", kNoContext}});
    return;
  }
  // Waits while the user chooses; the page allows five minutes.
  auto picked = context->openFile(OpenFileDialog{.title = std::string(kPickTitle),
                                                 .filterName = std::string(kPickFilterName),
                                                 .filterPattern = std::string(kPickFilterPattern)});
  if (!picked || picked->empty()) {
    writeJSON(reply, 200, json::Value{{"ok", false}});
    return;
  }
  writeJSON(reply, 200, json::Value{{"ok", true}, {"path", *picked}, {"name", baseName(*picked)}});
}

// ---- Custom domain rules --------------------------------------------------------

// How long the custom-rule save may spend looking the corporate names up in
// all, well inside the page's 45 seconds together with the rebuild after it.
constexpr clock::Duration kCorpLookupLimit = std::chrono::seconds(20);
// How many names are looked up at once.
constexpr size_t kCorpLookupWorkers = 8;

// Guards the two test overrides below.
std::mutex corpLookupMu;
detail::HostLookup corpLookupOverride;
clock::Duration corpLookupLimitOverride{0};

}  // namespace

namespace detail {

std::vector<std::string> resolveCorpRoutes(std::vector<config::CustomRoute>& routes,
                                           const HostLookup& lookup, clock::Duration overall) {
  // Each name once, in first-seen order, with its position in `names`.
  std::vector<std::string> names;
  std::unordered_map<std::string, size_t> position;
  const auto needsLookup = [](const config::CustomRoute& route) {
    return route.route == "corp" && route.ip.empty() && !route.domain.empty();
  };
  for (const config::CustomRoute& route : routes) {
    if (!needsLookup(route)) continue;
    if (position.try_emplace(route.domain, names.size()).second) names.push_back(route.domain);
  }
  if (names.empty()) return {};

  // Each lookup gets what is left of the one deadline, so every worker ends by
  // it; a name no worker reached in time counts as not answered.
  const clock::Monotonic deadline = clock::Now() + overall;
  std::vector<std::optional<std::string>> answers(names.size());
  std::atomic<size_t> next{0};
  {
    std::vector<std::jthread> workers;
    const size_t count = std::min(names.size(), kCorpLookupWorkers);
    for (size_t w = 0; w < count; ++w) {
      workers.emplace_back([&] {
        for (size_t i; (i = next.fetch_add(1)) < names.size();) {
          const clock::Duration left = deadline - clock::Now();
          if (left <= clock::Duration::zero()) continue;
          try {
            answers[i] = lookup(names[i], left);
          } catch (...) {
            answers[i] = std::string();
          }
        }
      });
    }
  }

  std::vector<std::string> late;
  for (size_t i = 0; i < names.size(); ++i) {
    if (!answers[i]) late.push_back(names[i]);
  }
  for (config::CustomRoute& route : routes) {
    if (needsLookup(route)) route.ip = answers[position.at(route.domain)].value_or("");
  }
  return late;
}

void SetCorpRouteLookupForTest(HostLookup lookup, clock::Duration overall) {
  std::lock_guard lock(corpLookupMu);
  corpLookupOverride = std::move(lookup);
  corpLookupLimitOverride = overall;
}

}  // namespace detail

namespace {

// ---- Custom domain rules (handlers) ------------------------------------------------

// The posted rules: every object element with its three texts. Domains are
// stored trimmed and lower-cased, each once (the first rule for it wins), so
// that the same name typed twice does not become two rules.
std::vector<config::CustomRoute> postedCustomRoutes(const json::Value& value) {
  std::vector<config::CustomRoute> routes;
  if (!value.is_array()) return routes;
  std::unordered_set<std::string> seen;
  for (const json::Value& element : value) {
    if (!element.is_object()) continue;
    config::CustomRoute route{text::ToLower(text::TrimSpace(str(member(element, "domain")))),
                              str(member(element, "route")), str(member(element, "ip"))};
    if (!route.domain.empty() && !seen.insert(route.domain).second) continue;
    routes.push_back(std::move(route));
  }
  return routes;
}

std::vector<std::string> lookUpCorpNames(std::vector<config::CustomRoute>& routes) {
  detail::HostLookup lookup;
  clock::Duration limit = kCorpLookupLimit;
  {
    std::lock_guard lock(corpLookupMu);
    lookup = corpLookupOverride;
    if (lookup) limit = corpLookupLimitOverride;
  }
  if (!lookup) lookup = corp::ResolveHostWithin;
  return detail::resolveCorpRoutes(routes, lookup, limit);
}

struct CustomRoutesReply {
  std::optional<std::string> msg;
  std::optional<bool> ok;
  std::optional<std::vector<config::CustomRoute>> routes;
  std::optional<std::string> warning;
};
VELMORA_JSON(CustomRoutesReply, Opt("msg", &CustomRoutesReply::msg), Opt("ok", &CustomRoutesReply::ok),
             Opt("routes", &CustomRoutesReply::routes), Opt("warning", &CustomRoutesReply::warning))

// Saves the posted rules and rebuilds. `lookUp` fills the addresses of the
// corporate names first (before any lock); `always` answers `msg` also on
// success, as /api/custom_routes_set does.
void saveCustomRoutes(const Request& request, Reply& reply, bool lookUp, bool always) {
  // A body that is no object would remove every rule.
  const std::optional<Body> body = readBodyObject(request);
  if (!body) {
    writeJSON(reply, 200,
              CustomRoutesReply{.msg = bodyRefused(kRulesSaveFailed, request), .ok = false});
    return;
  }
  std::vector<config::CustomRoute> routes = postedCustomRoutes(field(*body, "routes"));
  std::string late;
  if (lookUp) {
    for (const std::string& name : lookUpCorpNames(routes)) {
      late += (late.empty() ? std::string(kCorpNamesLate) : std::string(", ")) + name;
    }
  }
  if (auto saved = config::SaveJSON(config::kCustomRoutesFile, routes); !saved) {
    writeJSON(reply, 200,
              CustomRoutesReply{.msg = std::string(kRulesSaveFailed) + errStr(saved.error()),
                                .ok = false});
    return;
  }
  const Status rebuilt = rebuildRules();
  CustomRoutesReply out{.ok = rebuilt.has_value(), .routes = std::move(routes)};
  std::string msg;
  if (!rebuilt) msg = (always ? std::string() : std::string(kRulesApplyFailed)) + errStr(rebuilt.error());
  if (!late.empty()) {
    msg += (msg.empty() ? "" : "; ") + late;
    // The page shows a success's warning.
    if (rebuilt) out.warning = late;
  }
  if (always || !msg.empty()) out.msg = msg;
  writeJSON(reply, 200, out);
}

void handleCustomRoutes(const Request& request, Reply& reply) {
  if (!isPost(request)) {
    writeJSON(reply, 200, CustomRoutesReply{.routes = config::GetCustomRoutes()});
    return;
  }
  saveCustomRoutes(request, reply, true, false);
}

void handleCustomRoutesSet(const Request& request, Reply& reply) {
  saveCustomRoutes(request, reply, false, true);
}

}  // namespace

void AddRoutingRoutes(RouteTable& table) {
  AddRoute(table, "/api/routing_simple", handleRoutingSimple);
  AddRoute(table, "/api/routing_simple_set", handleRoutingSimpleSet);
  AddRoute(table, "/api/custom_routes", handleCustomRoutes);
  AddRoute(table, "/api/custom_routes_set", handleCustomRoutesSet);
  AddRoute(table, "/api/process_routes", handleProcessRoutes);
  AddRoute(table, "/api/pick_exe", handlePickExe);
}

}  // namespace velmora::api
