// The local server's judgement of a request head (who may pass, which methods
// have handlers, which bodies are read, how long a target may be), its
// one-time codes (an address that opens the page once, whose code only the
// server's own page can trade for the token, once, within a minute), the long
// targets that overflowed a Windows connection thread's stack, and the page's
// files served as compressed at build time. Portable: the Windows build's
// tests (win_unit) run them too.

#include "app/local_server.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "common/clock.h"
#include "common/json.h"
#include "page_assets/page_assets.h"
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
  auto reply = method == "POST"
                   ? client.Post(std::string(kCodeExchangePath), headers, "", "text/plain")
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

      {"another origin's page", code, {{"Origin", "http://127.0.0.1:1"}}},
      {"a cross-site request", code, {{"Sec-Fetch-Site", "cross-site"}}},
  };
  for (const Refused& r : refused)
    EXPECT_EQ(trade(client, r.code, r.headers, r.method), 403) << r.name;
  // A read has no handler there.
  EXPECT_EQ(trade(client, code, {}, "GET"), 405);

  auto traded = client.Post(std::string(kCodeExchangePath), {{header, code}}, "", "text/plain");
  ASSERT_TRUE(traded);
  ASSERT_EQ(traded->status, 200);
  const json::Value body = json::Value::parse(traded->body);
  ASSERT_TRUE(body.contains("token")) << traded->body;
  EXPECT_EQ(body.at("token"), kToken);
  EXPECT_EQ(traded->get_header_value("Cache-Control").rfind("no-store", 0), 0u);
  auto api =
      client.Get("/api/status", {{std::string(kTokenHeader), body.at("token").get<std::string>()}});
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

// The verdict on a head: its status (0: passes), and whether its body is read.
struct Judged {
  int status;
  bool readsBody;
};

Judged judged(const std::string& raw, std::string_view token = "t0k") {
  Result<RequestHead> head = ParseRequestHead(raw);
  if (!head) return {400, false};
  const Verdict verdict = Judge(*head, 4000, token);
  return {verdict.status, verdict.readsBody};
}

