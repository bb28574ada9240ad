#pragma once

// Tests of the built program running headless, on every system: the address
// it prints, and its page and /api/ answering only with the run's token.

#include <string>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app/headless.h"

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

// The page at `url` (with its token) sets the token's cookie; /api/status
// answers with the cookie, and refuses without it or with a wrong one.
inline void ExpectServesWithTheTokenOnly(const std::string& url) {
  const size_t query = url.find("/?token=");
  ASSERT_NE(query, std::string::npos) << url;
  const std::string token = url.substr(query + 8);
  httplib::Client client(url.substr(0, query));

  auto page = client.Get("/?token=" + token);
  ASSERT_TRUE(page) << httplib::to_string(page.error());
  EXPECT_EQ(page->status, 200);
  const std::string cookie = page->get_header_value("Set-Cookie");
  EXPECT_EQ(cookie.rfind("velmora_token=" + token + ";", 0), 0u) << cookie;

  auto withCookie = client.Get("/api/status", {{"Cookie", "velmora_token=" + token}});
  ASSERT_TRUE(withCookie);
  EXPECT_EQ(withCookie->status, 200);
  EXPECT_NE(withCookie->body.find("\"service\":"), std::string::npos) << withCookie->body;
  for (const httplib::Headers& headers :
       {httplib::Headers{}, httplib::Headers{{"Cookie", "velmora_token=" + token + "x"}}}) {
    auto refused = client.Get("/api/status", headers);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
  }
}

}  // namespace velmora::app
