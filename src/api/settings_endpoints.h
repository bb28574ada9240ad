#pragma once

// The application's own settings: the monitor switches (/api/monitor), the
// Windows autostart (/api/autostart), the settings page's switches
// (/api/settings), the onboarding flag (/api/onboarding_done) and the failover
// policy with its reserve pool (/api/failover, /api/switch_pool). Only the
// settings change takes the network-change mutex, for its whole request.

#include "api/handler.h"

namespace velmora::api {

void AddSettingsRoutes(RouteTable& table);

}  // namespace velmora::api
