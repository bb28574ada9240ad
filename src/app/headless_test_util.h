#pragma once

// Tests of the built program running headless, on every system: the address
// it prints, and its page and /api/ answering only with the run's token.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app/headless.h"
#include "app/local_server.h"

namespace velmora::app {

// The address in the program's output once it printed the whole line; "" before.
inline std::string HeadlessPageUrl(const std::string& output) {
  const size_t at = output.find(kHeadlessAddressLine);
  if (at == std::string::npos) return "";
  const size_t begin = at + kHeadlessAddressLine.size();
  const size_t end = output.find_first_of("\r\n", begin);
  if (end == std::string::npos) return "";
  return output.substr(begin, end - begin);
}

// The token in the address `url` the program printed; "" when it has none.
inline std::string HeadlessToken(const std::string& url) {
  const size_t at = url.find(kTokenFragment);
  return at == std::string::npos ? "" : url.substr(at + kTokenFragment.size());
}

// The page at `url` loads without the token, which no request of the page
// carries but in its header: /api/status answers with it and refuses without
// it, with a wrong one, and with the token where it once was (a cookie or the
// query of the address).
inline void ExpectServesWithTheTokenOnly(const std::string& url) {
  const std::string token = HeadlessToken(url);
  ASSERT_EQ(token.size(), 48u) << url;
  const std::string base = url.substr(0, url.find("/#"));
  httplib::Client client(base);

  auto page = client.Get("/");
  ASSERT_TRUE(page) << httplib::to_string(page.error());
  EXPECT_EQ(page->status, 200);
  EXPECT_FALSE(page->has_header("Set-Cookie"));

  const std::string header(kTokenHeader);
  auto withToken = client.Get("/api/status", {{header, token}});
  ASSERT_TRUE(withToken);
  EXPECT_EQ(withToken->status, 200);
  EXPECT_NE(withToken->body.find("\"service\":"), std::string::npos) << withToken->body;
  EXPECT_FALSE(withToken->has_header("Set-Cookie"));

  struct Refused {
    const char* name;
    std::string path;
    httplib::Headers headers;
  };
  const std::vector<Refused> refused = {
      {"no token", "/api/status", {}},
      {"a wrong token", "/api/status", {{header, token + "0"}}},
      {"the token twice", "/api/status", {{header, token}, {header, token}}},
      {"a stolen cookie", "/api/settings", {{"Cookie", "velmora_token=" + token}}},
      {"the token in the query", "/api/settings?token=" + token, {}},
  };
  for (const Refused& r : refused) {
    auto reply = client.Get(r.path, r.headers);
    ASSERT_TRUE(reply) << r.name;
    EXPECT_EQ(reply->status, 403) << r.name;
    EXPECT_EQ(reply->body.find("\"settings\""), std::string::npos) << r.name;
  }
}

}  // namespace velmora::app
