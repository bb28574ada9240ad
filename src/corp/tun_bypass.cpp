/*
 * Resolves the VPN server's IPv4 addresses and the physical uplink, turns them into host routes,
 * and reconciles those with the routes recorded in the state file. EnsureTunBypass finishes its
 * lookups and loads the record before it touches a route, then adds what is missing, verifies the
 * whole set and removes stale recorded routes last; a failure before that removal takes back the
 * run's own additions. RemoveTunBypass works from the record alone and needs no profile or lookup.
 * The public functions take the mutex, and the helpers in detail expect their caller to hold it
 * where the order of steps matters. Scripts answer in single words such as "created" or "ok",
 * which the helpers compare exactly.
 */
#include "corp/tun_bypass.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "common/ip.h"
#include "common/text.h"
#include "config/store.h"
#include "corp/powershell.h"
#include "corp/status.h"
#include "corp/validation.h"
#include "platform/name_lookup.h"

namespace velmora::corp {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kNoBypassProfile = "профиль корпоративного VPN не выбран";
constexpr std::string_view kNoServerAddress =
    "не удалось прочитать адрес сервера из профиля корпоративного VPN";
constexpr std::string_view kEmptyServer = "в профиле корпоративного VPN не указан адрес сервера";
constexpr std::string_view kUnsupportedServer =
    "в профиле корпоративного VPN указан неподдерживаемый адрес сервера";
constexpr std::string_view kBadServer = "в профиле корпоративного VPN указан некорректный адрес сервера";
constexpr std::string_view kLookupFailed = "не удалось определить адрес сервера корпоративного VPN";
constexpr std::string_view kNoUsableAddress =
    "сервер корпоративного VPN не вернул доступный IPv4-адрес";
constexpr std::string_view kUplinkFailed = "не удалось определить физический uplink для корпоративного VPN";
constexpr std::string_view kNoUplink = "не найден физический uplink для корпоративного VPN";
constexpr std::string_view kBadUplinkGateway =
    "физический uplink для корпоративного VPN вернул некорректный шлюз";
constexpr std::string_view kBadUplinkInterface =
    "физический uplink для корпоративного VPN вернул некорректный интерфейс";
constexpr std::string_view kBadRoute = "некорректный служебный маршрут";
// The placeholder takes the add script's unexpected answer. Texts with placeholders go through
// fmt::runtime, so a count that does not fit the arguments shows up only when the message is
// built, as an exception.
constexpr std::string_view kRouteNotConfirmed = "маршрут к серверу VPN не подтверждён: {}";
constexpr std::string_view kVerifyFailed =
    "не удалось проверить прямой маршрут к серверу корпоративного VPN";
constexpr std::string_view kNotVerified = "прямой маршрут к серверу корпоративного VPN не подтверждён";
constexpr std::string_view kBadState = "некорректное состояние прямого маршрута VPN";
constexpr std::string_view kRemoveFailed = "не удалось удалить временный прямой маршрут VPN";
constexpr std::string_view kNotRemoved = "временный прямой маршрут VPN не удалён";
// The placeholders are filled in the order destination prefix, next hop, interface index.
constexpr std::string_view kAddFailed =
    "не удалось создать прямой маршрут к серверу корпоративного VPN ({} через {}, интерфейс {})";
constexpr std::string_view kSaveFailed = "не удалось сохранить состояние прямого маршрута VPN";
constexpr std::string_view kClearFailed = "не удалось очистить состояние прямого маршрута VPN";
constexpr std::string_view kRouteStateReadFailed =
    "не удалось прочитать состояние прямого маршрута VPN";
constexpr std::string_view kUnknownState =
    "неизвестное состояние прямого маршрута VPN; не удаляю маршруты автоматически";
constexpr std::string_view kDamagedState =
    "повреждено состояние прямого маршрута VPN; не удаляю маршруты автоматически";
constexpr std::string_view kNeedsAdmin = "для прямого маршрута VPN нужны права администратора: {}";
constexpr std::string_view kRoutingCommand = "системная команда маршрутизации: {}";

// The lookup runs under tunBypassMu, so a longer limit can also keep a concurrent ensure or remove
// waiting longer.
constexpr auto kNameLookupLimit = 3s;

std::mutex tunBypassMu;  // held through a whole EnsureTunBypass or RemoveTunBypass

std::unexpected<Error> fail(std::string_view text) {
  return Fail(std::string(text));
}

// The plain IPv4 address of a canonical "a.b.c.d/32" prefix.
std::optional<uint32_t> hostPrefixAddress(std::string_view prefix) {
  if (!prefix.ends_with("/32")) return std::nullopt;
  const std::string_view address = prefix.substr(0, prefix.size() - 3);
  auto parsed = ip::ParseIPv4(address);
  // Only the spelling that FormatIPv4 gives back is accepted. Route keys compare the prefix as
  // text and canonical() does not rewrite it, so a second spelling of one address would pass for a
  // different route.
  if (!parsed || ip::FormatIPv4(*parsed) != address) return std::nullopt;
  return parsed;
}

// An address that is, or maps to, a usable IPv4 endpoint.
std::optional<uint32_t> usableIPv4(std::string_view text) {
  auto parsed = ip::ParseIPv4OrMapped(text);
  if (!parsed || !detail::validVPNEndpointIP(*parsed)) return std::nullopt;
  return parsed;
}

// The route with its next hop in dotted form.
tunBypassRoute canonical(tunBypassRoute route) {
  // A next hop that does not parse stays as it is; refusing it is left to validTunBypassRoute.
  if (auto hop = ip::ParseIPv4OrMapped(route.next_hop)) route.next_hop = ip::FormatIPv4(*hop);
  return route;
}

std::optional<int64_t> parseRouteIndex(std::string_view s) {
  // Ten digits is the length of 4294967295, the highest index accepted. The cap also keeps
  // std::stoll from throwing: "9999999999" still fits int64_t and is then refused by the range
  // check, while signs and spaces fail here.
  if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  const int64_t value = std::stoll(std::string(s));
  if (value <= 0 || value > 0xFFFFFFFFLL) return std::nullopt;
  return value;
}

// Keeps the order of the routes. Both callers check the list with allValid first.
std::vector<RouteScriptValues> scriptValues(const std::vector<tunBypassRoute>& routes) {
  std::vector<RouteScriptValues> out;
  out.reserve(routes.size());
  for (const tunBypassRoute& r : routes) out.push_back(detail::tunBypassScriptValues(r));
  return out;
}

bool allValid(const std::vector<tunBypassRoute>& routes) {
  return std::all_of(routes.begin(), routes.end(), detail::validTunBypassRoute);
}

// With withMetric false the question is whether a route to the target stands at all; with true the
// route must also carry our metric, which is how a recorded route is told from one that replaced
// it.
Result<bool> presence(const tunBypassRoute& route, bool withMetric) {
  if (!detail::validTunBypassRoute(route)) return fail(kBadRoute);
  auto answer = detail::runTunBypassPowerShell(
      tunBypassPresenceScript(detail::tunBypassScriptValues(route), withMetric));
  if (!answer) return Fail(answer.error());
  // Any other answer reads as absent, not as an error.
  return *answer == "present";
}

// Compares by key, not with operator==, so a next hop written as an IPv4-mapped address equals its
// dotted form.
bool sameKey(const tunBypassRoute& a, const tunBypassRoute& b) {
  return detail::tunBypassRouteKey(a) == detail::tunBypassRouteKey(b);
}

bool contains(const std::vector<tunBypassRoute>& list, const tunBypassRoute& route) {
  return std::any_of(list.begin(), list.end(),
                     [&](const tunBypassRoute& r) { return sameKey(r, route); });
}

// Call with tunBypassMu held. The mutex is not recursive, so nothing below may call
// EnsureTunBypass or RemoveTunBypass.
Status ensureTunBypassLocked(const std::string& name) {
  auto endpoints = detail::vpnEndpointIPs(name);
  if (!endpoints) return Fail(endpoints.error());
  auto uplink = detail::physicalTunBypassUplink();
  if (!uplink) return Fail(uplink.error());
  const std::vector<tunBypassRoute> desired =
      detail::buildTunBypassRoutes(*endpoints, uplink->first, uplink->second);
  if (desired.empty()) return fail(kNoUsableAddress);
  // Loaded before the first route is added: a record that cannot be used stops the run while the
  // system's routes are still untouched.
  auto loaded = detail::loadTunBypassState();
  if (!loaded) return Fail(loaded.error());

  // Routes added by this run, the only ones undo removes.
  std::vector<tunBypassRoute> created;
  // Routes that belong in the final record: recorded ones that still stand, and those in created.
  std::vector<tunBypassRoute> keep;
  // Takes back what this run created and puts the file back as it was loaded.
  // When the removal fails, the routes this run created stay recorded beside
  // the loaded ones, so that the next removal takes them (a recorded route
  // that did go is no harm: its removal finds nothing to remove).
  auto undo = [&](Error error) -> Status {
    // The file is first written after a route enters created, so with an empty list there is
    // nothing to restore.
    if (!created.empty()) {
      if (detail::removeTunBypassRoutes(created)) {
        (void)detail::saveTunBypassState(*loaded);
      } else {
        (void)detail::saveTunBypassState(detail::mergeTunBypassRoutes(*loaded, created));
      }
    }
    // The caller gets the error that stopped the run; failures while undoing are not reported.
    return Fail(std::move(error));
  };

  for (const tunBypassRoute& route : desired) {
    auto present = detail::tunBypassTargetPresent(route);
    if (!present) return undo(present.error());
    if (*present) {
      // A route to the target stands: it is ours when we recorded it and it
      // still has our metric; anyone else's is relied on and left alone.
      for (const tunBypassRoute& recorded : *loaded) {
        // Only a recorded route with the same prefix, next hop and interface can be the one
        // standing here.
        if (detail::tunBypassRouteTargetKey(recorded) != detail::tunBypassRouteTargetKey(route)) {
          continue;
        }
        auto ours = detail::tunBypassRoutePresent(recorded);
        if (!ours) return undo(ours.error());
        // The loaded list can hold duplicates, because loadTunBypassState does not merge them.
        if (*ours && !contains(keep, recorded)) keep.push_back(recorded);
      }
      continue;
    }
    auto added = detail::addTunBypassRoute(route);
    if (!added) {
      return undo(Error::Wrap(fmt::format(fmt::runtime(kAddFailed), route.destination_prefix,
                                          route.next_hop, route.interface_index),
                              added.error()));
    }
    // The add script found a route already there although the check above saw none. This run did
    // not create it, so it enters neither list.
    if (!*added) continue;
    // Recorded in memory before the save, so that undo also removes this route when the save
    // fails.
    created.push_back(route);
    keep.push_back(route);
    // Written after every creation, so that an interrupted run still records
    // what it made.
    if (auto saved =
            detail::saveTunBypassState(detail::mergeTunBypassRoutes(*loaded, created));
        !saved) {
      return undo(Error::Wrap(std::string(kSaveFailed), saved.error()));
    }
  }

  // Covers every desired route, including those that were already there and are only relied on.
  if (auto verified = detail::verifyTunBypassRoutes(desired); !verified) {
    return undo(verified.error());
  }

  // The recorded routes not kept: the server's address or the uplink changed,
  // or someone replaced the route. The new routes stand before the old go.
  std::vector<tunBypassRoute> stale;
  // With A and B recorded, B still standing and C just created, keep is B and C, and stale is A.
  for (const tunBypassRoute& recorded : *loaded) {
    if (!contains(keep, recorded)) stale.push_back(recorded);
  }
  if (auto removed = detail::removeTunBypassRoutes(stale); !removed) {
    (void)detail::saveTunBypassState(detail::mergeTunBypassRoutes(keep, stale));
    // No undo at this point: the new routes are verified and stay, and the record written above
    // names them beside the stale ones, so a later removal covers both.
    return Fail(removed.error());
  }
  // Drops the stale routes from the record. When every desired route belongs to someone else, keep
  // is empty and a state without routes is written.
  if (auto saved = detail::saveTunBypassState(keep); !saved) {
    return Fail(std::string(kSaveFailed), saved.error());
  }
  return Ok();
}

// Call with tunBypassMu held. The routes go before the file, so a failed removal leaves the record
// for another attempt.
Status removeTunBypassLocked() {
  auto loaded = detail::loadTunBypassState();
  if (!loaded) return Fail(loaded.error());
  // A state file that lists no routes is left where it is.
  if (loaded->empty()) return Ok();
  if (auto removed = detail::removeTunBypassRoutes(*loaded); !removed) return removed;
  std::error_code ec;
  std::filesystem::remove(config::Path(kTunBypassStateFile), ec);
  // A file that is already gone counts as cleared.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Fail(std::string(kClearFailed), Error(ec.message(), ec));
  }
  return Ok();
}

}  // namespace

