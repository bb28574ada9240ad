#pragma once

// The checks every corporate operation applies before it builds a script: IP
// addresses, prefixes and host names, the corporate prefix rule with the
// effective subnet list, the VPN server host, the profile name and the whole
// corporate record. Pure; safe on any thread. Refusal texts are Russian and
// shown to the user.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/corp.h"

namespace velmora::corp {

// The refusal of an operation given no VPN profile name.
inline constexpr std::string_view kNoProfile = "профиль не выбран";

// Limits of the corporate record.
inline constexpr size_t kMaxProfileNameChars = 256;
inline constexpr size_t kMaxHostNameBytes = 253;
inline constexpr size_t kMaxDetectedSubnets = config::kMaxDetectedSubnets;

// The canonical text of an IPv4 or IPv6 address (trimmed; four decimal octets
// without leading zeros, or IPv6 in its shortest lower-case form; an
// IPv4-mapped address as its dotted IPv4 part; no zone), else empty.
std::string validIP(std::string_view text);

// A prefix text, or empty: backslashes read as slashes and the text trimmed; a
// bare address gets "/32"; a prefix that parses (IPv4 length 0 to 32, IPv6 0 to
// 128) is returned as written.
std::string validCIDR(std::string_view text);

// The trimmed text when it is a host name of 1 to 253 bytes made of
// dot-separated labels of ASCII letters, digits and inner hyphens, 1 to 63
// characters each, without a trailing dot; else empty.
std::string validDomain(std::string_view text);

// The corporate prefix rule: the canonical IPv4 network ("10.20.0.0/16" for
// "10.20.3.4/16") of a usable corporate prefix, else empty. IPv6, the whole
// range and addresses whose first octet is 0, 127 or 224 and above, or that lie
// in 169.254.0.0/16, are refused.
std::string validDiscoveryPrefix(std::string_view text);

// Each entry through the corporate prefix rule, refused ones dropped, each
// prefix listed once where it first appears.
std::vector<std::string> normalizeSubnets(const std::vector<std::string>& entries);

// The manual subnets followed by the detected ones, normalised.
std::vector<std::string> EffectiveSubnets(const config::Corp& corp);

// Every corporate prefix the settings route: the effective subnets, then each
// host address and each detected DNS server as a host prefix, all through the
// corporate prefix rule, each listed once in that order.
std::vector<std::string> effectiveActivePrefixes(const config::Corp& corp);

// The bare lower-case ASCII host of a VPN server address as a profile may hold
// it (first line only; scheme, port, path, brackets, quotes and one trailing
// dot removed; IDNA to ASCII when it converts), or empty.
std::string normalizeVPNServerHost(std::string_view text);

// Fails with "профиль не выбран" for a blank name, "некорректное имя
// VPN-профиля" for invalid UTF-8 or more than 256 characters, and "имя
// VPN-профиля содержит управляющие символы" for a control character.
Status validateVPNProfileName(std::string_view name);

// The corporate settings check, then the profile name (the record then holds it
// trimmed) and the detected subnets (at most 1024, each blank or passing the
// corporate prefix rule). The record returned is the one to go on with; it
// holds no password (`pass` and `kept_pass` empty), and no copy of the
// password is made: nothing that checks a record needs it.
Result<config::Corp> validateCorpElevatedInput(const config::Corp& corp);

}  // namespace velmora::corp
