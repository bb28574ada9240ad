#pragma once

// The user's routing choices: the direct countries (/api/routing_simple and
// /api/routing_simple_set), the custom domain rules (/api/custom_routes and
// /api/custom_routes_set), the per-application rules (/api/process_routes) and
// the executable picker for them (/api/pick_exe). A change is saved first and
// then brought into the core under the network-change mutex.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/handler.h"
#include "common/clock.h"
#include "config/routes.h"

namespace velmora::api {

void AddRoutingRoutes(RouteTable& table);

namespace detail {

// Looks one host name up within `limit`: its first IPv4 address, "" when it has
// none, no value when the limit ran out first.
using HostLookup =
    std::function<std::optional<std::string>(std::string_view domain, clock::Duration limit)>;

// Sets the address of every "corp" rule that has a domain and no address,
// looking the distinct names up in parallel, all within `overall`. Answers the
// names whose lookup did not end in time, in rule order; their rules keep an
// empty address.
std::vector<std::string> resolveCorpRoutes(std::vector<config::CustomRoute>& routes,
                                           const HostLookup& lookup, clock::Duration overall);

// Test-only: the lookup and overall limit the custom-rule save uses; an empty
// function restores Windows' resolver and the product's limit.
void SetCorpRouteLookupForTest(HostLookup lookup, clock::Duration overall);

}  // namespace detail

}  // namespace velmora::api
