#include "api/handler.h"

#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>

#include "common/log.h"
#include "common/text.h"

namespace velmora::api {

namespace {

// Set on every reply, the not-found and failure replies included.
void setSecurityHeaders(Reply& reply) {
  SetHeader(reply, "Cache-Control", "no-store, max-age=0");
  SetHeader(reply, "X-Content-Type-Options", "nosniff");
  SetHeader(reply, "Referrer-Policy", "no-referrer");
}

void plainText(Reply& reply, int status, std::string text) {
  reply.status = status;
  SetHeader(reply, "Content-Type", "text/plain; charset=utf-8");
  reply.body = std::move(text);
}

// A reply thrown away half-written: keep only the security headers.
void restart(Reply& reply) {
  reply = Reply{};
  setSecurityHeaders(reply);
}

Reply serve(const RouteTable& table, const Request& request) {
  Reply reply;
  setSecurityHeaders(reply);
  try {
    // The endpoints see a body of at most kMaxBodyBytes: a longer one is
    // replaced by nothing and marked, so it decodes as no input at all.
    std::optional<Request> capped;
    if (request.body.size() > kMaxBodyBytes) {
      capped.emplace();
      capped->method = request.method;
      capped->path = request.path;
      capped->bodyTooLarge = true;
    }
    const Request& seen = capped ? *capped : request;

    auto it = table.routes.find(request.path);
    if (it == table.routes.end() || !it->second) {
      plainText(reply, 404, "404 page not found\n");
      return reply;
    }
    it->second(seen, reply);
  } catch (const std::exception& e) {
    log::Printf("api {} {}: request failed unexpectedly: {}", request.method, request.path,
                e.what());
    restart(reply);
    plainText(reply, 500, "internal error\n");
  } catch (...) {
    log::Printf("api {} {}: request failed unexpectedly", request.method, request.path);
    restart(reply);
    plainText(reply, 500, "internal error\n");
  }
  return reply;
}

}  // namespace

void SetHeader(Reply& reply, std::string_view name, std::string value) {
  for (auto& [key, old] : reply.headers) {
    if (text::AsciiEqualFold(key, name)) {
      old = std::move(value);
      return;
    }
  }
  reply.headers.emplace_back(std::string(name), std::move(value));
}

const std::string* HeaderValue(const Reply& reply, std::string_view name) {
  for (const auto& [key, value] : reply.headers) {
    if (text::AsciiEqualFold(key, name)) return &value;
  }
  return nullptr;
}

void AddRoute(RouteTable& table, std::string path, RouteFunc handler) {
  auto [it, added] = table.routes.try_emplace(std::move(path), std::move(handler));
  if (!added) {
    log::Printf("api: the path {} is registered twice", it->first);
    std::abort();
  }
}

RequestHandler MakeHandler(RouteTable table) {
  // The table never changes once built, so requests read it without a lock.
  auto routes = std::make_shared<const RouteTable>(std::move(table));
  return [routes](const Request& request) { return serve(*routes, request); };
}

}  // namespace velmora::api
