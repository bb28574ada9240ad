#pragma once

// The route table of the control API.

#include "api/handler.h"

namespace velmora::api {

// Builds the table of every endpoint of the product. Each endpoint file of the
// component offers one function that adds its paths to a table (for example
// AddStatusRoutes(RouteTable&)); BuildRoutes calls each of them once, so the
// whole table can be read in one place.
RouteTable BuildRoutes();

}  // namespace velmora::api
