#pragma once

// How the status and list replies show a stored profile.

#include <string>
#include <string_view>
#include <vector>

#include "config/server.h"

namespace velmora::api {

// The profile's country code: the stored `cc` when not empty, else the one its
// name points at (possibly empty).
std::string profileCountry(const config::Server& profile);

// The protocol as the page names it: trimmed, lower case, "vless" when empty,
// "shadowsocks" for "ss".
std::string normalizedServerProtocol(std::string_view protocol);

// The profile at `index`, or nullptr when the index is outside the list.
const config::Server* profileAt(const std::vector<config::Server>& servers, int index);

}  // namespace velmora::api