Status EnsureTunBypass(const config::Corp& corp) {
  const std::string name = text::TrimSpace(corp.vpn_name);
  // Returns before the lock and leaves routes recorded for an earlier profile in place.
  if (name.empty()) return Ok();
  std::lock_guard lock(tunBypassMu);
  return ensureTunBypassLocked(name);
}

Status RemoveTunBypass() {
  std::lock_guard lock(tunBypassMu);
  return removeTunBypassLocked();
}

namespace detail {

bool validVPNEndpointIP(uint32_t address) {
  const uint32_t first = address >> 24;
  if (address == 0 || first == 127 || (first >= 224 && first <= 239)) return false;
  return (address >> 16) != 0xA9FE;  // 169.254.0.0/16
}

// The metric must equal the constant, so changing kTunBypassRouteMetric makes every route recorded
// with the old value invalid, and loadTunBypassState then refuses the whole file.
bool validTunBypassRoute(const tunBypassRoute& route) {
  return hostPrefixAddress(route.destination_prefix) && usableIPv4(route.next_hop) &&
         route.interface_index > 0 && route.interface_index <= 0xFFFFFFFFLL &&
         route.route_metric == kTunBypassRouteMetric;
}

std::string tunBypassRouteTargetKey(const tunBypassRoute& route) {
  const tunBypassRoute r = canonical(route);
  return fmt::format("{}|{}|{}", r.destination_prefix, r.next_hop, r.interface_index);
}

std::string tunBypassRouteKey(const tunBypassRoute& route) {
  return fmt::format("{}|{}", tunBypassRouteTargetKey(route), route.route_metric);
}

std::vector<tunBypassRoute> mergeTunBypassRoutes(const std::vector<tunBypassRoute>& a,
                                                 const std::vector<tunBypassRoute>& b) {
  // Each key is built once and kept beside its route, for both the duplicate check and the sort.
  std::vector<std::pair<std::string, tunBypassRoute>> keyed;
  for (const auto* list : {&a, &b}) {
    for (const tunBypassRoute& route : *list) {
      // Invalid routes are dropped without an error, so a caller that must report them has to
      // check before merging.
      if (!validTunBypassRoute(route)) continue;
      tunBypassRoute r = canonical(route);
      std::string k = tunBypassRouteKey(r);
      if (std::any_of(keyed.begin(), keyed.end(), [&](const auto& e) { return e.first == k; })) {
        continue;
      }
      keyed.emplace_back(std::move(k), std::move(r));
    }
  }
  std::sort(keyed.begin(), keyed.end(),
            [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<tunBypassRoute> out;
  out.reserve(keyed.size());
  for (auto& e : keyed) out.push_back(std::move(e.second));
  return out;
}

Result<std::pair<std::string, int64_t>> parseTunBypassUplink(std::string_view answer) {
  const std::string trimmed = text::TrimSpace(answer);
  const std::string line =
      text::TrimSpace(std::string_view(trimmed).substr(0, trimmed.find('\n')));
  const size_t bar = line.find('|');
  if (bar == std::string::npos) return fail(kNoUplink);
  auto gateway = usableIPv4(text::TrimSpace(std::string_view(line).substr(0, bar)));
  if (!gateway) return fail(kBadUplinkGateway);
  auto index = parseRouteIndex(text::TrimSpace(std::string_view(line).substr(bar + 1)));
  if (!index) return fail(kBadUplinkInterface);
  return std::make_pair(ip::FormatIPv4(*gateway), *index);
}

std::vector<tunBypassRoute> buildTunBypassRoutes(const std::vector<std::string>& addresses,
                                                 const std::string& gateway, int64_t index) {
  std::vector<tunBypassRoute> routes;
  auto hop = usableIPv4(gateway);
  // An unusable gateway gives an empty list, which ensureTunBypassLocked reports as an error.
  if (!hop) return routes;
  for (const std::string& address : addresses) {
    auto server = usableIPv4(address);
    if (!server) continue;
    routes.push_back(tunBypassRoute{ip::FormatIPv4(*server) + "/32",
                                    ip::FormatIPv4(*hop), index, kTunBypassRouteMetric});
  }
  // Merging with an empty list removes duplicates, sorts, and drops routes whose interface index
  // is out of range, which is not checked above.
  return mergeTunBypassRoutes(routes, {});
}

Result<std::string> vpnServerAddress(std::string_view input) {
  const std::string name = text::TrimSpace(input);
  if (name.empty()) return fail(kNoBypassProfile);
  // The name is checked before it is handed to the script builder.
  if (auto ok = validateVPNProfileName(name); !ok) return Fail(ok.error());
  ScriptRun run = pwsh(vpnServerAddressScript(name, vpnConnScope(name)));
  const std::string address = text::TrimSpace(run.output);
  // A failed script and an empty answer give the same message; the script's own error is not
  // passed on.
  if (!run.status || address.empty()) return fail(kNoServerAddress);
  return text::TrimSpace(std::string_view(address).substr(0, address.find('\n')));
}

Result<std::vector<std::string>> vpnEndpointIPs(std::string_view name) {
  auto address = vpnServerAddress(name);
  if (!address) return Fail(address.error());
  const std::string host = normalizeVPNServerHost(*address);
  if (host.empty()) return fail(kEmptyServer);
  // A literal address is settled here and never reaches the name lookup.
  if (auto address = ip::ParseAddress(host)) {
    // An IPv4-mapped address counts as IPv4; any other IPv6 address is refused.
    auto v4 = ip::ToIPv4(ip::Unmap(*address));
    if (!v4 || !detail::validVPNEndpointIP(*v4)) return fail(kUnsupportedServer);
    return std::vector<std::string>{ip::FormatIPv4(*v4)};
  }
  if (validDomain(host).empty()) return fail(kBadServer);
  auto answers = platform::LookupIPv4(host, kNameLookupLimit);
  if (!answers) return fail(kLookupFailed);
  std::vector<uint32_t> usable;
  for (const std::string& a : *answers) {
    auto v4 = usableIPv4(a);
    // Duplicates are compared as numbers, so a plain and a mapped spelling of one address count
    // once.
    if (v4 && std::find(usable.begin(), usable.end(), *v4) == usable.end()) usable.push_back(*v4);
  }
  if (usable.empty()) return fail(kNoUsableAddress);
  // Sorted so that the result does not depend on the order of the lookup's answers.
  std::sort(usable.begin(), usable.end());
  std::vector<std::string> out;
  for (uint32_t a : usable) out.push_back(ip::FormatIPv4(a));
  return out;
}

Result<std::pair<std::string, int64_t>> physicalTunBypassUplink() {
  auto answer = runTunBypassPowerShell(tunBypassUplinkScript());
  if (!answer) return Fail(std::string(kUplinkFailed), answer.error());
  return parseTunBypassUplink(*answer);
}

Result<std::vector<tunBypassRoute>> loadTunBypassState() {
  tunBypassState state;
  if (auto ok = config::LoadJSON(kTunBypassStateFile, state); !ok) {
    return Fail(std::string(kRouteStateReadFailed), ok.error());
  }
  // Checked before the version: a state without routes describes nothing to remove, so it loads as
  // empty whatever version it carries.
  if (state.routes.empty()) return std::vector<tunBypassRoute>{};
  if (state.version != kTunBypassStateVersion) return fail(kUnknownState);
  // One invalid entry refuses the whole list. Skipping it would let the next save drop it from the
  // record while its route may still stand.
  if (!allValid(state.routes)) return fail(kDamagedState);
  std::vector<tunBypassRoute> routes;
  routes.reserve(state.routes.size());
  for (const tunBypassRoute& r : state.routes) routes.push_back(canonical(r));
  return routes;
}

Status saveTunBypassState(const std::vector<tunBypassRoute>& routes) {
  // The merge leaves out invalid routes silently, and the file is replaced as a whole, so callers
  // pass every route that must stay recorded.
  const tunBypassState state{kTunBypassStateVersion, mergeTunBypassRoutes(routes, {})};
  return config::SaveJSON(kTunBypassStateFile, state);
}

Result<bool> tunBypassTargetPresent(const tunBypassRoute& route) {
  return presence(route, false);
}

Result<bool> tunBypassRoutePresent(const tunBypassRoute& route) {
  return presence(route, true);
}

// True means this call created the route, false that one was already there. The difference decides
// ownership: only a true answer lets the caller record the route and later remove it.
Result<bool> addTunBypassRoute(const tunBypassRoute& route) {
  if (!validTunBypassRoute(route)) return fail(kBadRoute);
  auto answer = runTunBypassPowerShell(tunBypassAddScript(tunBypassScriptValues(route)));
  if (!answer) return Fail(answer.error());
  if (*answer == "created") return true;
  if (*answer == "existing") return false;
  return Fail(fmt::format(fmt::runtime(kRouteNotConfirmed), *answer));
}

Status verifyTunBypassRoutes(const std::vector<tunBypassRoute>& routes) {
  if (routes.empty()) return Ok();
  if (!allValid(routes)) return fail(kBadRoute);
  auto answer = runTunBypassPowerShell(tunBypassVerifyScript(scriptValues(routes)));
  if (!answer) return Fail(std::string(kVerifyFailed), answer.error());
  if (*answer != "ok") return fail(kNotVerified);
  return Ok();
}

// One script run takes the whole list, and a failure does not tell which routes went. Callers
// therefore keep the full list recorded when this fails.
Status removeTunBypassRoutes(const std::vector<tunBypassRoute>& routes) {
  if (routes.empty()) return Ok();
  if (!allValid(routes)) return fail(kBadState);
  auto answer = runTunBypassPowerShell(tunBypassRemoveScript(scriptValues(routes)));
  if (!answer) return Fail(std::string(kRemoveFailed), answer.error());
  if (*answer != "ok") return fail(kNotRemoved);
  return Ok();
}

RouteScriptValues tunBypassScriptValues(const tunBypassRoute& route) {
  const tunBypassRoute r = canonical(route);
  RouteScriptValues v;
  v.prefix = r.destination_prefix;
  v.address = r.destination_prefix.substr(0, r.destination_prefix.find('/'));
  v.nextHop = r.next_hop;
  v.interfaceIndex = r.interface_index;
  v.metric = r.route_metric;
  return v;
}

Result<std::string> runTunBypassPowerShell(std::string_view script) {
  ScriptRun run = runPowerShellScript(script, kBypassScriptLimit);
  // Trimmed because callers compare the answer with exact words, which a trailing line break would
  // defeat.
  if (run.status) return text::TrimSpace(run.output);
  const std::string compact = compactTunBypassCommandError(run.status.error());
  const std::string lower = text::ToLower(compact);
  // Missing rights are recognised by the wording of the error, in English or Russian. Text in
  // another language falls through to the general routing message.
  const bool denied = lower.find("access is denied") != std::string::npos ||
                      lower.find("отказано в доступе") != std::string::npos ||
                      lower.find("requires elevation") != std::string::npos;
  // The command's text is passed as an argument, so braces in it are not read as placeholders.
  return Fail(fmt::format(fmt::runtime(denied ? kNeedsAdmin : kRoutingCommand), compact));
}

std::string compactTunBypassCommandError(const Error& error) {
  std::string message = error.message();
  std::erase(message, '\r');
  // Whitespace is collapsed before the cut, so runs of blanks do not use up the length limit.
  return cutFailureText(text::CollapseSpace(message));
}

}  // namespace detail

}  // namespace velmora::corp
