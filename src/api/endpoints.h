#pragma once

// The product's endpoints: the table that joins every endpoint group of the
// control API, and the handler over it.

#include "api/handler.h"

namespace velmora::api {

// Builds the table of every endpoint of the product. Each endpoint group
// (<group>_endpoints.cpp) offers one function that adds its paths to a table,
// for example AddStatusRoutes(RouteTable&); BuildRoutes calls each of them
// once, so the whole table can be read in one place.
RouteTable BuildRoutes();

// The product's handler: MakeHandler over BuildRoutes. The shell calls it once
// at start-up.
RequestHandler Handler();

}  // namespace velmora::api
