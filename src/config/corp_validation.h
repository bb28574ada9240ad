#pragma once

// Checks and canonical forms for the corporate settings' subnets and hosts,
// which end up in Windows routes, the hosts file and the core's routing rules.
// The refusal texts are Russian and shown to the user unchanged. Pure; safe on
// any thread.

#include <string>
#include <string_view>

#include "common/error.h"
#include "config/corp.h"

namespace velmora::config {

inline constexpr int kMaxCorpSubnets = 256;
inline constexpr int kMaxCorpHosts = 256;

// The settings after NormalizeCorp with `subnets` and `hosts` replaced by their
// canonical, de-duplicated forms (blank entries dropped); the other fields pass
// unchanged. The first problem found is the error.
[[nodiscard]] Result<Corp> ValidateCorpInput(const Corp& corp);

// An IPv4 network in canonical CIDR form ("10.0.0.0/8": host bits cleared,
// prefix length 1 to 32). A bare address gets "/32"; a backslash counts as a
// slash; an IPv4-mapped IPv6 network counts as its IPv4 part with the prefix
// length less 96. A blank text gives "" and no error.
[[nodiscard]] Result<std::string> canonicalIPv4Prefix(std::string_view text);

}  // namespace velmora::config
