#pragma once

// The routing rule set: the ordered list of core routing rules that the primary
// and gateway configurations carry, built afresh from the settings files on
// every call, and the simple routing choice (routing_simple.json).
//
// A rule is a free-form JSON object in the core's field-rule form: "type"
// "field", exactly one of "domain", "ip" or "process", and "outboundTag" (one of
// "proxy", "direct", "corp", "block"). Marker keys, each boolean true, tell the
// configuration builder where a rule came from; it scopes rules by them and
// removes every key that begins with "_" before the core sees the rule. No rule
// here carries "inboundTag" or "network". The core takes the first rule that
// matches, so the order is the priority; unmatched traffic leaves through "proxy".

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace velmora::routes {

// Marker keys.
inline constexpr std::string_view kMarkerProcess = "_proc";   // per-application rules
inline constexpr std::string_view kMarkerCustom = "_custom";  // the user's custom domain rules
inline constexpr std::string_view kMarkerCorp = "_corp";      // corporate rules
inline constexpr std::string_view kMarkerGlobal = "_global";  // the private-range rule

// Outbound tags.
inline constexpr std::string_view kOutboundProxy = "proxy";
inline constexpr std::string_view kOutboundDirect = "direct";
inline constexpr std::string_view kOutboundCorp = "corp";
inline constexpr std::string_view kOutboundBlock = "block";

inline constexpr std::string_view kRoutingSimpleFile = "routing_simple.json";

// The simple routing choice: the countries whose traffic goes direct ("ru"
// always first) and whether private ranges go direct (always true once
// normalised).
struct RoutingSimple {
  std::vector<std::string> countries{"ru"};
  bool private_direct = true;
  bool operator==(const RoutingSimple&) const = default;
};
VELMORA_JSON(RoutingSimple, F("countries", &RoutingSimple::countries),
             F("private_direct", &RoutingSimple::private_direct))

// The rule list for the current settings, in priority order: per-application
// rules (Smart PC only), custom domain rules, corporate rules (when the corporate
// settings are enabled), private ranges direct, the managed list, the built-in
// proxied domains, ad blocking, the built-in proxied networks, then the direct
// countries. Never fails: an unreadable settings file gives its defaults.
std::vector<json::Value> EffectiveRouting();

// The normalised simple routing choice; rewrites routing_simple.json when what
// is stored differs from it (a failed rewrite is ignored).
RoutingSimple LoadRoutingSimple();

// Normalises and saves the simple routing choice; the error is the store's.
[[nodiscard]] Status SaveRoutingSimple(const std::vector<std::string>& countries,
                                       bool private_direct);

namespace detail {

// The IPv4 shape test of the corporate rules: the text before the first "/"
// is four dot-separated groups of one to three ASCII digits. Values above 255
// pass; signs, spaces, empty groups and other digits do not.
bool looksIP(std::string_view text);

// "ru" first, then each known country code of the input (trimmed, lower-cased)
// once, in input order; private_direct always true.
RoutingSimple normalizeRoutingSimple(const std::vector<std::string>& countries,
                                     bool private_direct);

}  // namespace detail

}  // namespace velmora::routes
