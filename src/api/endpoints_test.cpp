#include "api/endpoints.h"

#include <gtest/gtest.h>

namespace velmora::api {
namespace {

TEST(ApiEndpoints, ProductHandlerAnswersUnknownPathsWith404) {
  // The product table holds no test routes: /api/ itself is not found.
  const Reply reply = Handler()({.method = "GET", .path = "/api/"});
  EXPECT_EQ(reply.status, 404);
  ASSERT_NE(HeaderValue(reply, "X-Content-Type-Options"), nullptr);
}

}  // namespace
}  // namespace velmora::api
