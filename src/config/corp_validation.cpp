/*
 * Turns typed subnets and host entries into canonical, de-duplicated text, or stops with the first
 * refusal. ValidateCorpInput works on the copy NormalizeCorp returns: it checks both list sizes,
 * sends each subnet through canonicalIPv4Prefix and each host through validHostName and the
 * address parser, and collects the results in new lists. The copy receives those lists after every
 * entry has passed, so a refusal never hands back half-converted settings.
 */
#include "config/corp_validation.h"

#include <algorithm>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "common/ip.h"
#include "common/text.h"

namespace velmora::config {
namespace {

// One host name label after another: ASCII lower-case letters, digits and
// hyphens, 1 to 63 characters, beginning and ending with a letter or digit.
bool validHostName(std::string_view name) {
  if (name.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t end = name.find('.', start);
    // An empty label covers leading, doubled and trailing dots: "a..corp" yields "a", then "". A
    // final dot is therefore refused here, and the caller has to strip it first.
    std::string_view label =
        name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || text::IsAsciiDigit(c) || c == '-';
      if (!ok) return false;
    }
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace

Result<std::string> canonicalIPv4Prefix(std::string_view input) {
  std::string replaced(input);
  for (char& c : replaced) {
    if (c == '\\') c = '/';
  }
  std::string s = text::TrimSpace(replaced);
  if (s.empty()) return std::string();

  if (s.find('/') == std::string::npos) {
    auto address = ip::ParseIPv4OrMapped(s);
    if (!address) return Fail("ожидался IPv4-адрес или CIDR");
    return ip::FormatIPv4(*address) + "/32";
  }
  // An IPv4-mapped network counts as its IPv4 part.
  auto prefix = ip::ParsePrefix(s);
  // A text that does not parse and a network with no IPv4 part, such as fd00::/8, both end up as
  // nullopt and share one refusal.
  std::optional<ip::IPv4Prefix> v4 = prefix ? ip::UnmapPrefix(*prefix) : std::nullopt;
  if (!v4) return Fail("ожидался IPv4 CIDR");
  if (v4->bits == 0) return Fail("маршрут 0.0.0.0/0 несовместим с раздельной маршрутизацией");
  return ip::FormatIPv4Prefix(v4->Network());
}

Result<Corp> ValidateCorpInput(const Corp& input) {
  Corp corp = NormalizeCorp(input);
  if (corp.subnets.size() > static_cast<size_t>(kMaxCorpSubnets)) {
    return Fail(fmt::format("слишком много корпоративных подсетей (максимум {})", kMaxCorpSubnets));
  }
  if (corp.hosts.size() > static_cast<size_t>(kMaxCorpHosts)) {
    return Fail(fmt::format("слишком много корпоративных хостов (максимум {})", kMaxCorpHosts));
  }

  std::vector<std::string> subnets;
  for (const std::string& entry : corp.subnets) {
    auto canonical = canonicalIPv4Prefix(entry);
    if (!canonical) {
      return Fail("некорректная корпоративная подсеть " + text::Quote(text::TrimSpace(entry)),
                  canonical.error());
    }
    if (canonical->empty()) continue;
    if (std::find(subnets.begin(), subnets.end(), *canonical) != subnets.end()) continue;
    subnets.push_back(std::move(*canonical));
  }

  std::vector<HostEntry> hosts;
  std::map<std::string, std::string> seen;  // name -> address kept
  for (const HostEntry& entry : corp.hosts) {
    std::string domain = text::TrimSpace(entry.domain);
    std::string name = text::ToLower(domain);
    // At most one final dot is removed; "corp.." keeps one and fails on its empty label.
    if (!name.empty() && name.back() == '.') name.pop_back();
    std::string address = text::TrimSpace(entry.ip);
    // A wholly blank row is skipped, while a row with just one side filled in goes on and is
    // refused below.
    if (name.empty() && address.empty()) continue;
    if (name.empty() || name.size() > 253 || !validHostName(name)) {
      return Fail("некорректное доменное имя корпоративного хоста " + text::Quote(domain));
    }
    auto parsed = ip::ParseIPv4OrMapped(address);
    if (!parsed) {
      return Fail(fmt::format("некорректный IPv4-адрес для {}: {}", name, text::Quote(address)));
    }
    std::string dotted = ip::FormatIPv4(*parsed);
    auto it = seen.find(name);
    if (it != seen.end()) {
      if (it->second == dotted) continue;
      return Fail(fmt::format("для {} указаны разные IP-адреса", name));
    }
    seen.emplace(name, dotted);
    hosts.push_back(HostEntry{name, dotted});
  }

  corp.subnets = std::move(subnets);
  corp.hosts = std::move(hosts);
  return corp;
}

}  // namespace velmora::config
