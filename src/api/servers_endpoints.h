#pragma once

// The profile list as the page shows it (/api/servers, with the country table
// of /api/countries), the bulk import that adds to it (/api/import) and the
// live probe of one profile (/api/ping_real). None of them takes the
// network-change mutex.

#include <string_view>

#include "api/handler.h"
#include "xray/import.h"

namespace velmora::api {

void AddServersRoutes(RouteTable& table);

// The bulk import with the list's read-modify-write under the profile-list
// lock. A subscription address is downloaded before the lock is taken, so a
// slow subscription server never holds up a deletion.
xray::ImportResult importProfiles(std::string_view text);

}  // namespace velmora::api
