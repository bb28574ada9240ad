#pragma once

// The stored subscription: its record (/api/subscription), a new download of
// its metadata (/api/subscription_refresh) and forgetting it
// (/api/subscription_delete; the profiles it brought stay). None of them takes
// the network-change mutex.

#include "api/handler.h"

namespace velmora::api {

void AddSubscriptionRoutes(RouteTable& table);

}  // namespace velmora::api
