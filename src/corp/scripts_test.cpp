#include "corp/scripts.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/text.h"
#include "corp/scripts_test_util.h"

namespace velmora::corp {
namespace {

// A script split as PowerShell's tokenizer splits single-quoted literals: the
// code between literals, and each literal's value. Any of the five quote
// characters opens and closes a literal; inside one, a quote character followed
// by another stands for the first.
struct Tokens {
  std::vector<std::string> code;
  std::vector<std::string> literals;
};

size_t quoteAt(std::string_view s, size_t i) {
  if (i < s.size() && s[i] == '\'') return 1;
  for (std::string_view q : {"‘", "’", "‚", "‛"}) {
    if (s.substr(i, q.size()) == q) return q.size();
  }
  return 0;
}

std::optional<Tokens> tokenize(std::string_view s) {
  Tokens t;
  std::string code;
  for (size_t i = 0; i < s.size();) {
    size_t q = quoteAt(s, i);
    if (q == 0) {
      code += s[i++];
      continue;
    }
    t.code.push_back(std::exchange(code, ""));
    i += q;
    std::string value;
    bool closed = false;
    while (i < s.size()) {
      size_t open = quoteAt(s, i);
      if (open == 0) {
        value += s[i++];
        continue;
      }
      if (size_t again = quoteAt(s, i + open); again != 0) {
        value += s.substr(i, open);
        i += open + again;
        continue;
      }
      i += open;
      closed = true;
      break;
    }
    if (!closed) return std::nullopt;
    t.literals.push_back(value);
  }
  t.code.push_back(code);
  return t;
}

const std::vector<std::string>& hostileValues() {
  static const std::vector<std::string> values = {
      "'", "‘", "’", "‚", "‛", "Office’s VPN", "x'; Remove-Item C:\\ -Recurse; '",
      "$(Start-Process calc)", "`$n", "\"", ";", "a\nb", "a\r\nb",
      "’‘'‛‚ $( ` \" ; \n",
  };
  return values;
}

// A value enters a script only inside literals that decode back to it: the code
// around the literals is the same as with a plain value, and the literals are
// the plain value's literals with the value in its place.
TEST(CorpScripts, HostileValuesStayInsideTheirLiterals) {
  const std::string plain = "PLAINVALUE";
  for (const Builder& b : builders()) {
    auto reference = tokenize(b.build(plain));
    ASSERT_TRUE(reference) << b.name;
    for (const std::string& value : hostileValues()) {
      const std::string script = b.build(value);
      auto tokens = tokenize(script);
      ASSERT_TRUE(tokens) << b.name << " with " << text::Quote(value) << ":\n" << script;
      EXPECT_EQ(tokens->code, reference->code) << b.name << " with " << text::Quote(value);
      std::vector<std::string> expected = reference->literals;
      for (std::string& lit : expected) {
        if (lit == plain) lit = value;
      }
      EXPECT_EQ(tokens->literals, expected) << b.name << " with " << text::Quote(value);
    }
  }
}

// An empty list is written as an empty array: a bare "$desired=" would make
// PowerShell take the next statement as its value.
TEST(CorpScripts, EmptyListsAreEmptyArrays) {
  EXPECT_NE(planeCheckScript("Office", 0, {}, true).find("\n$desired=@()\n"), std::string::npos);
  EXPECT_NE(activeRouteScript(7, "Office", {}).find("\n$desired=@()\n"), std::string::npos);
  const std::string split = splitProfileScript("Office", {}, "m", {}, {});
  for (const char* line : {"\r\n$prefixes=@()\r\n", "\r\n$hostPatterns=@()\r\n",
                           "\r\n$hostLines=@()\r\n"}) {
    EXPECT_NE(split.find(line), std::string::npos) << line;
  }
  EXPECT_NE(planeCheckScript("Office", 3, {"10.0.0.0/24", "10.0.0.5/32"}, false)
                .find("\n$preferred=3\n$desired=@('10.0.0.0/24','10.0.0.5/32')\n$verified=0\n"),
            std::string::npos);
}

TEST(CorpScripts, ProfileScriptsEndTheirLinesWithCrLf) {
  for (const std::string& script :
       {splitProfileScript("Office", {"10.0.0.0/24"}, "m", {"p"}, {"l"}), fullTunnelScript("Office")}) {
    ASSERT_TRUE(script.ends_with("\r\n"));
    for (size_t at = script.find('\n'); at != std::string::npos; at = script.find('\n', at + 1)) {
      ASSERT_EQ(script[at - 1], '\r') << script.substr(0, at);
    }
  }
}

TEST(CorpScripts, TheUplinkScriptHasOnlyFixedLiterals) {
  auto tokens = tokenize(tunBypassUplinkScript());
  ASSERT_TRUE(tokens);
  EXPECT_EQ(tokens->literals, (std::vector<std::string>{"Up", "0.0.0.0/0", "0.0.0.0", "|"}));
}

TEST(CorpScripts, TheScopeIsOneFixedSwitchOrNothing) {
  EXPECT_EQ(vpnServerAddressScript("x", "; Remove-Item C:\\ "), vpnServerAddressScript("x", ""));
  EXPECT_NE(vpnServerAddressScript("x", "-AllUserConnection "), vpnServerAddressScript("x", ""));
}

TEST(CorpScripts, NumbersAreWrittenInDecimal) {
  const std::string lookup = tunBypassRouteLookupScript({"10.1.2.3/32", "10.1.2.3", "192.168.1.1", 7, 4242});
  EXPECT_EQ(lookup,
            "$routeMatches = @(Get-NetRoute -PolicyStore ActiveStore -DestinationPrefix "
            "'10.1.2.3/32' -InterfaceIndex 7 -ErrorAction SilentlyContinue | Where-Object { "
            "[string]$_.NextHop -eq '192.168.1.1' })\n"
            "$routeMatches = @($routeMatches | Where-Object { [int]$_.RouteMetric -eq 4242 })");
}

}  // namespace
}  // namespace velmora::corp
