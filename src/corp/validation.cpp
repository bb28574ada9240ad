#include "corp/validation.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "common/idna.h"
#include "common/text.h"
#include "config/corp_validation.h"

namespace velmora::corp {
namespace {

constexpr std::string_view kNoProfile = "профиль не выбран";
constexpr std::string_view kBadProfileName = "некорректное имя VPN-профиля";
constexpr std::string_view kProfileNameControl = "имя VPN-профиля содержит управляющие символы";
constexpr std::string_view kTooManyDetected = "слишком много автоматически обнаруженных маршрутов";
constexpr std::string_view kBadDetected = "некорректный автоматически обнаруженный маршрут {}";

using Bytes16 = std::array<uint8_t, 16>;

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isAlnum(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// RFC 5952: lower-case groups without leading zeros, the longest run of two or
// more zero groups (the first of equal runs) written as "::".
std::string formatIPv6(const Bytes16& b) {
  uint16_t groups[8];
  for (int g = 0; g < 8; ++g) groups[g] = static_cast<uint16_t>((b[2 * g] << 8) | b[2 * g + 1]);
  int bestStart = -1;
  int bestLen = 1;
  for (int g = 0; g < 8;) {
    if (groups[g] != 0) {
      ++g;
      continue;
    }
    int end = g;
    while (end < 8 && groups[end] == 0) ++end;
    if (end - g > bestLen) {
      bestStart = g;
      bestLen = end - g;
    }
    g = end;
  }
  std::string out;
  for (int g = 0; g < 8; ++g) {
    if (g == bestStart) {
      out += "::";
      g += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[g]);
  }
  return out;
}

// A prefix length: decimal digits without a sign or leading zero, at most `max`.
bool validPrefixLength(std::string_view s, int max) {
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return false;
  int value = 0;
  for (char c : s) {
    if (!isDigit(c)) return false;
    value = value * 10 + (c - '0');
  }
  return value <= max;
}

// One label of the domain pattern: letters and digits, hyphens inside only,
// 1 to 63 characters.
bool validLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (!isAlnum(label.front()) || !isAlnum(label.back())) return false;
  return std::all_of(label.begin(), label.end(), [](char c) { return isAlnum(c) || c == '-'; });
}

std::string replaceBackslashes(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

bool isDecimal(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isDigit);
}

// The host of an address written as a URL with an authority
// ("scheme://user@host:port/path"); empty when it has none.
std::string urlHost(std::string_view text) {
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return "";
  const std::string_view scheme = text.substr(0, sep);
  const bool schemeOk =
      (scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z');
  if (!schemeOk || !std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return isAlnum(c) || c == '+' || c == '-' || c == '.';
      })) {
    return "";
  }
  std::string_view authority = text.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return "";
    return std::string(authority.substr(1, close - 1));
  }
  if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    authority = authority.substr(0, colon);
  }
  return std::string(authority);
}

// The host of "host:port" or "[host]:port" (one colon outside brackets);
// nullopt when the text is not of that form.
std::optional<std::string> splitHostPort(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    return std::string(host);
  }
  if (host.find_first_of(":[]") != std::string_view::npos) return std::nullopt;
  if (text.substr(colon + 1).find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return std::string(host);
}

bool isControl(char32_t cp) {
  return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
}

}  // namespace

std::string validIP(std::string_view input) {
  const std::string s = text::TrimSpace(input);
  if (s.find(':') == std::string::npos) {
    auto v4 = config::ParseIPv4(s);
    return v4 ? config::FormatIPv4(*v4) : std::string();
  }
  // An IPv4-mapped address reads as its IPv4 part.
  if (auto v4 = config::ParseIPv4(s)) return config::FormatIPv4(*v4);
  auto v6 = config::ParseIPv6(s);
  return v6 ? formatIPv6(*v6) : std::string();
}

std::string validCIDR(std::string_view input) {
  const std::string s = text::TrimSpace(replaceBackslashes(input));
  if (s.empty()) return "";
  const size_t slash = s.find('/');
  if (slash == std::string::npos) return validIP(s).empty() ? std::string() : s + "/32";
  const std::string_view address = std::string_view(s).substr(0, slash);
  const std::string_view bits = std::string_view(s).substr(slash + 1);
  if (address.find(':') == std::string_view::npos) {
    if (!config::ParseIPv4(address) || !validPrefixLength(bits, 32)) return "";
  } else if (!config::ParseIPv6(address) || !validPrefixLength(bits, 128)) {
    return "";
  }
  return s;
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
  const std::string prefix = validCIDR(input);
  if (prefix.empty()) return "";
  auto canonical = config::canonicalIPv4Prefix(prefix);
  if (!canonical || canonical->empty() || *canonical == "0.0.0.0/0") return "";
  // The address as given decides, not its network: 127.1.2.3/1 is no corporate
  // prefix even though its network starts at 0.0.0.0.
  auto address = config::ParseIPv4(std::string_view(prefix).substr(0, prefix.find('/')));
  if (!address) return "";
  const uint32_t first = *address >> 24;
  const uint32_t second = (*address >> 16) & 0xff;
  if (first == 0 || first == 127 || first >= 224 || (first == 169 && second == 254)) return "";
  return *canonical;
}

std::vector<std::string> normalizeSubnets(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const std::string& entry : entries) {
    std::string prefix = validDiscoveryPrefix(entry);
    if (prefix.empty() || std::find(out.begin(), out.end(), prefix) != out.end()) continue;
    out.push_back(std::move(prefix));
  }
  return out;
}

std::vector<std::string> EffectiveSubnets(const config::Corp& corp) {
  std::vector<std::string> all = corp.subnets;
  all.insert(all.end(), corp.detected_subnets.begin(), corp.detected_subnets.end());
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
  host = text::TrimSpace(text::ToLower(host));
  if (!host.empty() && host.back() == '.') host.pop_back();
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

Result<config::Corp> validateCorpElevatedInput(const config::Corp& input) {
  auto corp = config::ValidateCorpInput(input);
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
