// The local server's judgement of a request head, and its one-time codes: an
// address that opens the page once, whose code only the server's own page can
// trade for the token, once.

#include "app/local_server.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "common/json.h"
#include "testing/status_matchers.h"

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

constexpr char kToken[] = "0123456789abcdef0123456789abcdef0123456789abcdef";

api::Reply handled(const api::Request&) {
  api::Reply reply;
  reply.body = "handled";
  return reply;
}

// The code in an address of OneTimePageUrl.
std::string codeOf(const LocalServer& server, const std::string& url) {
  const std::string prefix = server.BaseUrl() + "/" + std::string(kCodeFragment);
  EXPECT_EQ(url.rfind(prefix, 0), 0u) << url;
  return url.substr(prefix.size());
}

// The status of a trade of `code` (none when empty) with `headers` besides.
int trade(httplib::Client& client, const std::string& code, httplib::Headers headers = {},
          const std::string& method = "POST") {
  if (!code.empty()) headers.emplace(std::string(kCodeHeader), code);
  auto reply = method == "POST" ? client.Post(std::string(kCodeExchangePath), headers, "", "text/plain")
                                : client.Get(std::string(kCodeExchangePath), headers);
  return reply ? reply->status : -1;
}

TEST(LocalServerCode, TheServersOwnPageTradesACodeForTheTokenOnce) {
  LocalServer server(handled, kToken);
  ASSERT_OK(server.Start());
  Result<std::string> url = server.OneTimePageUrl();
  ASSERT_OK(url);
  const std::string code = codeOf(server, *url);
  ASSERT_EQ(code.size(), 48u);
  httplib::Client client(server.BaseUrl());

  // None of these may trade it, nor use it up.
  const std::string header(kCodeHeader);
  struct Refused {
    const char* name;
    std::string code;
    httplib::Headers headers;
    std::string method = "POST";
  };
  const std::vector<Refused> refused = {
      {"no code", "", {}},
      {"another code", std::string(code.size(), '0'), {}},
      {"the code twice", code, {{header, code}}},
      {"a read", code, {}, "GET"},
      {"another origin's page", code, {{"Origin", "http://127.0.0.1:1"}}},
      {"a cross-site request", code, {{"Sec-Fetch-Site", "cross-site"}}},
  };
  for (const Refused& r : refused) EXPECT_EQ(trade(client, r.code, r.headers, r.method), 403) << r.name;

  auto traded = client.Post(std::string(kCodeExchangePath), {{header, code}}, "", "text/plain");
  ASSERT_TRUE(traded);
  ASSERT_EQ(traded->status, 200);
  const json::Value body = json::Value::parse(traded->body);
  ASSERT_TRUE(body.contains("token")) << traded->body;
  EXPECT_EQ(body.at("token"), kToken);
  EXPECT_EQ(traded->get_header_value("Cache-Control").rfind("no-store", 0), 0u);
  auto api = client.Get("/api/status", {{std::string(kTokenHeader), body.at("token").get<std::string>()}});
  ASSERT_TRUE(api);
  EXPECT_EQ(api->body, "handled");

  // A used code is refused.
  EXPECT_EQ(trade(client, code), 403);
}

TEST(LocalServerCode, OnlyTheNewestCodesWaitAndAServerWithoutATokenHasNone) {
  LocalServer server(handled, kToken);
  ASSERT_OK(server.Start());
  std::vector<std::string> codes;
  for (size_t i = 0; i <= LocalServer::kOpenCodes; ++i) {
    Result<std::string> url = server.OneTimePageUrl();
    ASSERT_OK(url);
    codes.push_back(codeOf(server, *url));
  }
  httplib::Client client(server.BaseUrl());
  EXPECT_EQ(trade(client, codes.front()), 403);  // void: newer ones filled the room
  EXPECT_EQ(trade(client, codes.back()), 200);
  EXPECT_EQ(trade(client, codes[1]), 200);

  LocalServer open(handled);
  EXPECT_FALSE(open.OneTimePageUrl().has_value());
}

}  // namespace
}  // namespace velmora::app
