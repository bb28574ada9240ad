#include "common/ip.h"

#include <fmt/format.h>

#include "common/text.h"

namespace velmora::ip {
namespace {

using Bytes16 = std::array<uint8_t, 16>;

// The ten zero bytes and two 0xff bytes in front of an IPv4-mapped address.
constexpr int kMappedPrefixBits = 96;

// Four decimal octets without leading zeros, the whole text.
std::optional<uint32_t> parseDotted(std::string_view s) {
  uint32_t value = 0;
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
    const size_t start = i;
    uint32_t octet = 0;
    while (i < s.size() && text::IsAsciiDigit(s[i]) && i - start < 3) {
      octet = octet * 10 + static_cast<uint32_t>(s[i] - '0');
      ++i;
    }
    const size_t len = i - start;
    if (len == 0 || octet > 255 || (len > 1 && s[start] == '0')) return std::nullopt;
    value = (value << 8) | octet;
  }
  if (i != s.size()) return std::nullopt;
  return value;
}

// The sixteen bytes of an IPv6 address in text form, the whole text.
std::optional<Bytes16> parseIPv6(std::string_view s) {
  Bytes16 out{};
  int n = 0;          // bytes written
  int ellipsis = -1;  // where "::" stands, in bytes
  size_t i = 0;
  if (s.starts_with("::")) {
    ellipsis = 0;
    i = 2;
  } else if (s.starts_with(':')) {
    return std::nullopt;
  }
  while (i < s.size()) {
    if (n >= 16) return std::nullopt;
    size_t j = i;
    uint32_t group = 0;
    while (j < s.size() && j - i < 5 && text::IsHexDigit(s[j])) {
      group = group * 16 + static_cast<uint32_t>(text::HexValue(s[j]));
      ++j;
    }
    if (j == i || j - i > 4) return std::nullopt;
    if (j < s.size() && s[j] == '.') {
      // A dotted tail takes the last four bytes and ends the address.
      if (n > 12) return std::nullopt;
      auto v4 = parseDotted(s.substr(i));
      if (!v4) return std::nullopt;
      for (int shift = 24; shift >= 0; shift -= 8) out[n++] = static_cast<uint8_t>(*v4 >> shift);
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
    const int shift = 16 - n;
    for (int k = n - 1; k >= ellipsis; --k) out[k + shift] = out[k];
    for (int k = ellipsis; k < ellipsis + shift; ++k) out[k] = 0;
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one zero group
  }
  return out;
}

// A prefix length: decimal digits, no sign and no leading zero, at most `max`.
std::optional<int> parseLength(std::string_view s, int max) {
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  int value = 0;
  for (char c : s) {
    if (!text::IsAsciiDigit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

uint32_t lastFour(const Bytes16& b) {
  return uint32_t{b[12]} << 24 | uint32_t{b[13]} << 16 | uint32_t{b[14]} << 8 | uint32_t{b[15]};
}

bool hasMappedPrefix(const Bytes16& b) {
  for (int k = 0; k < 10; ++k) {
    if (b[k] != 0) return false;
  }
  return b[10] == 0xff && b[11] == 0xff;
}

std::string formatIPv6(const Bytes16& b) {
  if (hasMappedPrefix(b)) return "::ffff:" + FormatIPv4(lastFour(b));
  uint16_t groups[8];
  for (int k = 0; k < 8; ++k) groups[k] = static_cast<uint16_t>(b[2 * k] << 8 | b[2 * k + 1]);
  // The longest run of at least two zero groups (the first of equal ones)
  // becomes "::".
  int bestStart = -1, bestLen = 1;
  for (int k = 0; k < 8;) {
    if (groups[k] != 0) {
      ++k;
      continue;
    }
    int j = k;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - k > bestLen) {
      bestStart = k;
      bestLen = j - k;
    }
    k = j;
  }
  std::string out;
  for (int k = 0; k < 8; ++k) {
    if (k == bestStart) {
      out += "::";
      k += bestLen - 1;
      continue;
    }
    if (!out.empty() && !out.ends_with(':')) out += ':';
    out += fmt::format("{:x}", groups[k]);
  }
  return out;
}

}  // namespace

std::optional<uint32_t> ParseIPv4(std::string_view text) {
  return parseDotted(text);
}

std::optional<uint32_t> ParseIPv4OrMapped(std::string_view text) {
  auto address = ParseAddress(text);
  if (!address) return std::nullopt;
  return ToIPv4(Unmap(*address));
}

std::string FormatIPv4(uint32_t address) {
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xff, (address >> 8) & 0xff,
                     address & 0xff);
}

uint32_t IPv4Mask(int bits) {
  if (bits <= 0) return 0;
  if (bits >= 32) return ~uint32_t{0};
  return ~uint32_t{0} << (32 - bits);
}

IPv4Prefix IPv4Prefix::Network() const {
  return IPv4Prefix{address & IPv4Mask(bits), bits};
}

bool IPv4Prefix::Contains(uint32_t other) const {
  return (other & IPv4Mask(bits)) == (address & IPv4Mask(bits));
}

std::optional<IPv4Prefix> ParseIPv4Prefix(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto address = parseDotted(text.substr(0, slash));
  auto bits = parseLength(text.substr(slash + 1), 32);
  if (!address || !bits) return std::nullopt;
  return IPv4Prefix{*address, *bits};
}

std::string FormatIPv4Prefix(const IPv4Prefix& prefix) {
  return fmt::format("{}/{}", FormatIPv4(prefix.address), prefix.bits);
}

Address FromIPv4(uint32_t value) {
  Address a;
  a.family = Family::kIPv4;
  a.bytes[10] = 0xff;
  a.bytes[11] = 0xff;
  for (int k = 0; k < 4; ++k) a.bytes[12 + k] = static_cast<uint8_t>(value >> (24 - 8 * k));
  return a;
}

std::optional<uint32_t> ToIPv4(const Address& address) {
  if (!address.Is4()) return std::nullopt;
  return lastFour(address.bytes);
}

bool IsIPv4Mapped(const Address& address) {
  return address.Is6() && hasMappedPrefix(address.bytes);
}

Address Unmap(const Address& address) {
  if (!IsIPv4Mapped(address)) return address;
  Address v4 = address;
  v4.family = Family::kIPv4;
  return v4;
}

std::optional<Address> ParseAddress(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    auto v4 = parseDotted(text);
    if (!v4) return std::nullopt;
    return FromIPv4(*v4);
  }
  auto v6 = parseIPv6(text);
  if (!v6) return std::nullopt;
  return Address{Family::kIPv6, *v6};
}

std::string FormatAddress(const Address& address) {
  if (address.Is4()) return FormatIPv4(lastFour(address.bytes));
  return formatIPv6(address.bytes);
}

Prefix Prefix::Network() const {
  Prefix out = *this;
  // An IPv4 address sits in the last four bytes, behind 96 bits that stay.
  const int kept = address.Is4() ? kMappedPrefixBits + bits : bits;
  for (int k = 0; k < 16; ++k) {
    const int bitsHere = kept - 8 * k;  // how many leading bits of byte k stay
    if (bitsHere >= 8) continue;
    out.address.bytes[k] &= bitsHere <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - bitsHere));
  }
  return out;
}

std::optional<Prefix> ParsePrefix(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto address = ParseAddress(text.substr(0, slash));
  if (!address) return std::nullopt;
  auto bits = parseLength(text.substr(slash + 1), address->Is4() ? 32 : 128);
  if (!bits) return std::nullopt;
  return Prefix{*address, *bits};
}

std::string FormatPrefix(const Prefix& prefix) {
  return fmt::format("{}/{}", FormatAddress(prefix.address), prefix.bits);
}

std::optional<IPv4Prefix> UnmapPrefix(const Prefix& prefix) {
  if (prefix.address.Is4()) return IPv4Prefix{lastFour(prefix.address.bytes), prefix.bits};
  if (!IsIPv4Mapped(prefix.address) || prefix.bits < kMappedPrefixBits) return std::nullopt;
  return IPv4Prefix{lastFour(prefix.address.bytes), prefix.bits - kMappedPrefixBits};
}

}  // namespace velmora::ip
