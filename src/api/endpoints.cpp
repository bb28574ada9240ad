#include "api/endpoints.h"

namespace velmora::api {

RouteTable BuildRoutes() {
  RouteTable table;
  // One line per endpoint group, each adding its own paths:
  //   AddStatusEndpoints(table);
  return table;
}

RequestHandler Handler() {
  return MakeHandler(BuildRoutes());
}

}  // namespace velmora::api
