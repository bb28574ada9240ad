#include "common/url.h"
#include "testing/status_matchers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velmora::url {
namespace {

using ::velmora::testing::ErrorIs;

std::string show(const std::optional<std::string_view>& part) {
  return part ? "[" + std::string(*part) + "]" : "-";
}

// Each part as scanned, absent ones as "-", joined with blanks.
std::string describe(const Parts& p) {
  return std::string(p.scheme) + " " + show(p.authority) + " " + show(p.userinfo) + " [" +
         std::string(p.hostPort) + "] [" + std::string(p.path) + "] " + show(p.query) + " " +
         show(p.fragment);
}

TEST(URLScan, SplitsEveryPart) {
  struct Case {
    std::string in;
    std::string want;  // describe() of the parts, or the error text
  };
  const std::vector<Case> cases = {
      {"https://u:p@h.example:8443/a/b?x=1&y#top",
       "https [u:p@h.example:8443] [u:p] [h.example:8443] [/a/b] [x=1&y] [top]"},
      {"HTTPS://h", "HTTPS [h] - [h] [] - -"},
      {"vless://id@[2001:db8::1]:443?type=ws#name",
       "vless [id@[2001:db8::1]:443] [id] [[2001:db8::1]:443] [] [type=ws] [name]"},
      // The user information ends at the last "@"; the authority at the first
      // "/", "?" or "#".
      {"ss://a@b@h:1/p@q", "ss [a@b@h:1] [a@b] [h:1] [/p@q] - -"},
      {"x://h?q/r@s#f?g", "x [h] - [h] [] [q/r@s] [f?g]"},
      {"x://h#f/g", "x [h] - [h] [] - [f/g]"},
      {"x://h?", "x [h] - [h] [] [] -"},
      {"x://", "x [] - [] [] - -"},
      {"x:///p", "x [] - [] [/p] - -"},
      {"mailto:a@b", "mailto - - [] [a@b] - -"},
      {"https:/p", "https - - [] [/p] - -"},
      {"a+b-c.d1://h", "a+b-c.d1 [h] - [h] [] - -"},
      {"x://h p/a b", "x [h p] - [h p] [/a b] - -"},  // blanks are the caller's rule
      // Refused.
      {"", "empty URL"},
      {"://h", "missing protocol scheme"},
      {"1x://h", "not an absolute URL"},
      {"-x://h", "not an absolute URL"},
      {"h/x:y", "not an absolute URL"},
      {"host.example", "not an absolute URL"},
      {"x://h/\x01", "invalid control character in URL"},
      {"x://h#\x7f", "invalid control character in URL"},
      {"x://h\n", "invalid control character in URL"},
  };
  for (const Case& c : cases) {
    auto got = Scan(c.in);
    EXPECT_EQ(got ? describe(*got) : got.error().message(), c.want) << c.in;
  }
}

TEST(URLSplitHostPort, NamesAddressesAndPorts) {
  struct Case {
    std::string in;
    const char* want;  // "host|bracketed|port" (port "-" when absent); nullptr: refused
  };
  const std::vector<Case> cases = {
      {"h.example:443", "h.example|0|443"},
      {"h.example", "h.example|0|-"},
      {"h.example:", "h.example|0|"},
      {"10.0.0.1:80", "10.0.0.1|0|80"},
      {"[2001:db8::1]:443", "2001:db8::1|1|443"},
      {"[::ffff:1.2.3.4]", "::ffff:1.2.3.4|1|-"},
      {"[]:1", "|1|1"},
      {"", "|0|-"},
      {":443", "|0|443"},
      {"сервер.рф:443", "сервер.рф|0|443"},  // UTF-8 names as they are
      {"a-b_c~d.!$&'()*+,;=:1", "a-b_c~d.!$&'()*+,;=|0|1"},
      // Refused.
      {"h.example:https", nullptr},
      {"h.example:+443", nullptr},
      {"a:b:443", nullptr},  // an IPv6 address must be bracketed
      {"2001:db8::1", nullptr},
      {"[2001:db8::1", nullptr},
      {"[2001:db8::1]443", nullptr},
      {"[fe80::1%25eth0]:1", nullptr},
      {"[h.example]:1", nullptr},
      {"h%41.example", nullptr},  // no escapes in a host
      {"h example", nullptr},
      {"h/x", nullptr},
      {"[::1]]:1", nullptr},
  };
  for (const Case& c : cases) {
    auto got = SplitHostPort(c.in);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.in << " -> " << got->host;
      continue;
    }
    ASSERT_TRUE(got) << c.in;
    const std::string seen = std::string(got->host) + "|" + (got->bracketed ? "1" : "0") + "|" +
                             (got->port ? std::string(*got->port) : "-");
    EXPECT_EQ(seen, c.want) << c.in;
  }
}

TEST(URLPercent, DecodesAndEncodes) {
  struct Case {
    std::string in;
    bool plusIsBlank;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"a%20b+c", false, "a b+c"},
      {"a%20b+c", true, "a b c"},
      {"%e2%9C%93", false, "\u2713"},
      {"%00", false, std::string("\0", 1)},
      {"%2", false, std::nullopt},
      {"%", false, std::nullopt},
      {"%zz", false, std::nullopt},
      {"ok%", true, std::nullopt},
      {"", false, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(PercentDecode(c.in, c.plusIsBlank), c.want) << c.in;

  const auto unreserved = [](unsigned char c) { return IsUnreserved(c); };
  EXPECT_EQ(PercentEncode("a b/~\xff", unreserved), "a%20b%2F~%FF");
  EXPECT_EQ(PercentEncode("a b+c", unreserved, /*spaceAsPlus=*/true), "a+b%2Bc");
  const std::string all = "-._~AZaz09 !%/?#\xc3\xa9";
  EXPECT_EQ(PercentDecode(PercentEncode(all, unreserved)), all);
}

}  // namespace
}  // namespace velmora::url
