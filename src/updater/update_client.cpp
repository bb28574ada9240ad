/*
 * Prepares the HTTP settings for update requests, adding a time limit, https only and a redirect
 * check to a copy of the caller's client.
 */
#include "updater/update_client.h"

#include <utility>

#include "updater/update_url.h"

namespace velmora::updater {

http::Request defaultUpdateHTTPClient() {
  http::Request client;
  client.proxyFromEnvironment = true;
  return client;
}

http::Request cloneUpdateHTTPClient(const http::Request& client, clock::Duration defaultTimeout) {
  http::Request copy = client;
  // Zero and negative timeouts both count as none.
  if (copy.timeout <= clock::Duration::zero()) copy.timeout = defaultTimeout;
  copy.httpsOnly = true;
  // The earlier policy is captured by value, so the new one does not depend on `client` staying
  // alive. It is asked last and can only refuse more.
  copy.redirectPolicy = [previous = client.redirectPolicy](int requestsMade,
                                                           const std::string& next) -> Status {
    if (requestsMade >= kMaxUpdateRequests) {
      return Fail("слишком много перенаправлений обновления");
    }
    if (auto valid = validateUpdateResourceURL(next); !valid) {
      return Fail("небезопасное перенаправление обновления", std::move(valid.error()));
    }
    if (previous) return previous(requestsMade, next);
    return Ok();
  };
  return copy;
}

}  // namespace velmora::updater
