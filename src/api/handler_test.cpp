/*
 * Runs requests through a handler built by MakeHandler over a small table of test endpoints and
 * compares whole replies. Each request passes the wrapper's body limit and path lookup, then an
 * endpoint that decodes the body with readBody and answers with writeJSON, so the tests cover the
 * router and the shared helpers together. No transport is involved: a Request is filled in by hand
 * and the Reply is inspected directly. The log sink is the one piece of process-wide state
 * touched, and the test that replaces it puts it back.
 */
#include "api/handler.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/helpers.h"
#include "common/log.h"

namespace velmora::api {
namespace {

// A table with test-only endpoints: one that changes on exactly "POST" and
// reads on every other method, as the endpoints do, an echo of the decoded
// body, and one that throws.
RequestHandler testHandler() {
  RouteTable table;
  // The changed reply repeats a value from the body, which shows that the body reached the
  // endpoint; the read reply ignores the body.
  AddRoute(table, "/api/probe", [](const Request& request, Reply& reply) {
    if (request.method == "POST") {
      writeJSON(reply, 200, json::Value{{"ok", true}, {"changed", str(readBody(request), "on")}});
      return;
    }
    writeJSON(reply, 200, json::Value{{"state", "active"}, {"count", 2}});
  });
  AddRoute(table, "/api/echo",
           [](const Request& request, Reply& reply) { writeJSON(reply, 200, readBody(request)); });
  // The lone byte 0xFF in "raw" is not valid UTF-8, so the encoder has to replace it.
  AddRoute(table, "/api/text", [](const Request& request, Reply& reply) {
    const Body body = readBody(request);
    writeJSON(reply, 200, json::Value{{"text", str(body, "text")}, {"raw", "ok\xff"}});
  });
  // A complete 200 reply is written before the throw, so there is something for the wrapper to
  // discard.
  AddRoute(table, "/api/throws", [](const Request&, Reply& reply) {
    writeJSON(reply, 200, json::Value{{"half", true}});
    throw std::runtime_error("boom");
  });
  return MakeHandler(std::move(table));
}

// The ASSERT lines guard the dereferences that follow. In a helper they leave only the helper, so
// the calling test carries on after a failure here.
void expectSecurityHeaders(const Reply& reply) {
  ASSERT_NE(HeaderValue(reply, "Cache-Control"), nullptr);
  EXPECT_EQ(*HeaderValue(reply, "Cache-Control"), "no-store, max-age=0");
  ASSERT_NE(HeaderValue(reply, "X-Content-Type-Options"), nullptr);
  EXPECT_EQ(*HeaderValue(reply, "X-Content-Type-Options"), "nosniff");
  ASSERT_NE(HeaderValue(reply, "Referrer-Policy"), nullptr);
  EXPECT_EQ(*HeaderValue(reply, "Referrer-Policy"), "no-referrer");
}

// A body of exactly `size` bytes holding the object {"on":false,"pad":"xx..."}.
std::string objectOfSize(std::size_t size) {
  // The fixed parts take 19 and 2 bytes, so a size of 100 gets 79 letters of padding. The size
  // must be at least 21, or the unsigned subtraction wraps around.
  const std::string head = R"({"on":false,"pad":")";
  const std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(ApiHandler, ReadPathAnswersTheSameObjectForEveryMethod) {
  const RequestHandler handler = testHandler();
  const Reply get = handler({.method = "GET", .path = "/api/probe"});
  EXPECT_EQ(get.status, 200);
  // Keys come out in byte order, not in the order the endpoint listed them, and the line feed
  // belongs to the body.
  EXPECT_EQ(get.body, "{\"count\":2,\"state\":\"active\"}\n");
  ASSERT_NE(HeaderValue(get, "Content-Type"), nullptr);
  EXPECT_EQ(*HeaderValue(get, "Content-Type"), "application/json; charset=utf-8");
  expectSecurityHeaders(get);
  // Each header appears once, also those that both the wrapper and writeJSON set.
  EXPECT_EQ(get.headers.size(), 4u);

  // The method reaches the endpoint exactly as sent: only "POST" changes.
  for (const char* method : {"post", "Post", "PUT", "HEAD", "OPTIONS", ""}) {
    SCOPED_TRACE(method);
    // These requests carry the same body as the POST below, so equal replies show that the method
    // alone decides.
    const Reply other = handler({.method = method, .path = "/api/probe", .body = R"({"on":"x"})"});
    EXPECT_EQ(other.status, get.status);
    EXPECT_EQ(other.body, get.body);
    EXPECT_EQ(other.headers, get.headers);
  }
  const Reply change = handler({.method = "POST", .path = "/api/probe", .body = R"({"on":"x"})"});
  EXPECT_EQ(change.body, "{\"changed\":\"x\",\"ok\":true}\n");
  expectSecurityHeaders(change);
}

TEST(ApiHandler, PathsNotInTheTableAnswer404WithTheSecurityHeaders) {
  const RequestHandler handler = testHandler();
  // Near misses of a real path: one letter more or less, a trailing or doubled slash, another
  // case. The lookup is exact, so none of them may reach the probe endpoint.
  for (const char* path :
       {"/api/", "/api/probex", "/api/probe/", "/api//probe", "/API/probe", "/api/prob", "", "/"}) {
    SCOPED_TRACE(path);
    const Reply reply = handler({.method = "GET", .path = path});
    EXPECT_EQ(reply.status, 404);
    expectSecurityHeaders(reply);
    ASSERT_NE(HeaderValue(reply, "Content-Type"), nullptr);
    // rfind with position 0 tests only for a prefix, which leaves the charset part free.
    EXPECT_EQ(HeaderValue(reply, "Content-Type")->rfind("text/plain", 0), 0u);
    EXPECT_FALSE(reply.body.empty());
  }
}

TEST(ApiHandler, BodyIsItsFirstValueWhenThatIsAnObjectElseAnEmptyMap) {
  const RequestHandler handler = testHandler();
  struct Case {
    const char* name;
    std::string body;
    bool tooLarge;
    std::string want;
  };
  const std::string big = objectOfSize(kMaxBodyBytes);
  // The reader counts brackets outside texts and passes the decoder only the part up to depth 0.
  // In "brackets inside texts" the depth goes 1, 2, 3, 2, 1, 0 and the final x is dropped. In
  // "invalid first object" the stray ] already brings it to 0, so the decoder gets {"on":false]
  // and refuses it; the valid second object is not tried.
  const std::vector<Case> cases = {
      {"object", R"({"on":false,"index":2})", false, "{\"index\":2,\"on\":false}\n"},
      {"list", R"([{"on":false}])", false, "{}\n"},
      {"null", "null", false, "{}\n"},
      {"text", R"("on")", false, "{}\n"},
      {"empty", "", false, "{}\n"},
      {"blanks", "  \n", false, "{}\n"},
      {"invalid", R"({"on":false)", false, "{}\n"},
      // What follows the first value is not read.
      {"junk after the object", R"({"on":false} junk)", false, "{\"on\":false}\n"},
      {"second object", R"({"on":false}{"on":true})", false, "{\"on\":false}\n"},
      {"brackets inside texts", " {\"a\":\"}]\\\"{\",\"b\":[{}]} x", false,
       "{\"a\":\"}]\\\"{\",\"b\":[{}]}\n"},
      {"invalid first object", R"({"on":false]} {"on":true})", false, "{}\n"},
      {"unclosed object", R"({"on":"}")", false, "{}\n"},
      {"byte-order mark", "\xEF\xBB\xBF{\"on\":false}", false, "{}\n"},
      {"one byte over the limit", objectOfSize(kMaxBodyBytes + 1), false, "{}\n"},
      {"3 MiB", objectOfSize(3 * 1024 * 1024), false, "{}\n"},
      {"cut by the transport", R"({"on":false})", true, "{}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case cut by the transport holds a short, valid object, so only the flag can make it read
    // as empty.
    const Reply reply = handler(
        {.method = "POST", .path = "/api/echo", .body = c.body, .bodyTooLarge = c.tooLarge});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, c.want);
  }

