#include "api/endpoints.h"

#include "api/connection_endpoints.h"
#include "api/servers_endpoints.h"
#include "api/status_endpoints.h"
#include "api/subscription_endpoints.h"

namespace velmora::api {

RouteTable BuildRoutes() {
  RouteTable table;
  // One line per endpoint group, each adding its own paths.
  AddStatusRoutes(table);
  AddServersRoutes(table);
  AddSubscriptionRoutes(table);
  AddConnectionRoutes(table);
  return table;
}

RequestHandler Handler() {
  return MakeHandler(BuildRoutes());
}

}  // namespace velmora::api
