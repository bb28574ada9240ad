#pragma once

// The profile list as the page shows it (/api/servers, with the country table
// of /api/countries), the bulk import that adds to it (/api/import) and the
// live probe of one profile (/api/ping_real). None of them takes the
// network-change mutex.

#include "api/handler.h"

namespace velmora::api {

void AddServersRoutes(RouteTable& table);

}  // namespace velmora::api