TEST(LocalServerHead, RefusesEveryMethodWithoutAHandlerOfItsOwnAndReadsOnlyTheAPIsBodies) {
  const std::string host = "Host: 127.0.0.1:4000\r\n";
  const std::string token = "X-Velmora-Token: t0k\r\n";
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  struct Case {
    const char* name;
    std::string head;
    int status;
    bool readsBody;
  };
  const std::vector<Case> cases = {
      // The case: no handler, a chunked body or none announced.
      {"PRI, chunked", "PRI / HTTP/1.1\r\n" + host + chunked + "\r\n", 501, false},
      {"PRI, no length", "PRI / HTTP/1.1\r\n" + host + "\r\n", 501, false},
      {"PRI on the API with the token",
       "PRI /api/status HTTP/1.1\r\n" + host + token + chunked + "\r\n", 501, false},
      {"CONNECT", "CONNECT /api/status HTTP/1.1\r\n" + host + token + "\r\n", 501, false},
      {"TRACE", "TRACE / HTTP/1.1\r\n" + host + "\r\n", 501, false},
      {"a made-up method", "BREW / HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\n", 501, false},
      {"lower-case get", "get / HTTP/1.1\r\n" + host + "\r\n", 501, false},
      // The page's files: GET and HEAD, never a body.
      {"page GET", "GET / HTTP/1.1\r\n" + host + "\r\n", 0, false},
      {"page HEAD", "HEAD /style.css HTTP/1.1\r\n" + host + "\r\n", 0, false},
      {"page GET with a body", "GET / HTTP/1.1\r\n" + host + "Content-Length: 1000000\r\n\r\n", 0,
       false},
      {"page POST", "POST / HTTP/1.1\r\n" + host + "Content-Length: 1000000\r\n\r\n", 405, false},
      {"page POST, chunked", "POST / HTTP/1.1\r\n" + host + chunked + "\r\n", 405, false},
      {"page PUT", "PUT /index.html HTTP/1.1\r\n" + host + "Content-Length: 3\r\n\r\n", 405, false},
      {"page OPTIONS", "OPTIONS / HTTP/1.1\r\n" + host + "\r\n", 405, false},
      {"/api without the slash is a page path",
       "POST /api HTTP/1.1\r\n" + host + token + "Content-Length: 2\r\n\r\n", 405, false},
      // The code's trade: POST, and its code is in a header.
      {"trade", "POST /token HTTP/1.1\r\n" + host + "X-Velmora-Code: c\r\n\r\n", 0, false},
      {"trade with a body", "POST /token HTTP/1.1\r\n" + host + chunked + "\r\n", 0, false},
      {"trade by GET", "GET /token HTTP/1.1\r\n" + host + "\r\n", 405, false},
      // The control API: its methods; bodies only with the token.
      {"API POST", "POST /api/toggle HTTP/1.1\r\n" + host + token + "Content-Length: 2\r\n\r\n", 0,
       true},
      {"API POST, chunked", "POST /api/toggle HTTP/1.1\r\n" + host + token + chunked + "\r\n", 0,
       true},
      {"API POST, chunked in capitals",
       "POST /api/toggle HTTP/1.1\r\n" + host + token + "Transfer-Encoding: CHUNKED\r\n\r\n", 0,
       true},
      {"API POST without a length", "POST /api/toggle HTTP/1.1\r\n" + host + token + "\r\n", 0,
       false},
      {"API POST, length 0",
       "POST /api/toggle HTTP/1.1\r\n" + host + token + "Content-Length: 0\r\n\r\n", 0, false},
      {"API PUT", "PUT /api/x HTTP/1.1\r\n" + host + token + "Content-Length: 2\r\n\r\n", 0, true},
      {"API PATCH", "PATCH /api/x HTTP/1.1\r\n" + host + token + "Content-Length: 2\r\n\r\n", 0,
       true},
      {"API DELETE", "DELETE /api/x HTTP/1.1\r\n" + host + token + "Content-Length: 2\r\n\r\n", 0,
       true},
      {"API GET with a body",
       "GET /api/status HTTP/1.1\r\n" + host + token + "Content-Length: 9\r\n\r\n", 0, false},
      {"API HEAD", "HEAD /api/status HTTP/1.1\r\n" + host + token + "\r\n", 0, false},
      {"API OPTIONS", "OPTIONS /api/status HTTP/1.1\r\n" + host + token + "\r\n", 0, false},
      {"API POST without the token",
       "POST /api/toggle HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\n", 403, false},
      // How an API body is framed.
      {"a coding other than chunked",
       "POST /api/x HTTP/1.1\r\n" + host + token + "Transfer-Encoding: gzip, chunked\r\n\r\n", 501,
       false},
      {"both a length and chunks",
       "POST /api/x HTTP/1.1\r\n" + host + token + chunked + "Content-Length: 5\r\n\r\n", 400,
       false},
      {"two lengths",
       "POST /api/x HTTP/1.1\r\n" + host + token + "Content-Length: 5\r\nContent-Length: 5\r\n\r\n",
       400, false},
      {"two codings", "POST /api/x HTTP/1.1\r\n" + host + token + chunked + chunked + "\r\n", 400,
       false},
      {"a length that is not a number",
       "POST /api/x HTTP/1.1\r\n" + host + token + "Content-Length: +5\r\n\r\n", 400, false},
      {"a length past the bound",
       "POST /api/x HTTP/1.1\r\n" + host + token +
           "Content-Length: " + std::to_string(kMaxPayloadBytes + 1) + "\r\n\r\n",
       413, false},
      {"a length at the bound",
       "POST /api/x HTTP/1.1\r\n" + host + token +
           "Content-Length: " + std::to_string(kMaxPayloadBytes) + "\r\n\r\n",
       0, true},
      {"a huge length",
       "POST /api/x HTTP/1.1\r\n" + host + token +
           "Content-Length: 99999999999999999999999\r\n\r\n",
       400, false},
  };
  for (const Case& c : cases) {
    const Judged got = judged(c.head);
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.readsBody, c.readsBody) << c.name;
  }
  // A server without a token reads the API's bodies without one.
  EXPECT_TRUE(
      judged("POST /api/x HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\n", "").readsBody);
}

