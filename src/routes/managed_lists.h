#pragma once

// The built-in lists of outside services whose traffic always goes through the
// proxy: a fixed table of domain names and a fixed table of networks.

#include <array>
#include <string_view>

namespace velmora::routes {

// Domain names (without the "domain:" prefix), in a fixed order: social
// networks and a microblogging service, a messenger, a short-video service with
// its parent company's content-delivery and programming-interface hosts, and an
// AI assistant service.
extern const std::array<std::string_view, 69> kProxiedDomains;

// The messenger's networks, in a fixed order.
extern const std::array<std::string_view, 11> kProxiedNetworks;

}  // namespace velmora::routes
