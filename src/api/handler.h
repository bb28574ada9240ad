#pragma once

// The control API's request handler: the only way the page reaches the system.
// The handler knows no transport. The window (or the test host) turns each HTTP
// request whose path begins with "/api/" into a Request, calls the handler and
// sends back the Reply it gets. The handler never throws and may be called from
// many threads at once; each request runs on its caller's thread.
//
// This file is the generic wrapper and router and knows no endpoint; the
// product's table and its handler are in endpoints.h.

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::api {

// Request bodies are read up to this many bytes (2 MiB); a longer body reads as
// no body at all.
inline constexpr std::size_t kMaxBodyBytes = 2 * 1024 * 1024;

// One request as the transport received it.
struct Request {
  // The method exactly as sent ("POST" changes, every other method reads).
  std::string method;
  // The decoded path without the query string ("/api/status").
  std::string path;
  // The body, or its first bytes when the transport stopped reading early.
  std::string body;
  // The transport saw more than kMaxBodyBytes and stopped reading; `body` then
  // holds at most what was read and is never decoded.
  bool bodyTooLarge = false;
};

// One reply: status, headers in the order they were set, body.
struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Sets header `name` (ASCII, compared without case) to `value`, replacing an
// earlier value of the same header.
void SetHeader(Reply& reply, std::string_view name, std::string value);
// The value of header `name`, or nullptr when it is not set.
const std::string* HeaderValue(const Reply& reply, std::string_view name);

// An endpoint: reads what it needs from the request and writes the reply.
using RouteFunc = std::function<void(const Request&, Reply&)>;

// The paths the handler serves. A path matches only itself: no prefixes, no
// parameters, no clean-up of slashes.
struct RouteTable {
  std::map<std::string, RouteFunc, std::less<>> routes;
};

// Adds one endpoint. Adding a path twice is a programming error: it is logged
// and the process stops, so the mistake never ships.
void AddRoute(RouteTable& table, std::string path, RouteFunc handler);

using RequestHandler = std::function<Reply(const Request&)>;

// The handler over `table`. For every request it first sets the three security
// headers (Cache-Control "no-store, max-age=0", X-Content-Type-Options "nosniff",
// Referrer-Policy "no-referrer"), drops a body longer than kMaxBodyBytes
// (marking it too large), then runs the endpoint of the path; a path not in the
// table answers 404 with a short plain-text body. An endpoint that throws is
// logged and answered with 500 and a plain-text body.
RequestHandler MakeHandler(RouteTable table);

}  // namespace velmora::api