TEST(LocalServerHead, RefusesLongTargetsWhateverTheirPath) {
  const std::string host = "Host: 127.0.0.1:4000\r\n";
  const std::string token = "X-Velmora-Token: t0k\r\n";
  for (const std::string_view prefix : {"/", "/api/", "/token?", "/flags/"}) {
    const std::string at = std::string(prefix) + std::string(kMaxTargetBytes - prefix.size(), 'a');
    const std::string over = at + "a";
    EXPECT_NE(judged("GET " + at + " HTTP/1.1\r\n" + host + token + "\r\n").status, 414) << prefix;
    EXPECT_EQ(judged("GET " + over + " HTTP/1.1\r\n" + host + token + "\r\n").status, 414)
        << prefix;
    // Before whom it comes from: nothing of a long target is looked at.
    EXPECT_EQ(judged("GET " + over + " HTTP/1.1\r\nHost: evil.example\r\n\r\n").status, 414)
        << prefix;
  }
}

// The case: a page path of about 8,000 bytes made the Windows build's
// HTTP library match its routes' regular expressions once per character, and
// the connection thread's stack overflowed (under wine); after 33 such
// requests the server answered nothing. Each is refused at the head, and the
// server answers after them.
TEST(LocalServerLongTarget, IsRefusedAtTheHeadAndTheServerStillAnswers) {
  LocalServer server(handled, kToken);
  ASSERT_OK(server.Start());
  httplib::Client client(server.BaseUrl());
  client.set_read_timeout(60, 0);
  const httplib::Headers token{{std::string(kTokenHeader), kToken}};
  for (size_t length : {8'000u, 16'000u, 32'000u, 65'000u}) {
    for (const std::string_view prefix : {"/", "/api/"}) {
      const std::string path = std::string(prefix) + std::string(length - prefix.size(), 'a');
      auto reply = client.Get(path, token);
      ASSERT_TRUE(reply) << length << " " << prefix;
      EXPECT_EQ(reply->status, 414) << length << " " << prefix;
    }
  }
  // More than the connections the server holds at once.
  for (int i = 0; i < kMaxConnections + 8; ++i) {
    auto reply = client.Get("/" + std::string(8'000, 'b'));
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->status, 414) << i;
  }
  auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, "handled");
  auto api = client.Get("/api/status", token);
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 200);
}

TEST(LocalServerCode, ACodeExpiresAfterItsLifetimeAndARefusalSaysWhy) {
  clock::UseFakeForTest(1'700'000'000, /*autoAdvance=*/false);
  struct Real {
    ~Real() { clock::UseRealForTest(); }
  } real;
  LocalServer server(handled, kToken);
  ASSERT_OK(server.Start());
  httplib::Client client(server.BaseUrl());
  auto tradeReply = [&](const std::string& code) {
    return client.Post(std::string(kCodeExchangePath), {{std::string(kCodeHeader), code}}, "",
                       "text/plain");
  };

  Result<std::string> late = server.OneTimePageUrl();
  ASSERT_OK(late);
  clock::AdvanceFakeForTest(kCodeLifetime - std::chrono::seconds(1));
  Result<std::string> fresh = server.OneTimePageUrl();
  ASSERT_OK(fresh);
  clock::AdvanceFakeForTest(std::chrono::seconds(1));

  // Its minute is over: refused, and the refusal says so.
  auto expired = tradeReply(codeOf(server, *late));
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->status, 403);
  EXPECT_NE(expired->body.find("expired"), std::string::npos) << expired->body;
  EXPECT_EQ(expired->body.find(kToken), std::string::npos);
  // An expired code stays refused.
  auto again = tradeReply(codeOf(server, *late));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 403);

  // One second short of its minute: traded once, then refused as used.
  auto traded = tradeReply(codeOf(server, *fresh));
  ASSERT_TRUE(traded);
  EXPECT_EQ(traded->status, 200);
  auto used = tradeReply(codeOf(server, *fresh));
  ASSERT_TRUE(used);
  EXPECT_EQ(used->status, 403);
  EXPECT_NE(used->body.find("traded already"), std::string::npos) << used->body;

  // Without a code, or with two: the refusal says what is missing.
  auto none = client.Post(std::string(kCodeExchangePath), "", "text/plain");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 403);
  EXPECT_NE(none->body.find(std::string(kCodeHeader)), std::string::npos) << none->body;
}

