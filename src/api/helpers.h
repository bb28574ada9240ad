#pragma once

// Reading request values and writing replies, shared by every endpoint.
//
// Endpoints never answer an error for bad input: a missing key or a value of the
// wrong type takes the endpoint's default instead.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/handler.h"
#include "common/error.h"
#include "common/json.h"

namespace velmora::api {

// A decoded request body: text keys to JSON values. Numbers with a fraction or
// an exponent are doubles, integer literals integers.
using Body = std::map<std::string, json::Value, std::less<>>;

// The second half of the failure text of a request whose body is not a JSON
// object, for the endpoints that refuse one (readBodyObject).
inline constexpr std::string_view kBodyNotAnObject = "тело запроса не является объектом JSON";
// The same for a body over kMaxBodyBytes, which is never read.
inline constexpr std::string_view kBodyTooLarge = "тело запроса слишком большое";

// The failure text of the operations that need a server chosen.
inline constexpr std::string_view kNoActiveServer = "нет активного сервера";

inline bool isPost(const Request& request) {
  return request.method == "POST";
}

// Whether the body is over kMaxBodyBytes: marked so by the transport or the
// handler, or longer than that itself.
inline bool bodyTooLarge(const Request& request) {
  return request.bodyTooLarge || request.body.size() > kMaxBodyBytes;
}

// The first JSON value of the request body, when it is an object; whatever
// follows that value is not read. Nothing (std::nullopt) for every other
// body: empty, invalid JSON, a first value that is not an object (null
// included), a body over kMaxBodyBytes. For the endpoints whose defaults
// would overwrite a stored record: such a body must change nothing.
std::optional<Body> readBodyObject(const Request& request);

// readBodyObject, with an empty map in place of nothing, so that every field
// takes its default.
Body readBody(const Request& request);

// The failure text of an endpoint that refused the body of `request`: its own
// failure prefix followed by why, kBodyTooLarge for a body over kMaxBodyBytes,
// kBodyNotAnObject for any other.
inline std::string bodyRefused(std::string_view prefix, const Request& request) {
  return std::string(prefix) +
         std::string(bodyTooLarge(request) ? kBodyTooLarge : kBodyNotAnObject);
}

// The value of `key`, or null when the body lacks it.
const json::Value& field(const Body& body, std::string_view key);
// The member `key` of a nested object of the body, or null when `object` is no
// object or lacks it; so a posted record is read field by field, each with the
// rules below.
const json::Value& member(const json::Value& object, std::string_view key);

// A JSON number truncated toward zero, or a text that is a decimal integer with
// an optional sign ("12", "-1", "+3"); anything else gives `fallback` (booleans,
// other texts, lists, objects, null, and numbers an int cannot hold).
int toInt(const json::Value& value, int fallback);
inline int toInt(const Body& body, std::string_view key, int fallback) {
  return toInt(field(body, key), fallback);
}

// The value when it is a JSON boolean, else `fallback`.
bool toBool(const json::Value& value, bool fallback);
inline bool toBool(const Body& body, std::string_view key, bool fallback) {
  return toBool(field(body, key), fallback);
}

// The value when it is a JSON text, else "".
std::string str(const json::Value& value);
inline std::string str(const Body& body, std::string_view key) {
  return str(field(body, key));
}

// The error's text; "" for a success.
inline std::string errStr(const Error& error) {
  return error.message();
}
template <class T>
std::string errStr(const Result<T>& result) {
  return result ? std::string() : result.error().message();
}

// Writes `value` as the reply: the JSON content type and the two caching
// headers, `status`, then the value in compact form and one line feed (free-form
// object keys in ascending byte order; <, >, &, U+2028, U+2029 escaped; invalid
// UTF-8 as U+FFFD). A value that cannot be encoded leaves the body empty.
template <class T>
void writeJSON(Reply& reply, int status, const T& value) {
  SetHeader(reply, "Content-Type", "application/json; charset=utf-8");
  SetHeader(reply, "Cache-Control", "no-store, max-age=0");
  SetHeader(reply, "X-Content-Type-Options", "nosniff");
  reply.status = status;
  auto encoded = json::EncodeCompact(value);
  reply.body = encoded ? std::move(*encoded) : std::string();
}

}  // namespace velmora::api
