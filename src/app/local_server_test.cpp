#include "app/local_server.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::app {
namespace {

using namespace std::string_literals;

// What the server does with a head, as in its reply status: 0 when the request
// passes, 400 when the head cannot be read as it stands, 403 when refused.
int verdict(const std::string& raw, std::string_view token) {
  Result<RequestHead> head = ParseRequestHead(raw);
  if (!head) return 400;
  return RefusalReason(*head, 4000, token).empty() ? 0 : 403;
}

TEST(LocalServerHead, PassesOnlyTheOwnPageWithTheTokenForTheApi) {
  const std::string host = "Host: 127.0.0.1:4000\r\n";
  const std::string token = "X-Velmora-Token: t0k\r\n";
  struct Case {
    const char* name;
    std::string head;
    int status;
  };
  const std::vector<Case> cases = {
      {"own page",
       "GET / HTTP/1.1\r\n" + host +
           "Origin: http://127.0.0.1:4000\r\nSec-Fetch-Site: same-origin\r\n\r\n",
       0},
      {"typed address", "GET / HTTP/1.1\r\n" + host + "Sec-Fetch-Site: none\r\n\r\n", 0},
      {"page file without the token", "GET /app.compiled.js HTTP/1.1\r\n" + host + "\r\n", 0},
      {"API with the token", "POST /api/toggle HTTP/1.1\r\n" + host + token + "\r\n", 0},
      {"header names in any case",
       "GET /api/status HTTP/1.0\r\nhost: 127.0.0.1:4000\r\n"
       "x-velmora-token:t0k \r\n\r\n",
       0},
      {"API without the token", "GET /api/status HTTP/1.1\r\n" + host + "\r\n", 403},
      {"API with a wrong token",
       "GET /api/status HTTP/1.1\r\n" + host + "X-Velmora-Token: t0x\r\n\r\n", 403},
      {"API with the token twice", "GET /api/status HTTP/1.1\r\n" + host + token + token + "\r\n",
       403},
      {"the token in a cookie",
       "GET /api/settings HTTP/1.1\r\n" + host + "Cookie: velmora_token=t0k\r\n\r\n", 403},
      {"the token in the query", "GET /api/settings?token=t0k HTTP/1.1\r\n" + host + "\r\n", 403},
      {"an encoded API path", "GET /%61pi/status HTTP/1.1\r\n" + host + "\r\n", 403},
      {"no Host", "GET / HTTP/1.1\r\n\r\n", 403},
      {"other host name", "GET / HTTP/1.1\r\nHost: localhost:4000\r\n\r\n", 403},
      {"rebound name", "GET / HTTP/1.1\r\nHost: evil.example:4000\r\n\r\n", 403},
      {"other port", "GET / HTTP/1.1\r\nHost: 127.0.0.1:4001\r\n\r\n", 403},
      {"foreign Origin", "GET / HTTP/1.1\r\n" + host + "Origin: http://evil.example\r\n\r\n", 403},
      {"other port Origin", "GET / HTTP/1.1\r\n" + host + "Origin: http://127.0.0.1:4001\r\n\r\n",
       403},
      {"https Origin", "GET / HTTP/1.1\r\n" + host + "Origin: https://127.0.0.1:4000\r\n\r\n", 403},
      {"opaque Origin", "GET / HTTP/1.1\r\n" + host + "Origin: null\r\n\r\n", 403},
      {"empty Origin", "GET / HTTP/1.1\r\n" + host + "Origin:\r\n\r\n", 403},
      {"cross-site", "GET / HTTP/1.1\r\n" + host + "Sec-Fetch-Site: cross-site\r\n\r\n", 403},
      {"same-site", "GET / HTTP/1.1\r\n" + host + "Sec-Fetch-Site: same-site\r\n\r\n", 403},
      {"repeated Host", "GET / HTTP/1.1\r\n" + host + "Host: evil.example\r\n\r\n", 403},
      {"repeated Host, empty", "GET / HTTP/1.1\r\n" + host + "Host:\r\n\r\n", 403},
      {"repeated Origin, empty",
       "GET / HTTP/1.1\r\n" + host + "Origin: http://127.0.0.1:4000\r\nOrigin: \r\n\r\n", 403},
      {"repeated Sec-Fetch-Site",
       "GET / HTTP/1.1\r\n" + host + "Sec-Fetch-Site: none\r\nsec-fetch-site: cross-site\r\n\r\n",
       403},
      // Lines the HTTP library would drop, so that its checks never saw them.
      {"Host after a bare LF", "GET / HTTP/1.1\r\n" + host + "Host: evil.example\n\r\n", 400},
      {"Origin after a bare LF", "GET / HTTP/1.1\r\n" + host + "Origin: http://evil.example\n\r\n",
       400},
      {"Sec-Fetch-Site after a bare LF",
       "GET / HTTP/1.1\r\n" + host + "Sec-Fetch-Site: cross-site\n\r\n", 400},
      {"head ended by bare LFs", "GET / HTTP/1.1\n" + std::string("Host: 127.0.0.1:4000\n\n"), 400},
      {"bare CR", "GET / HTTP/1.1\r\n" + host + "Origin: x\rHost: y\r\n\r\n", 400},
      {"blank before the colon",
       "GET / HTTP/1.1\r\n" + host + "Origin : http://evil.example\r\n\r\n", 400},
      {"folded line",
       "GET / HTTP/1.1\r\n" + host + "X-A: a\r\n Origin: http://evil.example\r\n\r\n", 400},
      {"NUL in a value", "GET / HTTP/1.1\r\nHost: 127.0.0.1:4000\0x\r\n\r\n"s, 400},
      {"two blanks in the request line", "GET  / HTTP/1.1\r\n" + host + "\r\n", 400},
      {"absolute target", "GET http://127.0.0.1:4000/api/status HTTP/1.1\r\n" + host + "\r\n", 400},
      {"not HTTP/1.x", "GET / HTTP/2\r\n" + host + "\r\n", 400},
      {"no empty line", "GET / HTTP/1.1\r\n" + host, 400},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(verdict(c.head, "t0k"), c.status) << c.name;
  }
  // Without a token of the run, the API asks for none.
  EXPECT_EQ(verdict("GET /api/status HTTP/1.1\r\n" + host + "\r\n", ""), 0);
}

TEST(LocalServerHead, ReadsThePathAsTheServerRoutesIt) {
  Result<RequestHead> head =
      ParseRequestHead("GET /api/st%61tus?x=1#top HTTP/1.1\r\nHost:  127.0.0.1:4000 \t\r\n\r\n");
  ASSERT_TRUE(head.has_value()) << head.error().message();
  EXPECT_EQ(head->method, "GET");
  EXPECT_EQ(head->target, "/api/st%61tus?x=1#top");
  EXPECT_EQ(head->path, "/api/status");
  ASSERT_EQ(head->headers.size(), 1u);
  EXPECT_EQ(head->headers[0].first, "Host");
  EXPECT_EQ(head->headers[0].second, "127.0.0.1:4000");
}

}  // namespace
}  // namespace velmora::app