// The page's files as the build compressed them, to a client that takes
// Brotli: nothing is compressed while serving.
TEST(LocalServerPage, ServesTheCarriedFilesAsCompressedAtBuildTime) {
  LocalServer server(PageFiles(""));
  ASSERT_OK(server.Start());
  httplib::Client client(server.BaseUrl());
  client.set_decompress(false);
  size_t compressed = 0;
  size_t images = 0;
  for (const page_assets::File& file : page_assets::Files()) {
    // Every file that is carried compressed, and a few of the others (the
    // flags: 250 alike).
    if (file.brotli.empty() && ++images > 5) continue;
    const std::string path = "/" + std::string(file.path);
    auto br = client.Get(path, {{"Accept-Encoding", "gzip, deflate, br, zstd"}});
    ASSERT_TRUE(br) << path;
    ASSERT_EQ(br->status, 200) << path;
    auto plain = client.Get(path, {{"Accept-Encoding", "gzip, br;q=0"}});
    ASSERT_TRUE(plain) << path;
    EXPECT_EQ(plain->body, file.bytes) << path;
    EXPECT_FALSE(plain->has_header("Content-Encoding")) << path;
    if (file.brotli.empty()) {
      EXPECT_EQ(br->body, file.bytes) << path;
      EXPECT_FALSE(br->has_header("Content-Encoding")) << path;
      continue;
    }
    ++compressed;
    EXPECT_EQ(br->get_header_value("Content-Encoding"), "br") << path;
    EXPECT_EQ(br->body, file.brotli) << path;
    EXPECT_EQ(br->get_header_value("Vary"), "Accept-Encoding") << path;
    EXPECT_EQ(plain->get_header_value("Vary"), "Accept-Encoding") << path;
    auto head = client.Head(path, {{"Accept-Encoding", "br"}});
    ASSERT_TRUE(head) << path;
    EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(file.brotli.size())) << path;
    EXPECT_TRUE(head->body.empty()) << path;
#ifdef CPPHTTPLIB_BROTLI_SUPPORT
    // What a client decompresses is the file.
    httplib::Client decoding(server.BaseUrl());
    auto decoded = decoding.Get(path, {{"Accept-Encoding", "br"}});
    ASSERT_TRUE(decoded) << path;
    EXPECT_EQ(decoded->body, file.bytes) << path;
#endif
  }
  // The script, the style sheet, index.html and the two library files.
  EXPECT_GE(compressed, 5u);
  for (std::string_view path :
       {"index.html", "app.compiled.js", "vendor/react-dom.production.min.js"}) {
    EXPECT_FALSE(page_assets::Find(path)->brotli.empty()) << path;
  }

  // A reply that is not the carried file's bytes goes as it is.
  LocalServer other([](const api::Request&) {
    api::Reply reply;
    reply.body = "not the page";
    return reply;
  });
  ASSERT_OK(other.Start());
  httplib::Client otherClient(other.BaseUrl());
  otherClient.set_decompress(false);
  auto reply = otherClient.Get("/app.compiled.js", {{"Accept-Encoding", "br"}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "not the page");
  EXPECT_FALSE(reply->has_header("Content-Encoding"));
}

}  // namespace
}  // namespace velmora::app
