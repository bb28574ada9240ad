#include "config/corp_validation.h"

#include <algorithm>
#include <array>
#include <map>

#include <fmt/format.h>

#include "common/text.h"

namespace velmora::config {
namespace {

using Bytes16 = std::array<uint8_t, 16>;

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four decimal octets without leading zeros, as strict parsers of IP
// addresses read them (a leading zero would mean octal to some readers).
std::optional<uint32_t> parseDotted(std::string_view s) {
  uint32_t value = 0;
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
    size_t start = i;
    uint32_t octet = 0;
    while (i < s.size() && isDigit(s[i]) && i - start < 3) {
      octet = octet * 10 + static_cast<uint32_t>(s[i] - '0');
      ++i;
    }
    size_t len = i - start;
    if (len == 0 || octet > 255 || (len > 1 && s[start] == '0')) return std::nullopt;
    value = (value << 8) | octet;
  }
  if (i != s.size()) return std::nullopt;
  return value;
}

// An IPv6 address in text form (groups of one to four hexadecimal digits, one
// "::" for a run of zero groups, an optional dotted IPv4 tail). Zones are
// refused: nothing here has a use for link-local scope.
std::optional<Bytes16> parseIPv6(std::string_view s) {
  Bytes16 out{};
  int n = 0;
  int ellipsis = -1;
  size_t i = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
  } else if (!s.empty() && s[0] == ':') {
    return std::nullopt;
  }
  while (i < s.size()) {
    if (n >= 16) return std::nullopt;
    size_t j = i;
    uint32_t group = 0;
    while (j < s.size() && j - i < 5 && hexValue(s[j]) >= 0) {
      group = group * 16 + static_cast<uint32_t>(hexValue(s[j]));
      ++j;
    }
    if (j == i || j - i > 4) return std::nullopt;
    if (j < s.size() && s[j] == '.') {
      if (n > 12) return std::nullopt;
      auto v4 = parseDotted(s.substr(i));
      if (!v4) return std::nullopt;
      out[n++] = static_cast<uint8_t>(*v4 >> 24);
      out[n++] = static_cast<uint8_t>(*v4 >> 16);
      out[n++] = static_cast<uint8_t>(*v4 >> 8);
      out[n++] = static_cast<uint8_t>(*v4);
      i = s.size();
      break;
    }
    out[n++] = static_cast<uint8_t>(group >> 8);
    out[n++] = static_cast<uint8_t>(group);
    i = j;
    if (i == s.size()) break;
    if (s[i] != ':') return std::nullopt;
    ++i;
    if (i < s.size() && s[i] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = n;
      ++i;
    } else if (i == s.size()) {
      return std::nullopt;  // a single trailing colon
    }
  }
  if (n < 16) {
    if (ellipsis < 0) return std::nullopt;
    int shift = 16 - n;
    for (int k = n - 1; k >= ellipsis; --k) out[k + shift] = out[k];
    for (int k = ellipsis; k < ellipsis + shift; ++k) out[k] = 0;
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one zero group
  }
  return out;
}

// The IPv4 part of an IPv4-mapped IPv6 address (::ffff:a.b.c.d).
std::optional<uint32_t> mappedIPv4(const Bytes16& b) {
  for (int k = 0; k < 10; ++k) {
    if (b[k] != 0) return std::nullopt;
  }
  if (b[10] != 0xff || b[11] != 0xff) return std::nullopt;
  return (uint32_t{b[12]} << 24) | (uint32_t{b[13]} << 16) | (uint32_t{b[14]} << 8) |
         uint32_t{b[15]};
}

// A prefix length: decimal digits, no sign and no leading zero.
std::optional<int> parsePrefixLength(std::string_view s, int max) {
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  int value = 0;
  for (char c : s) {
    if (!isDigit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

uint32_t maskOf(int bits) {
  return bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
}

// One host name label after another: ASCII lower-case letters, digits and
// hyphens, 1 to 63 characters, beginning and ending with a letter or digit.
bool validHostName(std::string_view name) {
  if (name.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t end = name.find('.', start);
    std::string_view label =
        name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || isDigit(c) || c == '-';
      if (!ok) return false;
    }
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace

std::optional<uint32_t> ParseIPv4(std::string_view text) {
  if (text.find(':') == std::string_view::npos) return parseDotted(text);
  auto v6 = parseIPv6(text);
  if (!v6) return std::nullopt;
  return mappedIPv4(*v6);
}

std::optional<std::array<uint8_t, 16>> ParseIPv6(std::string_view text) {
  return parseIPv6(text);
}

std::string FormatIPv4(uint32_t address) {
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xff, (address >> 8) & 0xff,
                     address & 0xff);
}

Result<std::string> canonicalIPv4Prefix(std::string_view input) {
  std::string replaced(input);
  for (char& c : replaced) {
    if (c == '\\') c = '/';
  }
  std::string s = text::TrimSpace(replaced);
  if (s.empty()) return std::string();

  size_t slash = s.find('/');
  if (slash == std::string::npos) {
    auto address = ParseIPv4(s);
    if (!address) return Fail("ожидался IPv4-адрес или CIDR");
    return FormatIPv4(*address) + "/32";
  }

  std::string_view addressText = std::string_view(s).substr(0, slash);
  std::string_view bitsText = std::string_view(s).substr(slash + 1);
  uint32_t address = 0;
  int bits = 0;
  if (addressText.find(':') != std::string_view::npos) {
    // An IPv4-mapped network counts as its IPv4 part; its first 96 bits are the
    // mapping prefix, so a shorter length would cover more than IPv4.
    auto v6 = parseIPv6(addressText);
    auto length = parsePrefixLength(bitsText, 128);
    std::optional<uint32_t> v4 = v6 ? mappedIPv4(*v6) : std::nullopt;
    if (!v4 || !length || *length < 96) return Fail("ожидался IPv4 CIDR");
    address = *v4;
    bits = *length - 96;
  } else {
    auto v4 = parseDotted(addressText);
    auto length = parsePrefixLength(bitsText, 32);
    if (!v4 || !length) return Fail("ожидался IPv4 CIDR");
    address = *v4;
    bits = *length;
  }
  if (bits == 0) return Fail("маршрут 0.0.0.0/0 несовместим с раздельной маршрутизацией");
  return fmt::format("{}/{}", FormatIPv4(address & maskOf(bits)), bits);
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
    if (!name.empty() && name.back() == '.') name.pop_back();
    std::string address = text::TrimSpace(entry.ip);
    if (name.empty() && address.empty()) continue;
    if (name.empty() || name.size() > 253 || !validHostName(name)) {
      return Fail("некорректное доменное имя корпоративного хоста " + text::Quote(domain));
    }
    auto parsed = ParseIPv4(address);
    if (!parsed) {
      return Fail(fmt::format("некорректный IPv4-адрес для {}: {}", name, text::Quote(address)));
    }
    std::string dotted = FormatIPv4(*parsed);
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
