#include "corp/validation.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "common/idna.h"
#include "common/ip.h"
#include "common/text.h"
#include "common/url.h"
#include "config/corp_validation.h"

namespace velmora::corp {
namespace {

constexpr std::string_view kBadProfileName = "некорректное имя VPN-профиля";
constexpr std::string_view kProfileNameControl = "имя VPN-профиля содержит управляющие символы";
constexpr std::string_view kTooManyDetected = "слишком много автоматически обнаруженных маршрутов";
constexpr std::string_view kBadDetected = "некорректный автоматически обнаруженный маршрут {}";

// One label of the domain pattern: letters and digits, hyphens inside only,
// 1 to 63 characters.
bool validLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (!text::IsAsciiAlnum(label.front()) || !text::IsAsciiAlnum(label.back())) return false;
  return std::all_of(label.begin(), label.end(),
                     [](char c) { return text::IsAsciiAlnum(c) || c == '-'; });
}

bool isDecimal(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), text::IsAsciiDigit);
}

// The host of an address written as a URL with an authority
// ("scheme://user@host:port/path"); empty when it names none.
std::string urlHost(std::string_view address) {
  auto parts = url::Scan(address);
  if (!parts || !parts->authority) return "";
  auto hostPort = url::SplitHostPort(parts->hostPort);
  return hostPort ? std::string(hostPort->host) : std::string();
}

// The host of "host:port" or "[host]:port"; nullopt without a port.
std::optional<std::string> splitHostPort(std::string_view text) {
  auto hostPort = url::SplitHostPort(text);
  if (!hostPort || !hostPort->port) return std::nullopt;
  return std::string(hostPort->host);
}

bool isControl(char32_t cp) {
  return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
}

}  // namespace

std::string validIP(std::string_view input) {
  auto address = ip::ParseAddress(text::TrimSpace(input));
  return address ? ip::FormatAddress(ip::Unmap(*address)) : std::string();
}

std::string validCIDR(std::string_view input) {
  std::string s(input);
  std::replace(s.begin(), s.end(), '\\', '/');
  s = text::TrimSpace(s);
  if (s.empty()) return "";
  if (s.find('/') == std::string::npos) return ip::ParseAddress(s) ? s + "/32" : std::string();
  return ip::ParsePrefix(s) ? s : std::string();
}

std::string validDomain(std::string_view input) {
  const std::string s = text::TrimSpace(input);
  if (s.empty() || s.size() > kMaxHostNameBytes) return "";
  for (size_t start = 0;;) {
    const size_t dot = s.find('.', start);
    const std::string_view label =
        std::string_view(s).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!validLabel(label)) return "";
    if (dot == std::string::npos) return s;
    start = dot + 1;
  }
}

std::string validDiscoveryPrefix(std::string_view input) {
  const std::string cidr = validCIDR(input);
  if (cidr.empty()) return "";
  auto prefix = ip::ParsePrefix(cidr);
  std::optional<ip::IPv4Prefix> v4 = prefix ? ip::UnmapPrefix(*prefix) : std::nullopt;
  if (!v4) return "";
  const ip::IPv4Prefix network = v4->Network();
  if (network.bits == 0) return "";  // 0.0.0.0/0
  // The address as given decides, not its network: 127.1.2.3/1 is no corporate
  // prefix even though its network starts at 0.0.0.0.
  const uint32_t first = v4->address >> 24;
  const uint32_t second = (v4->address >> 16) & 0xff;
  if (first == 0 || first == 127 || first >= 224 || (first == 169 && second == 254)) return "";
  return ip::FormatIPv4Prefix(network);
}

std::vector<std::string> normalizeSubnets(const std::vector<std::string>& entries) {
  // Discovery may hand over tens of thousands of routes while the network
  // change is held: the prefixes seen are looked up in a set, not in the list.
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& entry : entries) {
    std::string prefix = validDiscoveryPrefix(entry);
    if (prefix.empty() || !seen.insert(prefix).second) continue;
    out.push_back(std::move(prefix));
  }
  return out;
}

std::vector<std::string> EffectiveSubnets(const config::Corp& corp) {
  std::vector<std::string> all = corp.subnets;
  all.insert(all.end(), corp.detected_subnets.begin(), corp.detected_subnets.end());
  return normalizeSubnets(all);
}

std::vector<std::string> effectiveActivePrefixes(const config::Corp& corp) {
  std::vector<std::string> all = EffectiveSubnets(corp);
  for (const config::HostEntry& host : corp.hosts) {
    if (std::string address = validIP(host.ip); !address.empty()) all.push_back(address + "/32");
  }
  for (const std::string& server : corp.detected_dns) {
    if (std::string address = validIP(server); !address.empty()) all.push_back(address + "/32");
  }
  return normalizeSubnets(all);
}

