#pragma once

// The HTTP client of the self-updater. Update requests connect directly (only
// the process's standard proxy environment variables can name a proxy; the
// Windows system proxy, which may point at the system's own core, is never
// used), check certificates the platform's standard way, and follow at most
// nine redirects, every one to an address validateUpdateResourceURL accepts.

#include "common/clock.h"
#include "common/http_client.h"

namespace velmora::updater {

// At most this many requests per call, redirects included.
inline constexpr int kMaxUpdateRequests = 10;

// The client every update request starts from: a direct connection, without
// time limits of its own.
http::Request defaultUpdateHTTPClient();

// A copy of `client` for update requests: it gets `defaultTimeout` as its
// overall limit when it has none, https only, and a redirect policy that
// refuses the hop after kMaxUpdateRequests requests ("слишком много
// перенаправлений обновления") and every target validateUpdateResourceURL
// refuses ("небезопасное перенаправление обновления: %w"); a policy the client
// already had is asked as well.
http::Request cloneUpdateHTTPClient(const http::Request& client, clock::Duration defaultTimeout);

}  // namespace velmora::updater