  // A body of exactly the limit is read whole.
  const Body atLimit = readBody({.method = "POST", .path = "/api/echo", .body = big});
  EXPECT_EQ(atLimit.size(), 2u);
  EXPECT_EQ(field(atLimit, "on"), json::Value(false));
}

TEST(ApiHandler, RepliesEscapeMarkupSeparatorsAndInvalidText) {
  const Reply reply = testHandler()(
      {.method = "POST", .path = "/api/text", .body = R"({"text":"<b>&amp;\u2028\u2029"})"});
  EXPECT_EQ(reply.body,
            "{\"raw\":\"ok\\ufffd\",\"text\":\"\\u003cb\\u003e\\u0026amp;\\u2028\\u2029\"}\n");
}

TEST(ApiHandler, EndpointThatThrowsIsAnswered500AndLogged) {
  std::vector<std::string> lines;
  log::SetSinkForTest([&](std::string_view line) { lines.emplace_back(line); });
  const RequestHandler handler = testHandler();
  const Reply reply = handler({.method = "GET", .path = "/api/throws"});
  // The sink refers to the local `lines`, so it is removed before any ASSERT can return from the
  // test.
  log::SetSinkForTest(nullptr);

  EXPECT_EQ(reply.status, 500);
  expectSecurityHeaders(reply);
  // Nothing of the half-written reply survives.
  EXPECT_EQ(reply.body.find("half"), std::string::npos);
  // Exactly one line is expected, and the ASSERT also protects the indexing below; that line must
  // name both the path and the exception's text.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("/api/throws"), std::string::npos);
  EXPECT_NE(lines[0].find("boom"), std::string::npos);
  // The handler goes on serving.
  EXPECT_EQ(handler({.method = "GET", .path = "/api/probe"}).status, 200);
}

}  // namespace
}  // namespace velmora::api
