#include "common/idna.h"
#include "testing/status_matchers.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::idna {
namespace {

TEST(IdnaToASCII, ConvertsNamesForLookup) {
  const struct {
    std::string host, want;
  } cases[] = {
      {"пример.рф", "xn--e1afmkfd.xn--p1ai"},
      {"Пример.РФ.", "xn--e1afmkfd.xn--p1ai."},  // mapped to lower case, final dot kept
      {"xn--e1afmkfd.xn--p1ai", "xn--e1afmkfd.xn--p1ai"},
      {"vpn.Example.COM", "vpn.example.com"},
      {"10.0.0.1", "10.0.0.1"},
      {"faß.de", "xn--fa-hia.de"},          // ß kept, not turned into "ss"
      {"日本語。jp", "xn--wgv71a119e.jp"},  // ideographic full stop separates labels
      {"ﬁ.com", "fi.com"},                  // compatibility mapping
      {"", ""},
  };
  for (const auto& c : cases) {
    auto got = ToASCII(c.host);
    ASSERT_OK(got) << c.host;
    EXPECT_EQ(*got, c.want) << c.host;
  }
}

TEST(IdnaToASCII, RefusesWhatLookupRulesForbid) {
  const std::string cases[] = {
      "my_host.local",  // underscore: never quietly dropped
      "a b.com",        // space
      "host:8080",      // port left on
      "[::1]",          // brackets
      "a\u00a8b.com",   // maps to a space and a combining mark
      "-vpn.com",       // hyphen at a label's start
      "vpn-.com",       // and at its end
      "ab--c.com",      // hyphens in the third and fourth places
      "a\u200cb.com",   // joiner without the context that allows it
      "\u200d.com",
      "xn--zz.com",  // bad punycode
      "\xff.com",    // malformed UTF-8
      std::string("a\0b.com", 7),
  };
  for (const auto& host : cases) {
    auto got = ToASCII(host);
    EXPECT_FALSE(got.has_value()) << host << " became " << got.value_or("");
  }
}

}  // namespace
}  // namespace velmora::idna
