#pragma once

// The program's version and the self-updater for the page: /api/app_info,
// /api/check_update, /api/update_install and /api/update_progress. None reads
// the body or takes the network-change mutex, and each does the same whatever
// the method.

#include "api/handler.h"

namespace velmora::api {

// The product's web site, reported by /api/app_info.
inline constexpr char kProductSite[] = "https://velmora.app";

void AddUpdateRoutes(RouteTable& table);

namespace detail {

// What a finished install calls to leave the system: the shell's quit when it
// is set; otherwise the network clean-up (waited for) and then, on a task of
// its own, the window's quit.
void updateQuitHandOff();

}  // namespace detail

}  // namespace velmora::api
