/*
 * Turns a JSON proxy configuration into a checked CoreConfig and picks the outbound for a
 * connection from it. Text goes through ParseCoreConfig, which runs the section readers in a fixed
 * order: outbounds must come before routing, because rules store positions in the outbound list.
 * Input that would mislead is an error and ends the parse, while features that can be left out
 * safely add a line to the config's notes and loading goes on. Route then walks the finished rules
 * in order, using the same ParseIp that read the patterns, so addresses on both sides have one
 * form. Route changes nothing in the config; names are looked up through the resolver its caller
 * passes.
 */
#include "platform/sim/programs/xray/core_config.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/text.h"

namespace velmora::core_standin {
namespace {

using nlohmann::json;
using Failure = std::unexpected<std::string>;

using text::AsciiLower;

// Moves both ends inward past white space. The casts to unsigned char are needed because
// std::isspace is undefined for negative char values, which bytes above 127 can be. A text of
// white space only gives "", since the second loop stops where the first one ended.
std::string trim(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return std::string(text.substr(begin, end - begin));
}

// Writes the text as a JSON string, so quotes and control characters from the document are escaped
// in messages. The replace handler matters: by default dump throws on bytes that are not valid
// UTF-8.
std::string quoteText(std::string_view text) {
  return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// A text member, or "" when it is absent or not a text.
std::string textAt(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Counts only a JSON true; the text "true" and the number 1 give false, like an absent member.
bool trueAt(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// A port: an integer or a decimal text from 1 to 65535.
std::optional<int> portFrom(const json& value) {
  if (value.is_number_integer()) {
    const auto port = value.get<int64_t>();
    if (port >= 1 && port <= 65535) return static_cast<int>(port);
    return std::nullopt;
  }
  if (value.is_string()) {
    const std::string text = trim(value.get<std::string>());
    // Five characters at most keep the sum below at 99999 or less, so it cannot overflow an int.
    // Leading zeros pass within that limit: "00080" gives 80, while "000080" is refused.
    if (text.empty() || text.size() > 5) return std::nullopt;
    int port = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
      port = port * 10 + (c - '0');
    }
    if (port >= 1 && port <= 65535) return port;
  }
  return std::nullopt;
}

// A list of texts, also written as one text.
std::optional<std::vector<std::string>> textsFrom(const json& value) {
  // An empty list is a valid result and differs from nullopt, which means a wrong type. One item
  // that is not a text rejects the whole list.
  std::vector<std::string> out;
  if (value.is_string()) {
    out.push_back(value.get<std::string>());
    return out;
  }
  if (!value.is_array()) return std::nullopt;
  for (const json& item : value) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

// The name used in messages: the quoted tag when there is one, else the position in the list
// counted from 0, as in "inbound 2".
std::string inboundName(const json& inbound, size_t index) {
  const std::string tag = textAt(inbound, "tag");
  return tag.empty() ? "inbound " + std::to_string(index) : "inbound " + quoteText(tag);
}

std::expected<void, std::string> readInbounds(const json& doc, CoreConfig& config) {
  auto it = doc.find("inbounds");
  // At least one entry is required, but it need not be usable: a document with only a tun inbound
  // passes and leaves config.inbounds empty.
  if (it == doc.end() || !it->is_array() || it->empty()) {
    return Failure("the document has no inbounds");
  }
  for (size_t i = 0; i < it->size(); ++i) {
    const json& item = (*it)[i];
    if (!item.is_object()) return Failure("inbound " + std::to_string(i) + " is not an object");
    const std::string name = inboundName(item, i);
    const std::string protocol = textAt(item, "protocol");
    // Skipped before the address and port checks, so a tun entry without a port is no error.
    if (protocol == "tun") {
      config.notes.push_back(name + ": a tun inbound cannot be created by this core; ignored");
      continue;
    }
    if (protocol != "socks" && protocol != "http") {
      return Failure(name + ": protocol " + quoteText(protocol) + " is not supported");
    }
    Inbound inbound;
    inbound.tag = textAt(item, "tag");
    inbound.protocol = protocol;
    // Only an absent member gets the default. One that is present but not a text becomes "" and
    // fails the address check, so a mistyped address does not end up listening on every interface.
    inbound.listen = item.contains("listen") ? textAt(item, "listen") : "0.0.0.0";
    if (!ParseIp(inbound.listen)) {
      return Failure(name + ": listen address " + quoteText(inbound.listen) +
                     " is not an IP address");
    }
    auto port = item.find("port");
    // The iterator is tested first, since a missing port has no value to read. Absent and invalid
    // ports share one error.
    std::optional<int> number = port == item.end() ? std::nullopt : portFrom(*port);
    if (!number) return Failure(name + ": missing or invalid port");
    inbound.port = *number;

    // The default covers only an absent member; a present one of another type comes back as it is,
    // hence the is_object test before members are read.
    const json settings = item.value("settings", json::object());
    if (settings.is_object()) {
      // Authentication is an error and not a note: ignoring it would open a listener without the
      // password check the document asks for.
      if (protocol == "socks" && textAt(settings, "auth") == "password") {
        return Failure(name + ": password authentication is not supported");
      }
      // The contains test must stay first, because operator[] on a const object requires the key
      // to exist.
      if (protocol == "http" && settings.contains("accounts") && settings["accounts"].is_array() &&
          !settings["accounts"].empty()) {
        return Failure(name + ": accounts are not supported");
      }
      if (protocol == "socks" && trueAt(settings, "udp")) {
        config.notes.push_back(name + ": UDP is not relayed by this core; TCP only");
      }
    }
    config.inbounds.push_back(std::move(inbound));
  }
  return {};
}

// The upstream proxy of a socks or http outbound: settings.servers[0], or the
// address and port written directly in settings.
std::expected<void, std::string> readServer(const json& settings, const std::string& name,
                                            Outbound& out) {
  // Points into settings without copying, so it is valid only while the caller's value lives. A
  // usable first entry of servers wins over an address written beside it; further entries are not
  // read.
  const json* server = nullptr;
  if (settings.is_object()) {
    auto servers = settings.find("servers");
    if (servers != settings.end() && servers->is_array() && !servers->empty() &&
        (*servers)[0].is_object()) {
      server = &(*servers)[0];
    } else if (settings.contains("address")) {
      server = &settings;
    }
  }
  if (server == nullptr) return Failure(name + ": no server");
  out.server_address = trim(textAt(*server, "address"));
  auto port = server->find("port");
  std::optional<int> number = port == server->end() ? std::nullopt : portFrom(*port);
  if (out.server_address.empty() || !number) {
    return Failure(name + ": the server needs an address and a port");
  }
  out.server_port = *number;
  // Credentials are optional and come from the first user only. Without them both texts are left
  // as they were in the outbound passed in.
  auto users = server->find("users");
  if (users != server->end() && users->is_array() && !users->empty() && (*users)[0].is_object()) {
    out.user = textAt((*users)[0], "user");
    out.pass = textAt((*users)[0], "pass");
  }
  // The SOCKS5 user name and password exchange gives each length in one byte, so 255 is the most
  // it can carry. The same limit is applied to http outbounds.
  if (out.user.size() > 255 || out.pass.size() > 255) {
    return Failure(name + ": user name or password is too long");
  }
  return {};
}

std::expected<void, std::string> readOutbounds(const json& doc, CoreConfig& config) {
  auto it = doc.find("outbounds");
  // A missing list is accepted. Route then answers -1, and a rule that names an outboundTag fails
  // to load because no tag can be found.
  if (it == doc.end()) return {};
  if (!it->is_array()) return Failure("outbounds is not a list");
  std::set<std::string> tags;
  for (size_t i = 0; i < it->size(); ++i) {
    const json& item = (*it)[i];
    if (!item.is_object()) return Failure("outbound " + std::to_string(i) + " is not an object");
    Outbound out;
    out.tag = textAt(item, "tag");
    out.protocol = textAt(item, "protocol");
    const std::string name =
        out.tag.empty() ? "outbound " + std::to_string(i) : "outbound " + quoteText(out.tag);
    // The empty tag goes into the set too, so at most one outbound may be without a tag. Unique
    // tags let a rule's outboundTag mean exactly one position.
    if (!tags.insert(out.tag).second) return Failure(name + ": duplicate tag");

    if (item.contains("sendThrough")) {
      const std::string text = trim(textAt(item, "sendThrough"));
      // A sendThrough that is not a text reads as "" and so fails here, instead of silently
      // leaving the source address to the system.
      out.send_through = ParseIp(text);
      if (!out.send_through) {
        return Failure(name + ": sendThrough " + quoteText(text) + " is not an IP address");
      }
    }

    if (out.protocol == "freedom") {
      out.kind = OutboundKind::kDirect;
    } else if (out.protocol == "blackhole") {
      out.kind = OutboundKind::kBlock;
    } else if (out.protocol == "socks" || out.protocol == "http") {
      out.kind = out.protocol == "socks" ? OutboundKind::kSocks : OutboundKind::kHttp;
      // The null default makes absent settings end in the "no server" error. The server is read
      // before the transport is judged, so a broken server entry is an error even when the
      // outbound turns out to be unsupported.
      if (auto read = readServer(item.value("settings", json()), name, out); !read) return read;
      const json stream = item.value("streamSettings", json::object());
      const std::string network = stream.is_object() ? textAt(stream, "network") : "";
      const std::string security = stream.is_object() ? textAt(stream, "security") : "";
      // Plain TCP has three spellings here: no network, "tcp" or "raw". Anything else, or any
      // security but "none", replaces the kind set above.
      if (!network.empty() && network != "tcp" && network != "raw") {
        out.kind = OutboundKind::kUnsupported;
        out.unsupported_reason = "transport " + quoteText(network) + " is not supported";
      } else if (!security.empty() && security != "none") {
        out.kind = OutboundKind::kUnsupported;
        out.unsupported_reason = "security " + quoteText(security) + " is not supported";
      }
    } else {
      out.kind = OutboundKind::kUnsupported;
      out.unsupported_reason = "protocol " + quoteText(out.protocol) + " is not supported";
    }
    // An unsupported outbound is kept in the list. Dropping it would shift the positions rules
    // refer to, make its tag unknown, and could promote another outbound to first place, which is
    // the default route.
    if (out.kind == OutboundKind::kUnsupported) {
      config.notes.push_back(name + ": " + out.unsupported_reason +
                             " by this core; its connections are refused");
    }
    config.outbounds.push_back(std::move(out));
  }
  return {};
}

// Lowers the entry, then splits off its prefix: "Domain:Example.com" becomes a suffix pattern for
// "example.com", and a plain "example" a substring pattern. The forms that cannot be matched leave
// the value empty, which the end of the function turns into kNever. The caller keeps noted_regexp
// across all rules, so the regexp note appears once for a document.
DomainPattern domainPattern(std::string_view entry, CoreConfig& config, bool& noted_regexp) {
  const std::string text = AsciiLower(trim(entry));
  auto after = [&](std::string_view prefix) { return text.substr(prefix.size()); };
  DomainPattern pattern;
  if (text.starts_with("full:")) {
    pattern = {DomainPattern::Kind::kFull, after("full:")};
  } else if (text.starts_with("domain:")) {
    pattern = {DomainPattern::Kind::kSuffix, after("domain:")};
  } else if (text.starts_with("keyword:")) {
    pattern = {DomainPattern::Kind::kSubstring, after("keyword:")};
  } else if (text.starts_with("geosite:")) {
    config.uses_geosite = true;
  } else if (text.starts_with("regexp:")) {
    if (!noted_regexp) {
      config.notes.push_back("regexp: domain entries are never matched by this core");
      noted_regexp = true;
    }
  } else if (text.find(':') != std::string::npos) {
    // ext:, dotless: and other list forms this core cannot read.
  } else {
    pattern = {DomainPattern::Kind::kSubstring, text};
  }
  // Without this, "keyword:" would match every host, because an empty text is found in any string.
  if (pattern.kind != DomainPattern::Kind::kNever && pattern.value.empty()) {
    pattern.kind = DomainPattern::Kind::kNever;
  }
  return pattern;
}

// Gives nullopt for a malformed entry, which fails the load, but a pattern marked never for lists
// that are well formed and cannot be looked up here. The other entries of such a rule can still
// match.
std::optional<IpPattern> ipPattern(std::string_view entry, CoreConfig& config) {
  const std::string text = AsciiLower(trim(entry));
  IpPattern pattern;
  if (text.starts_with("geoip:")) {
    config.uses_geoip = true;
    pattern.never = true;
    return pattern;
  }
  if (text.starts_with("ext:") || text.starts_with("ext-ip:")) {
    pattern.never = true;
    return pattern;
  }
  const size_t slash = text.find('/');
  // Without a slash the count is npos, so substr takes the whole text.
  std::optional<IpAddress> address = ParseIp(text.substr(0, slash));
  if (!address) return std::nullopt;
  // ParseIp folds IPv4-mapped addresses into IPv4, so a colon in the text of an address that came
  // back as IPv4 shows it was written in the mapped form.
  const bool mapped = !address->v6 && text.substr(0, slash).find(':') != std::string::npos;
  const int bits = address->v6 ? 128 : 32;
  pattern.network = *address;
  pattern.prefix = bits;
  if (slash != std::string::npos) {
    const std::string digits = text.substr(slash + 1);
    // The digit check rules out signs and spaces, and three digits at most keep std::stoi from
    // throwing.
    if (digits.empty() || digits.size() > 3 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    int prefix = std::stoi(digits);
    // An IPv4-mapped network counts its prefix over the IPv6 form.
    if (mapped) prefix -= 96;
    if (prefix < 0 || prefix > bits) return std::nullopt;
    pattern.prefix = prefix;
  }
  return pattern;
}

// Reads one number or a comma-separated text: "80,1000-2000" gives {80, 80} and {1000, 2000}. Both
// ends are included. One bad item, such as "20-10" or the empty one in "80,,443", rejects the
// whole value.
std::optional<std::vector<PortRange>> portRanges(const json& value) {
  std::vector<PortRange> out;
  if (value.is_number_integer()) {
    std::optional<int> port = portFrom(value);
    if (!port) return std::nullopt;
    out.push_back({*port, *port});
    return out;
  }
  if (!value.is_string()) return std::nullopt;
  std::stringstream items(value.get<std::string>());
  std::string item;
  while (std::getline(items, item, ',')) {
    item = trim(item);
    const size_t dash = item.find('-');
    // Each half is wrapped as a JSON text so that portFrom applies its range check and trimming;
    // "1000 - 2000" is therefore accepted.
    std::optional<int> from = portFrom(json(item.substr(0, dash)));
    std::optional<int> to =
        dash == std::string::npos ? from : portFrom(json(item.substr(dash + 1)));
    if (!from || !to || *from > *to) return std::nullopt;
    out.push_back({*from, *to});
  }
  // An empty text yields no items at all, so it has to be caught after the loop.
  if (out.empty()) return std::nullopt;
  return out;
}

// The result has three states: true when tcp is named, false when it is not, and nullopt for an
// unknown name or a wrong type. "tcp,udp" gives true and "udp" gives false. Commas are split only
// in a single text, not inside list items.
std::optional<bool> networkHasTcp(const json& value) {
  std::vector<std::string> names;
  if (value.is_string()) {
    std::stringstream items(value.get<std::string>());
    std::string item;
    while (std::getline(items, item, ',')) names.push_back(AsciiLower(trim(item)));
  } else if (auto list = textsFrom(value)) {
    for (const std::string& item : *list) names.push_back(AsciiLower(trim(item)));
  } else {
    return std::nullopt;
  }
  bool tcp = false;
  for (const std::string& name : names) {
    if (name == "tcp") {
      tcp = true;
    } else if (name != "udp" && !name.empty()) {
      return std::nullopt;
    }
  }
  return tcp;
}

// Conditions this core cannot evaluate: a rule that has one never matches.
constexpr const char* kUnevaluable[] = {"process",   "source",     "sourceIP", "sourcePort",
                                        "user",      "protocol",   "attrs",    "localIP",
                                        "localPort", "vlessRoute", "webhook"};

std::expected<void, std::string> readRouting(const json& doc, CoreConfig& config) {
  auto routing = doc.find("routing");
  if (routing == doc.end()) return {};
  if (!routing->is_object()) return Failure("routing is not an object");
  const std::string strategy = textAt(*routing, "domainStrategy");
  if (strategy.empty() || strategy == "AsIs") {
    config.domain_strategy = DomainStrategy::kAsIs;
  } else if (strategy == "IPIfNonMatch") {
    config.domain_strategy = DomainStrategy::kIPIfNonMatch;
  } else if (strategy == "IPOnDemand") {
    config.domain_strategy = DomainStrategy::kIPOnDemand;
  } else {
    return Failure("routing: unknown domainStrategy " + quoteText(strategy));
  }
  if (routing->contains("balancers")) {
    config.notes.push_back("routing: balancers are not supported by this core; ignored");
  }
  auto rules = routing->find("rules");
  if (rules == routing->end()) return {};
  if (!rules->is_array()) return Failure("routing: rules is not a list");

  // Maps each tag to its position, which is what Route returns. The positions stay right only
  // while config.outbounds is not reordered afterwards.
  std::map<std::string, int> outbounds;
  for (size_t i = 0; i < config.outbounds.size(); ++i) {
    outbounds.emplace(config.outbounds[i].tag, static_cast<int>(i));
  }
  bool noted_regexp = false;
  for (size_t i = 0; i < rules->size(); ++i) {
    const json& item = (*rules)[i];
    const std::string name = "routing rule " + std::to_string(i);
    if (!item.is_object()) return Failure(name + " is not an object");
    if (item.contains("type") && textAt(item, "type") != "field") {
      return Failure(name + ": type must be \"field\"");
    }
    Rule rule;
    bool has_condition = false;
    for (const char* key : {"domain", "domains"}) {
      if (!item.contains(key)) continue;
      has_condition = true;
      auto entries = textsFrom(item[key]);
      if (!entries) return Failure(name + ": " + key + " must be a list of texts");
      // "domain" and "domains" feed one list, so a host matching an entry of either satisfies the
      // condition. The list exists even when no entries follow, and an empty one matches nothing;
      // leaving it unset would drop the condition and widen the rule.
      if (!rule.domains) rule.domains.emplace();
      for (const std::string& entry : *entries) {
        rule.domains->push_back(domainPattern(entry, config, noted_regexp));
      }
    }
    if (item.contains("ip")) {
      has_condition = true;
      auto entries = textsFrom(item["ip"]);
      if (!entries) return Failure(name + ": ip must be a list of texts");
      rule.ips.emplace();
      for (const std::string& entry : *entries) {
        std::optional<IpPattern> pattern = ipPattern(entry, config);
        if (!pattern) return Failure(name + ": invalid ip entry " + quoteText(entry));
        rule.ips->push_back(*pattern);
      }
    }
    if (item.contains("port")) {
      has_condition = true;
      rule.ports = portRanges(item["port"]);
      if (!rule.ports) return Failure(name + ": invalid port");
    }
    if (item.contains("network")) {
      has_condition = true;
      rule.network_tcp = networkHasTcp(item["network"]);
      // Tests whether a value is present, not whether it is true: a rule for udp only holds false
      // here and is valid.
      if (!rule.network_tcp) return Failure(name + ": invalid network");
    }
    if (item.contains("inboundTag")) {
      has_condition = true;
      rule.inbound_tags = textsFrom(item["inboundTag"]);
      if (!rule.inbound_tags) return Failure(name + ": inboundTag must be a list of texts");
    }
    for (const char* key : kUnevaluable) {
      if (!item.contains(key)) continue;
      has_condition = true;
      // The condition is recorded and not ignored, since a rule without it would catch more
      // connections than the document allows.
      rule.unevaluable = true;
      config.notes.push_back(name + ": condition " + quoteText(key) +
                             " cannot be evaluated by this core; the rule never matches");
    }
    // A rule with no conditions would match every connection and hide all rules after it.
    if (!has_condition) return Failure(name + " has no conditions");

    rule.outbound_tag = textAt(item, "outboundTag");
    if (rule.outbound_tag.empty()) {
      // outboundTag wins when both are given. With only a balancerTag the rule is kept but can
      // never match, so its connections go on to later rules or the default.
      if (textAt(item, "balancerTag").empty()) return Failure(name + " has no outboundTag");
      rule.unevaluable = true;
      config.notes.push_back(name + ": balancers are not supported; the rule never matches");
    } else {
      auto found = outbounds.find(rule.outbound_tag);
      if (found == outbounds.end()) {
        return Failure(name + ": no outbound is tagged " + quoteText(rule.outbound_tag));
      }
      // The tag is resolved at load time, so a misspelled tag stops the load and routing needs no
      // lookup.
      rule.outbound_index = found->second;
    }
    config.rules.push_back(std::move(rule));
  }
  return {};
}

std::expected<void, std::string> readMetrics(const json& doc, CoreConfig& config) {
  auto metrics = doc.find("metrics");
  if (metrics != doc.end()) {
    if (!metrics->is_object()) return Failure("metrics is not an object");
    const std::string listen = trim(textAt(*metrics, "listen"));
    if (listen.empty()) {
      config.notes.push_back("metrics: only a listen address is served by this core; ignored");
    } else {
      const size_t colon = listen.rfind(':');
      std::string host = colon == std::string::npos ? "" : listen.substr(0, colon);
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
      }
      std::optional<int> port =
          colon == std::string::npos ? std::nullopt : portFrom(json(listen.substr(colon + 1)));
      if (host.empty()) host = "0.0.0.0";
      if (!port || !ParseIp(host)) {
        return Failure("metrics: invalid listen address " + quoteText(listen));
      }
      config.metrics_host = host;
      config.metrics_port = *port;
    }
  }
  auto policy = doc.find("policy");
  if (policy != doc.end() && policy->is_object()) {
    const json system = policy->value("system", json::object());
    if (system.is_object()) {
      // Both counters are set only from a well-formed policy.system; a policy of another type is
      // passed over without an error or a note.
      config.count_uplink = trueAt(system, "statsOutboundUplink");
      config.count_downlink = trueAt(system, "statsOutboundDownlink");
    }
  }
  for (const char* key : {"api", "dns", "fakedns", "reverse"}) {
    if (doc.contains(key)) {
      config.notes.push_back(std::string(key) + ": not supported by this core; ignored");
    }
  }
  return {};
}

// Patterns are in lower case and the host is compared as given, so callers need to pass a
// lower-case host for a match.
bool domainMatches(const DomainPattern& pattern, const std::string& host) {
  switch (pattern.kind) {
    case DomainPattern::Kind::kFull:
      return host == pattern.value;
    case DomainPattern::Kind::kSuffix:
      // The character before the suffix must be a dot: "example.com" matches itself and
      // "a.example.com" but not "notexample.com". The size test comes first so the index cannot go
      // below zero.
      return host == pattern.value ||
             (host.size() > pattern.value.size() && host.ends_with(pattern.value) &&
              host[host.size() - pattern.value.size() - 1] == '.');
    case DomainPattern::Kind::kSubstring:
      return host.find(pattern.value) != std::string::npos;
    case DomainPattern::Kind::kNever:
      return false;
  }
  return false;
}

bool ipMatches(const IpPattern& pattern, const IpAddress& address) {
  // Families must agree before bytes are compared, as an IPv4 address fills only the first four.
  if (pattern.never || pattern.network.v6 != address.v6) return false;
  int bits = pattern.prefix;
  for (size_t i = 0; bits > 0; ++i, bits -= 8) {
    const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((pattern.network.bytes[i] & mask) != (address.bytes[i] & mask)) return false;
  }
  return true;
}

// All conditions present must hold, while within one condition a single matching entry is enough.
// Conditions that are unset are skipped.
bool ruleMatches(const Rule& rule, const RouteQuery& query, bool literal,
                 const std::vector<IpAddress>& ips) {
  if (rule.unevaluable || rule.outbound_index < 0) return false;
  // Queries are treated as TCP connections, so a rule whose networks leave out tcp cannot apply.
  if (rule.network_tcp && !*rule.network_tcp) return false;
  if (rule.inbound_tags && std::find(rule.inbound_tags->begin(), rule.inbound_tags->end(),
                                     query.inbound_tag) == rule.inbound_tags->end()) {
    return false;
  }
  if (rule.ports && std::none_of(rule.ports->begin(), rule.ports->end(), [&](const PortRange& r) {
        return query.port >= r.from && query.port <= r.to;
      })) {
    return false;
  }
  if (rule.domains) {
    // For a literal address a domain condition fails outright; otherwise a substring pattern such
    // as "10" would match the digits of an address.
    if (literal) return false;
    if (std::none_of(rule.domains->begin(), rule.domains->end(),
                     [&](const DomainPattern& p) { return domainMatches(p, query.host); })) {
      return false;
    }
  }
  if (rule.ips) {
    bool any = false;
    for (const IpAddress& address : ips) {
      for (const IpPattern& pattern : *rule.ips) any = any || ipMatches(pattern, address);
    }
    // A name not yet resolved, or resolved to nothing, arrives with no addresses, so a rule with
    // an ip condition does not match it.
    if (!any) return false;
  }
  return true;
}

}  // namespace

std::optional<IpAddress> ParseIp(std::string_view text) {
  // INET6_ADDRSTRLEN counts the closing null, so longer texts cannot be addresses. The copy below
  // supplies the null that inet_pton needs and a string_view may lack.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string copy(text);
  IpAddress address;
  if (inet_pton(AF_INET, copy.c_str(), address.bytes.data()) == 1) return address;
  if (inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) != 1) return std::nullopt;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(address.bytes.data(), kMapped, sizeof kMapped) == 0) {
    std::memmove(address.bytes.data(), address.bytes.data() + 12, 4);
    std::fill(address.bytes.begin() + 4, address.bytes.end(), 0);
    return address;
  }
  address.v6 = true;
  return address;
}

// Expects the form ParseIp makes, with IPv4 in the first four bytes. A mapped address therefore
// prints in dotted form, not as it was written.
std::string FormatIp(const IpAddress& address) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(address.v6 ? AF_INET6 : AF_INET, address.bytes.data(), text, sizeof text);
  return text;
}

std::expected<CoreConfig, std::string> ParseCoreConfig(std::string_view text) {
  json doc;
  try {
    doc = json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Failure(std::string("invalid JSON: ") + e.what());
  }
  if (!doc.is_object()) return Failure("the document is not a JSON object");
  CoreConfig config;
  // The readers report expected problems by value; this catches exceptions the JSON library may
  // still throw while members are read. The first error ends the load, so no half-filled config is
  // returned.
  try {
    if (auto read = readInbounds(doc, config); !read) return Failure(read.error());
    if (auto read = readOutbounds(doc, config); !read) return Failure(read.error());
    if (auto read = readRouting(doc, config); !read) return Failure(read.error());
    if (auto read = readMetrics(doc, config); !read) return Failure(read.error());
  } catch (const std::exception& e) {
    return Failure(std::string("unreadable document: ") + e.what());
  }
  return config;
}

std::expected<CoreConfig, std::string> LoadCoreConfig(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return Failure("cannot open " + path + ": " + std::strerror(errno));
  std::stringstream content;
  // An empty file leaves the content empty, and the parser then reports it as invalid JSON.
  content << file.rdbuf();
  if (file.bad()) return Failure("cannot read " + path);
  return ParseCoreConfig(content.str());
}

// Returns a position in config.outbounds, or -1 when there are none. The first matching rule wins,
// so rule order matters. A literal address is used directly and the resolver is not called for it.
int Route(const CoreConfig& config, const RouteQuery& query, const Resolver& resolve) {
  const std::optional<IpAddress> literal = ParseIp(query.host);
  std::vector<IpAddress> ips;
  if (literal) ips.push_back(*literal);
  bool resolved = false;
  for (const Rule& rule : config.rules) {
    // The name is looked up at the first rule with an ip condition, before its other conditions
    // are checked. The flag is set even when no address is found, so a failing name is not looked
    // up again for each later rule.
    if (rule.ips && !literal && !resolved &&
        config.domain_strategy == DomainStrategy::kIPOnDemand) {
      ips = resolve(query.host);
      resolved = true;
    }
    if (ruleMatches(rule, query, literal.has_value(), ips)) return rule.outbound_index;
  }
  if (!literal && !resolved && config.domain_strategy == DomainStrategy::kIPIfNonMatch) {
    ips = resolve(query.host);
    if (!ips.empty()) {
      for (const Rule& rule : config.rules) {
        if (ruleMatches(rule, query, false, ips)) return rule.outbound_index;
      }
    }
  }
  // The first outbound listed is the default for connections no rule claims, whatever its kind.
  return config.outbounds.empty() ? -1 : 0;
}

}  // namespace velmora::core_standin
