#include "api/routes.h"

namespace velmora::api {

RouteTable BuildRoutes() {
  RouteTable table;
  // One line per endpoint file, each adding its own paths:
  //   AddStatusRoutes(table);
  return table;
}

}  // namespace velmora::api
