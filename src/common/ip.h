#pragma once

// IP addresses and prefixes as text. Parsing is strict: IPv4 is exactly four
// decimal octets without leading zeros (a leading zero means octal to some
// readers), IPv6 is groups of one to four hexadecimal digits with at most one
// "::" and an optional dotted IPv4 tail; signs, blanks, zones ("%eth0") and
// prefix lengths with leading zeros are refused. Formatting gives the one
// canonical text: dotted decimal for IPv4, RFC 5952 for IPv6 (lower case, the
// longest run of two or more zero groups as "::", an IPv4-mapped address as
// "::ffff:a.b.c.d"). Pure; safe on any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::ip {

// ---- IPv4 alone, as a number in host byte order -----------------------------

// Four dotted decimal octets, nothing else.
std::optional<uint32_t> ParseIPv4(std::string_view text);
// Dotted decimal, or an IPv4-mapped IPv6 address (::ffff:a.b.c.d, also written
// with hexadecimal groups) read as the IPv4 address it carries; Windows lists
// IPv4 addresses in either form.
std::optional<uint32_t> ParseIPv4OrMapped(std::string_view text);
std::string FormatIPv4(uint32_t address);
// The network mask of a prefix length (0 to 32).
uint32_t IPv4Mask(int bits);

// An IPv4 prefix: an address and a length from 0 to 32.
struct IPv4Prefix {
  uint32_t address = 0;  // as written, host bits kept
  int bits = 0;

  // The same prefix with the host bits cleared (10.1.2.3/8 gives 10.0.0.0/8).
  IPv4Prefix Network() const;
  bool Contains(uint32_t address) const;
  bool operator==(const IPv4Prefix&) const = default;
};

// "a.b.c.d/n": a dotted address, a slash and a decimal length from 0 to 32.
std::optional<IPv4Prefix> ParseIPv4Prefix(std::string_view text);
// "a.b.c.d/n" as the prefix holds it; use Network() first for the network form.
std::string FormatIPv4Prefix(const IPv4Prefix& prefix);

// ---- Either family ----------------------------------------------------------

enum class Family { kIPv4, kIPv6 };

// An address of either family. An IPv4 address keeps its four bytes where an
// IPv4-mapped IPv6 address has them, so unmapping changes only the family.
struct Address {
  Family family = Family::kIPv4;
  // Network byte order; the default is 0.0.0.0, laid out as FromIPv4 lays it.
  std::array<uint8_t, 16> bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};

  bool Is4() const { return family == Family::kIPv4; }
  bool Is6() const { return family == Family::kIPv6; }
  bool operator==(const Address&) const = default;
};

Address FromIPv4(uint32_t address);
// The IPv4 value of an IPv4 address; none for any IPv6 address, mapped ones too
// (Unmap them first where they count as IPv4).
std::optional<uint32_t> ToIPv4(const Address& address);
// An IPv6 address of the form ::ffff:a.b.c.d.
bool IsIPv4Mapped(const Address& address);
// An IPv4-mapped address as the IPv4 address it carries; any other unchanged.
Address Unmap(const Address& address);

// An IPv4 or an IPv6 address.
std::optional<Address> ParseAddress(std::string_view text);
std::string FormatAddress(const Address& address);

// A prefix of either family: the length is 0 to 32 for IPv4, 0 to 128 for IPv6.
struct Prefix {
  Address address;  // as written, host bits kept
  int bits = 0;

  Prefix Network() const;
  bool operator==(const Prefix&) const = default;
};

// An address of either family, a slash and a decimal length.
std::optional<Prefix> ParsePrefix(std::string_view text);
std::string FormatPrefix(const Prefix& prefix);
// The IPv4 prefix a prefix stands for: an IPv4 one as it is; an IPv4-mapped
// IPv6 one of at least 96 bits as its IPv4 part with the length less 96 (a
// shorter one covers more than IPv4); none otherwise.
std::optional<IPv4Prefix> UnmapPrefix(const Prefix& prefix);

}  // namespace velmora::ip
