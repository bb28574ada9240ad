#pragma once

// Share links: one line of text describing one proxy server (vless, vmess, ss,
// trojan, hysteria2/hy2, socks/socks5), turned into one validated profile or
// refused with a Russian message naming what is wrong. The parser never touches
// the network or a file and keeps no state, so any number of callers may use it
// at once.
//
// The lower-case helpers are shared with the bulk import, which needs the same
// readings; the canonical names live in canonical_names.h.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/server.h"

namespace velmora::xray {

// One profile from one share link. On a refusal no profile is returned and the
// error text is the Russian message naming what is wrong; it never repeats the
// link's id, password or user name.
[[nodiscard]] Result<config::Server> ParseShareLink(std::string_view link);

// ParseShareLink without the country: `cc` and `flag` stay empty until
// fillCountry sets them. For callers that keep only some of the profiles they
// parse, since the country is the costly part of a profile.
[[nodiscard]] Result<config::Server> parseShareLinkWithoutCountry(std::string_view link);
// Sets `cc` and `flag` from the profile's name, as ParseShareLink does.
void fillCountry(config::Server& profile);

// Whether `scheme` (already lower case, as shareScheme gives it) is one the
// parser reads: vless, vmess, ss, trojan, hysteria2, hy2, socks, socks5.
bool IsSupportedShareScheme(std::string_view scheme);

// The supported schemes, in a fixed order.
const std::vector<std::string>& SupportedShareSchemes();

// Trims the text and decodes it as Base64 of any form (base64::DecodeAnyForm).
[[nodiscard]] Result<std::string> decodeBase64(std::string_view text);

// The part before the first "://", trimmed and lower-cased; empty when there is
// no "://" or it stands at the very start.
std::string shareScheme(std::string_view text);

}  // namespace velmora::xray
