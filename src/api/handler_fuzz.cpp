// Fuzz harness: the control API handler over any request.
//
// The input is the method (first line), the path (second line), "large" on
// the third line to mark the body as cut by the transport, and the body (the
// rest). Each request goes to the product's handler, whatever its method, in
// a simulated Windows made afresh for the input (so that what one request
// changes never meets the next), and to a handler over a small table of
// endpoints that read the body, answer JSON and throw. The seeds hold every
// path of the control API with GET, POST and one other method. A body that
// names an http or https address does not go to the product, which would
// fetch it: the fuzzer stays on this machine.
//
// Properties: every reply, whatever the path, method, body or failure,
// carries the three security headers exactly once with their values and a
// status from 100 to 599; an unknown path answers 404; an endpoint that
// throws answers 500 with only the security headers and a plain-text type,
// nothing of its half-written reply; a body marked too large reads as no
// body; a JSON reply decodes.
//
// The harness is never shallower than the product: before any input, it runs
// the deepest bodies the product's decoder takes (json::kMaxDepth levels)
// through itself, to the table and to the product.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "api/endpoints.h"
#include "api/handler.h"
#include "api/helpers.h"
#include "common/json.h"
#include "common/text.h"
#include "platform/sim/sim_test_util.h"
#include "testing/fuzz_check.h"
#include "xray/subscription.h"

namespace {

using namespace velmora;

const api::RequestHandler& productHandler() {
  static const api::RequestHandler handler = [] {
    // A subscription's second attempt goes through the core's proxy: none
    // here, so that it never leaves loopback.
    xray::SetSubscriptionProxyForTest("http://127.0.0.1:1");
    return api::Handler();
  }();
  return handler;
}

// Whether `s` holds an http or https address, in any case.
bool namesWebAddress(std::string_view s) {
  const std::string lower = text::AsciiLower(s);
  return lower.find("http:") != std::string::npos || lower.find("https:") != std::string::npos;
}

// Whether the body names a web address anywhere: as sent, or as the control
// API reads it (whose escapes may spell one). The tree is walked with a list
// of its own, not by recursion: a body nests as deep as the product's decoder
// takes (json::kMaxDepth), deeper than the harness's stack would hold.
bool bodyNamesWebAddress(const api::Request& request) {
  if (namesWebAddress(request.body)) return true;
  const api::Body body = api::readBody(request);
  std::vector<const json::Value*> pending;
  for (const auto& [key, value] : body) {
    if (namesWebAddress(key)) return true;
    pending.push_back(&value);
  }
  while (!pending.empty()) {
    const json::Value& v = *pending.back();
    pending.pop_back();
    if (v.is_string() && namesWebAddress(v.get_ref<const std::string&>())) return true;
    if (v.is_object()) {
      for (const auto& item : v.items()) {
        if (namesWebAddress(item.key())) return true;
        pending.push_back(&item.value());
      }
    } else if (v.is_array()) {
      for (const json::Value& item : v) pending.push_back(&item);
    }
  }
  return false;
}

const api::RequestHandler& tableHandler() {
  static const api::RequestHandler handler = [] {
    api::RouteTable table;
    api::AddRoute(table, "/api/echo", [](const api::Request& request, api::Reply& reply) {
      const api::Body body = api::readBody(request);
      VELMORA_FUZZ_CHECK(!request.bodyTooLarge || body.empty());
      json::Value answer = json::Value::object();
      answer["keys"] = body.size();
      answer["n"] = api::toInt(body, "n", -7);
      answer["on"] = api::toBool(body, "on", false);
      answer["s"] = api::str(body, "s");
      api::writeJSON(reply, 200, answer);
    });
    api::AddRoute(table, "/api/throw", [](const api::Request& request, api::Reply& reply) {
      api::SetHeader(reply, "X-Half", "written");
      api::SetHeader(reply, "Cache-Control", "public");
      reply.body = request.body;
      throw std::runtime_error("endpoint failed");
    });
    api::AddRoute(table, "/api/throw-other", [](const api::Request&, api::Reply& reply) {
      api::SetHeader(reply, "X-Content-Type-Options", "");
      throw 7;
    });
    return api::MakeHandler(std::move(table));
  }();
  return handler;
}

void checkSecurityHeaders(const api::Reply& reply, const std::string& what) {
  VELMORA_FUZZ_CHECK(reply.status >= 100 && reply.status <= 599, what);
  const std::pair<std::string_view, std::string_view> required[] = {
      {"Cache-Control", "no-store, max-age=0"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"}};
  for (const auto& [name, value] : required) {
    int seen = 0;
    for (const auto& header : reply.headers) seen += text::AsciiEqualFold(header.first, name);
    const std::string* got = api::HeaderValue(reply, name);
    VELMORA_FUZZ_CHECK(got != nullptr && *got == value, what + ": " + std::string(name));
    VELMORA_FUZZ_CHECK(seen == 1, what + ": " + std::string(name));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest = velmora::testing::FuzzText(data, size);
  const auto line = [&rest] {
    const size_t lf = rest.find('\n');
    const std::string_view head = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
    return std::string(head);
  };
  api::Request request;
  request.method = line();
  request.path = line();
  request.bodyTooLarge = line() == "large";
  request.body = std::string(rest);
  const std::string what = request.method + " " + request.path;

  if (!bodyNamesWebAddress(request)) {
    const platform::sim::TestRoot root;
    const api::Reply reply = productHandler()(request);
    checkSecurityHeaders(reply, "product " + what);
  }

  const api::Reply reply = tableHandler()(request);
  checkSecurityHeaders(reply, what);
  if (request.path == "/api/echo") {
    VELMORA_FUZZ_CHECK(reply.status == 200, what);
    json::Value answer;
    VELMORA_FUZZ_CHECK(json::Decode(reply.body, answer).has_value() && answer.is_object(),
                       reply.body);
    if (request.bodyTooLarge) VELMORA_FUZZ_CHECK(answer["keys"] == 0, reply.body);
  } else if (request.path == "/api/throw" || request.path == "/api/throw-other") {
    VELMORA_FUZZ_CHECK(reply.status == 500 && reply.body == "internal error\n", what);
    VELMORA_FUZZ_CHECK(reply.headers.size() == 4, what);
    VELMORA_FUZZ_CHECK(api::HeaderValue(reply, "Content-Type") != nullptr, what);
  } else {
    VELMORA_FUZZ_CHECK(reply.status == 404, what);
  }
  return 0;
}

// The deepest bodies the product's decoder takes, each through the whole
// harness once: an object whose one value nests lists to json::kMaxDepth
// levels in all, to the table's echo and to an endpoint of the product that
// reads its body.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  const std::string deepest = "{\"routes\":" + std::string(json::kMaxDepth - 1, '[') +
                              std::string(json::kMaxDepth - 1, ']') + "}";
  VELMORA_FUZZ_CHECK(!api::readBody(api::Request{.method = "POST", .body = deepest}).empty(),
                     "the decoder refused a body of json::kMaxDepth levels");
  const std::string deeper =
      "{\"routes\":" + std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']') + "}";
  VELMORA_FUZZ_CHECK(api::readBody(api::Request{.method = "POST", .body = deeper}).empty(),
                     "the decoder took a body deeper than json::kMaxDepth levels");
  for (const char* path : {"/api/echo", "/api/custom_routes_set"}) {
    const std::string input = std::string("POST\n") + path + "\n\n" + deepest;
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  }
  return 0;
}