std::string normalizeVPNServerHost(std::string_view input) {
  std::string s;
  s.reserve(input.size());
  for (char c : input) {
    if (c != '\r') s += c;
  }
  s = text::TrimSpace(std::string_view(s).substr(0, s.find('\n')));
  const auto cut = [](char c) {
    return c == ' ' || c == '\t' || c == '"' || c == '\'' || c == '[' || c == ']';
  };
  size_t begin = 0;
  size_t end = s.size();
  while (begin < end && cut(s[begin])) ++begin;
  while (end > begin && cut(s[end - 1])) --end;
  s = s.substr(begin, end - begin);
  if (s.empty()) return "";

  std::string host = urlHost(s);
  if (host.empty()) {
    if (auto split = splitHostPort(s)) {
      host = *split;
    } else {
      host = s;
      if (size_t at = host.find_first_of("/\\", 1); at != std::string::npos) host.resize(at);
      const size_t colon = host.find(':');
      if (colon != std::string::npos && colon > 0 && host.find(':', colon + 1) == std::string::npos &&
          isDecimal(std::string_view(host).substr(colon + 1))) {
        host.resize(colon);
      }
    }
  }
  // A bracket or quote that stood before the port or path ("vpn.example]:443")
  // is at an end only now.
  begin = 0;
  end = host.size();
  while (begin < end && cut(host[begin])) ++begin;
  while (end > begin && cut(host[end - 1])) --end;
  host = host.substr(begin, end - begin);
  host = text::TrimSpace(text::ToLower(host));
  if (!host.empty() && host.back() == '.') {
    // White space that stood before the dot ("vpn.example\f.") is at the end now.
    host.pop_back();
    host = text::TrimSpace(host);
  }
  if (host.empty()) return "";
  auto ascii = idna::ToASCII(host);
  return ascii ? text::ToLower(*ascii) : host;
}

Status validateVPNProfileName(std::string_view input) {
  const std::string name = text::TrimSpace(input);
  if (name.empty()) return Fail(std::string(kNoProfile));
  if (!text::ValidUTF8(name) || text::RuneCount(name) > kMaxProfileNameChars) {
    return Fail(std::string(kBadProfileName));
  }
  for (size_t i = 0; i < name.size();) {
    const text::Rune r = text::DecodeRune(name, i);
    if (isControl(r.cp)) return Fail(std::string(kProfileNameControl));
    i += r.size;
  }
  return Ok();
}

namespace {

// The record without its credentials, copied member by member so that the
// password is never copied: the operations that check a record only build
// scripts from it. Every member is named, so that a new one is not left out
// unseen.
config::Corp withoutPassword(const config::Corp& input) {
  [[maybe_unused]] const auto& [enabled, vpnName, user, pass, subnets, hosts, autoConnect,
                                reconnectMode, reconnectAttempts, reconnectDelaySeconds,
                                autoDiscoveryDisabled, detectedSubnets, detectedDNS,
                                detectedSuffixes, discoveredAt, keptPass] = input;
  config::Corp out;
  out.enabled = enabled;
  out.vpn_name = vpnName;
  out.user = user;
  out.subnets = subnets;
  out.hosts = hosts;
  out.auto_connect = autoConnect;
  out.reconnect_mode = reconnectMode;
  out.reconnect_attempts = reconnectAttempts;
  out.reconnect_delay_seconds = reconnectDelaySeconds;
  out.auto_discovery_disabled = autoDiscoveryDisabled;
  out.detected_subnets = detectedSubnets;
  out.detected_dns = detectedDNS;
  out.detected_suffixes = detectedSuffixes;
  out.discovered_at = discoveredAt;
  return out;
}

}  // namespace

Result<config::Corp> validateCorpElevatedInput(const config::Corp& input) {
  auto corp = config::ValidateCorpInput(withoutPassword(input));
  if (!corp) return Fail(corp.error());
  const std::string name = text::TrimSpace(corp->vpn_name);
  if (auto ok = validateVPNProfileName(name); !ok) return Fail(ok.error());
  corp->vpn_name = name;
  if (corp->detected_subnets.size() > kMaxDetectedSubnets) {
    return Fail(std::string(kTooManyDetected));
  }
  for (const std::string& entry : corp->detected_subnets) {
    const std::string trimmed = text::TrimSpace(entry);
    if (trimmed.empty()) continue;
    if (validDiscoveryPrefix(trimmed).empty()) {
      return Fail(fmt::format(fmt::runtime(kBadDetected), text::Quote(trimmed)));
    }
  }
  return corp;
}

}  // namespace velmora::corp
