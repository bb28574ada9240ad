#include "routes/routing.h"

#include <array>
#include <map>
#include <set>
#include <utility>

#include "common/ip.h"
#include "common/text.h"
#include "config/app_settings.h"
#include "config/corp.h"
#include "config/corp_validation.h"
#include "config/countries.h"
#include "config/routes.h"
#include "config/store.h"
#include "routes/managed_lists.h"

namespace velmora::routes {
namespace {

constexpr std::string_view kCustomRoutesFile = "custom_routes.json";

json::Value fieldRule(std::string_view key, const std::vector<std::string>& values,
                      std::string_view outbound) {
  json::Value rule = json::Value::object();
  rule["type"] = "field";
  rule[std::string(key)] = values;
  rule["outboundTag"] = outbound;
  return rule;
}

json::Value markedRule(std::string_view key, const std::vector<std::string>& values,
                       std::string_view outbound, std::string_view marker) {
  json::Value rule = fieldRule(key, values, outbound);
  rule[std::string(marker)] = true;
  return rule;
}

// Per-application rules, only in Smart PC mode: one rule per route that has
// programs, "home" direct, "corp" to the corporate bridge, "bypass" through the
// proxy, "block" dropped.
std::vector<json::Value> processRules(bool tunMode) {
  if (!tunMode) return {};
  std::map<std::string, std::vector<std::string>, std::less<>> groups;
  for (const config::ProcessRoute& route : config::GetProcessRoutes()) {
    if (text::TrimSpace(route.process).empty()) continue;
    if (route.route != "home" && route.route != "bypass" && route.route != "corp" &&
        route.route != "block") {
      continue;
    }
    groups[route.route].push_back(route.process);
  }
  std::vector<json::Value> rules;
  static constexpr std::pair<std::string_view, std::string_view> kOrder[] = {
      {"home", kOutboundDirect},
      {"corp", kOutboundCorp},
      {"bypass", kOutboundProxy},
      {"block", kOutboundBlock}};
  for (auto [route, outbound] : kOrder) {
    auto it = groups.find(route);
    if (it == groups.end()) continue;
    rules.push_back(markedRule("process", it->second, outbound, kMarkerProcess));
  }
  return rules;
}

// The user's custom domain rules, one rule per route that has domains.
std::vector<json::Value> customRules() {
  std::vector<config::CustomRoute> stored;
  if (!config::LoadJSON(kCustomRoutesFile, stored)) stored.clear();
  std::map<std::string, std::vector<std::string>, std::less<>> groups;
  for (const config::CustomRoute& route : stored) {
    std::string domain = text::TrimSpace(route.domain);
    if (domain.empty()) continue;
    if (route.route != "home" && route.route != "bypass" && route.route != "corp") continue;
    groups[route.route].push_back("domain:" + domain);
  }
  std::vector<json::Value> rules;
  static constexpr std::pair<std::string_view, std::string_view> kOrder[] = {
      {"home", kOutboundDirect}, {"corp", kOutboundCorp}, {"bypass", kOutboundProxy}};
  for (auto [route, outbound] : kOrder) {
    auto it = groups.find(route);
    if (it == groups.end()) continue;
    rules.push_back(markedRule("domain", it->second, outbound, kMarkerCustom));
  }
  return rules;
}

// A bare IPv4 address that the core can read: the corporate shape test and a
// real address (no octet above 255, no leading zero).
bool usableAddress(std::string_view text) {
  return detail::looksIP(text) && ip::ParseIPv4(text);
}

// The corporate rules: one per subnet, one per DNS server, one per host
// address, then one for every corporate domain. A hand-edited corp.json may
// hold entries the core cannot read, and the core refuses a whole document over
// one bad rule, so entries that fail the canonical check are left out.
std::vector<json::Value> corpRules(const config::Corp& corp) {
  std::vector<json::Value> rules;
  auto addIP = [&](std::string value) {
    rules.push_back(markedRule("ip", {std::move(value)}, kOutboundCorp, kMarkerCorp));
  };

  std::vector<std::string> subnets = corp.subnets;
  subnets.insert(subnets.end(), corp.detected_subnets.begin(), corp.detected_subnets.end());
  for (const std::string& entry : subnets) {
    std::string subnet = text::TrimSpace(entry);
    if (subnet.empty()) continue;
    if (subnet.find('/') != std::string::npos) {
      auto canonical = config::canonicalIPv4Prefix(subnet);
      if (canonical && !canonical->empty()) addIP(std::move(*canonical));
    } else if (usableAddress(subnet)) {
      addIP(std::move(subnet));
    }
  }

  for (const std::string& entry : corp.detected_dns) {
    std::string address = text::TrimSpace(entry);
    if (usableAddress(address)) addIP(address + "/32");
  }

  std::vector<std::string> domains;
  for (const config::HostEntry& host : corp.hosts) {
    std::string address = text::TrimSpace(host.ip);
    if (usableAddress(address)) addIP(address + "/32");
    std::string domain = text::TrimSpace(host.domain);
    if (domain.empty()) continue;
    domains.push_back("domain:" + domain);
    std::vector<std::string> labels = text::Split(domain, ".");
    if (labels.size() >= 2) {
      domains.push_back("domain:" + labels[labels.size() - 2] + "." + labels.back());
    }
  }

  for (const std::string& entry : corp.detected_suffixes) {
    std::string suffix = text::ToLower(text::TrimSpace(entry));
    size_t first = suffix.find_first_not_of('.');
    suffix = first == std::string::npos ? std::string() : suffix.substr(first);
    while (!suffix.empty() && suffix.back() == '.') suffix.pop_back();
    if (!suffix.empty()) domains.push_back("domain:" + suffix);
  }

  std::vector<std::string> unique;
  std::set<std::string> seen;
  for (std::string& domain : domains) {
    if (seen.insert(domain).second) unique.push_back(std::move(domain));
  }
  if (!unique.empty()) rules.push_back(markedRule("domain", unique, kOutboundCorp, kMarkerCorp));
  return rules;
}

// The stored simple choice over the defaults, normalised; what decoded stands
// even when the file is partly unreadable.
RoutingSimple getRoutingSimple() {
  RoutingSimple stored;
  (void)config::LoadJSON(kRoutingSimpleFile, stored);
  return detail::normalizeRoutingSimple(stored.countries, stored.private_direct);
}

template <size_t N>
std::vector<std::string> toStrings(const std::array<std::string_view, N>& table,
                                   std::string_view prefix) {
  std::vector<std::string> out;
  out.reserve(N);
  for (std::string_view entry : table) out.push_back(std::string(prefix) + std::string(entry));
  return out;
}

}  // namespace

bool detail::looksIP(std::string_view text) {
  std::string_view head = text.substr(0, text.find('/'));
  int groups = 0;
  size_t start = 0;
  while (true) {
    size_t end = head.find('.', start);
    std::string_view group =
        head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (group.empty() || group.size() > 3) return false;
    for (char c : group) {
      if (c < '0' || c > '9') return false;
    }
    ++groups;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return groups == 4;
}

RoutingSimple detail::normalizeRoutingSimple(const std::vector<std::string>& countries,
                                             bool /*private_direct*/) {
  RoutingSimple result;
  result.countries = {"ru"};
  std::set<std::string> seen{"ru"};
  for (const std::string& entry : countries) {
    std::string code = text::ToLower(text::TrimSpace(entry));
    if (code.empty() || seen.contains(code) || config::FindCountry(code) == nullptr) continue;
    seen.insert(code);
    result.countries.push_back(std::move(code));
  }
  // Private ranges always go direct: nothing in the system offers otherwise.
  result.private_direct = true;
  return result;
}

RoutingSimple LoadRoutingSimple() {
  RoutingSimple normalized = getRoutingSimple();
  RoutingSimple stored{.countries = {}, .private_direct = false};
  if (config::LoadJSON(kRoutingSimpleFile, stored) && stored != normalized) {
    (void)config::SaveJSON(kRoutingSimpleFile, normalized);
  }
  return normalized;
}

Status SaveRoutingSimple(const std::vector<std::string>& countries, bool private_direct) {
  return config::SaveJSON(kRoutingSimpleFile,
                          detail::normalizeRoutingSimple(countries, private_direct));
}

std::vector<json::Value> EffectiveRouting() {
  config::AppSettings app = config::GetAppSettings();
  std::vector<json::Value> rules = processRules(app.tun_mode);

  std::vector<json::Value> custom = customRules();
  rules.insert(rules.end(), custom.begin(), custom.end());

  config::Corp corp = config::GetCorp();
  if (corp.enabled) {
    std::vector<json::Value> corporate = corpRules(corp);
    rules.insert(rules.end(), corporate.begin(), corporate.end());
  }

  rules.push_back(markedRule("ip", {"geoip:private"}, kOutboundDirect, kMarkerGlobal));
  if (app.use_managed_list) {
    rules.push_back(fieldRule("domain", {"geosite:ru-blocked"}, kOutboundProxy));
  }
  rules.push_back(fieldRule("domain", toStrings(kProxiedDomains, "domain:"), kOutboundProxy));
  if (app.block_ads) {
    rules.push_back(fieldRule("domain", {"geosite:category-ads-all"}, kOutboundBlock));
  }
  rules.push_back(fieldRule("ip", toStrings(kProxiedNetworks, ""), kOutboundProxy));

  RoutingSimple simple = getRoutingSimple();
  for (const std::string& code : simple.countries) {
    rules.push_back(fieldRule("ip", {"geoip:" + code}, kOutboundDirect));
  }
  for (const std::string& code : simple.countries) {
    if (code != "ru") continue;
    rules.push_back(fieldRule("domain", {"geosite:category-ru"}, kOutboundDirect));
    if (app.use_managed_list) {
      rules.push_back(fieldRule("domain", {"geosite:ru-available-only-inside"}, kOutboundDirect));
    }
  }
  return rules;
}

}  // namespace velmora::routes
