// The local server's one-time codes: an address that opens the page once,
// whose code only the server's own page can trade for the token, once.

#include "app/local_server.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "common/json.h"
#include "testing/status_matchers.h"

namespace velmora::app {
namespace {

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
