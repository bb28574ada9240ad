/*
 * Pins down the accepted spellings, canonical results and exact refusal texts of the subnet and
 * host checks. Tables drive canonicalIPv4Prefix directly and the host rules through
 * ValidateCorpInput, while separate tests cover de-duplication, list limits and fields that must
 * survive untouched. Two small builders fill one list each and leave the rest of Corp at its
 * defaults, so a refusal can be traced to the list under test.
 */
#include "config/corp_validation.h"
#include "testing/status_matchers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::config {
namespace {

using ::velmora::testing::ErrorIs;

// One input with its expected outcome; `ok` decides whether `want` is compared with the value or
// with the error.
struct SubnetCase {
  std::string input;
  std::string want;  // canonical form, or the whole error text
  bool ok;
};

// The refused rows separate two texts by the presence of a slash: "2001:db8::1" has none and fails
// as an address, "fd00::/8" has one and fails as a CIDR. Prefix lengths are strict as well, so
// "+8", "08" and an empty length are refused.
TEST(CorpValidationSubnets, CanonicalisesOrRefuses) {
  const std::string kNotCidr = "ожидался IPv4 CIDR";
  const std::string kNotAddress = "ожидался IPv4-адрес или CIDR";
  const std::string kWholeRange = "маршрут 0.0.0.0/0 несовместим с раздельной маршрутизацией";
  const std::vector<SubnetCase> cases = {
      {"10.1.2.3/8", "10.0.0.0/8", true},
      {"192.168.1.5", "192.168.1.5/32", true},
      {"172.16.0.0\\12", "172.16.0.0/12", true},
      {"  10.20.30.40/30 ", "10.20.30.40/30", true},
      {"255.255.255.255/32", "255.255.255.255/32", true},
      {"  ", "", true},
      // IPv4-mapped forms count as their IPv4 part, the prefix length less 96.
      {"::ffff:10.1.2.3/104", "10.0.0.0/8", true},
      {"::FFFF:c0a8:0105", "192.168.1.5/32", true},
      {"0:0:0:0:0:ffff:172.16.9.9/108", "172.16.0.0/12", true},
      {"::ffff:10.0.0.0/95", kNotCidr, false},
      {"::ffff:10.0.0.0/96", kWholeRange, false},
      {"::ffff:10.0.0.0/129", kNotCidr, false},
      {"0.0.0.0/0", kWholeRange, false},
      {"5.6.7.8/0", kWholeRange, false},
      {"fd00::/8", kNotCidr, false},
      {"2001:db8::1", kNotAddress, false},
      {"10.0.0.0/33", kNotCidr, false},
      {"10.0.0.0/", kNotCidr, false},
      {"10.0.0.0/+8", kNotCidr, false},
      {"10.0.0.0/08", kNotCidr, false},
      {"10.0.0.256/24", kNotCidr, false},
      {"010.0.0.0/8", kNotCidr, false},
      {"10.0.0/8", kNotCidr, false},
      {"10.0.0.0/8/8", kNotCidr, false},
      {"999.1.1.1", kNotAddress, false},
      {"10.0.0.1 ", "10.0.0.1/32", true},
      {"1.2.3.4.5", kNotAddress, false},
      {"fe80::1%eth0", kNotAddress, false},
      {"::ffff:1.2.3.4%eth0/128", kNotCidr, false},
      {"corp.example.com", kNotAddress, false},
  };
  for (const SubnetCase& c : cases) {
    auto got = canonicalIPv4Prefix(c.input);
    if (c.ok) {
      ASSERT_OK(got) << c.input;
      EXPECT_EQ(*got, c.want) << c.input;
    } else {
      // The streamed message is evaluated just when the assertion fails, which means a value is
      // present and dereferencing `got` is valid there.
      ASSERT_FALSE(got.has_value()) << c.input << " gave " << *got;
      EXPECT_THAT(got, ErrorIs(c.want)) << c.input;
    }
  }
}

// Leaves `hosts` at its default, so the subnet loop alone decides the outcome.
Corp withSubnets(std::vector<std::string> subnets) {
  Corp corp;
  corp.subnets = std::move(subnets);
  return corp;
}

Corp withHosts(std::vector<HostEntry> hosts) {
  Corp corp;
  corp.hosts = std::move(hosts);
  return corp;
}

TEST(CorpValidation, KeepsEachCanonicalSubnetOnceAndDropsBlanks) {
  auto got = ValidateCorpInput(withSubnets(
      {"10.0.0.0/8", "", "10.9.9.9/8", " 192.168.1.5 ", "192.168.1.5/32", "172.16.0.0\\12"}));
  ASSERT_OK(got);
  EXPECT_EQ(got->subnets,
            (std::vector<std::string>{"10.0.0.0/8", "192.168.1.5/32", "172.16.0.0/12"}));
}

// The good first entry does not rescue the call. The message quotes the refused entry trimmed but
// not canonicalised, followed by the reason canonicalIPv4Prefix gave.
TEST(CorpValidation, NamesTheSubnetItRefuses) {
  auto got = ValidateCorpInput(withSubnets({"10.0.0.0/8", "  fd00::/8 "}));
  ASSERT_THAT(got, ErrorIs("некорректная корпоративная подсеть \"fd00::/8\": ожидался IPv4 CIDR"));
}

TEST(CorpValidation, CountsEntriesBeforeBlanksAreDropped) {
  // One real subnet and 256 blanks: a single entry would survive, yet 257 is over the limit
  // because the raw list is counted.
  std::vector<std::string> subnets(257, "");
  subnets[0] = "10.0.0.0/8";
  auto tooMany = ValidateCorpInput(withSubnets(subnets));
  ASSERT_THAT(tooMany, ErrorIs("слишком много корпоративных подсетей (максимум 256)"));

  // Down to exactly 256 entries, which shows that the limit itself is still allowed.
  subnets.pop_back();
  EXPECT_OK(ValidateCorpInput(withSubnets(subnets)));

  // Default entries are blank pairs that the host loop would skip, so the refusal can come from
  // the count alone.
  auto hosts = ValidateCorpInput(withHosts(std::vector<HostEntry>(257)));
  ASSERT_THAT(hosts, ErrorIs("слишком много корпоративных хостов (максимум 256)"));
}

// One host list with either its expected canonical list or its whole error text; `want` is not
// looked at when `error` is set.
struct HostCase {
  std::vector<HostEntry> hosts;
  std::vector<HostEntry> want;
  std::string error;  // empty: accepted
};

TEST(CorpValidation, HostsAreCanonicalOrRefusedWithTheirText) {
  const std::string label63(63, 'a');
  const std::string label64(64, 'a');
  // Three labels of 63, three dots and a last label of 61 make 189 + 3 + 61 = 253 characters, the
  // longest name accepted.
  const std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  const std::string tooLong = longest + "b";  // 254 characters, each label fine
  // The `longest + "."` row has 254 characters as typed and passes, because the final dot is
  // removed before the length is measured. Name refusals quote the domain as typed apart from
  // trimming, while address refusals show the lower-cased name: "Git.Corp" is reported as
  // git.corp. The name is checked before the address, so a blank name with a good address gets the
  // name error.
  const std::vector<HostCase> cases = {
      {{{" Portal.Corp.Example.COM. ", " 10.0.0.5 "}},
       {{"portal.corp.example.com", "10.0.0.5"}},
       ""},
      {{{"a.example", "::ffff:10.1.1.1"}}, {{"a.example", "10.1.1.1"}}, ""},
      {{{"", ""}, {" ", " "}, {"git", "10.0.0.2"}}, {{"git", "10.0.0.2"}}, ""},
      {{{"git.corp", "10.0.0.2"}, {"GIT.corp.", "10.0.0.2"}}, {{"git.corp", "10.0.0.2"}}, ""},
      {{{label63 + ".x", "10.0.0.1"}}, {{label63 + ".x", "10.0.0.1"}}, ""},
      {{{longest + ".", "10.0.0.1"}}, {{longest, "10.0.0.1"}}, ""},
      {{{"git.corp", "10.0.0.2"}, {"git.corp", "10.0.0.3"}},
       {},
       "для git.corp указаны разные IP-адреса"},
      {{{"my_host.corp", "10.0.0.1"}},
       {},
       "некорректное доменное имя корпоративного хоста \"my_host.corp\""},
      {{{label64 + ".x", "10.0.0.1"}},
       {},
       "некорректное доменное имя корпоративного хоста \"" + label64 + ".x\""},
      {{{"-a.corp", "10.0.0.1"}}, {}, "некорректное доменное имя корпоративного хоста \"-a.corp\""},
      {{{"a-.corp", "10.0.0.1"}}, {}, "некорректное доменное имя корпоративного хоста \"a-.corp\""},
      {{{"a..corp", "10.0.0.1"}}, {}, "некорректное доменное имя корпоративного хоста \"a..corp\""},
      {{{"почта.рф", "10.0.0.1"}},
       {},
       "некорректное доменное имя корпоративного хоста \"почта.рф\""},
      {{{tooLong, "10.0.0.1"}},
       {},
       "некорректное доменное имя корпоративного хоста \"" + tooLong + "\""},
      {{{" ", "10.0.0.1"}}, {}, "некорректное доменное имя корпоративного хоста \"\""},
      {{{"git.corp", "10.0.0.256"}}, {}, "некорректный IPv4-адрес для git.corp: \"10.0.0.256\""},
      {{{"Git.Corp", " 2001:db8::1 "}},
       {},
       "некорректный IPv4-адрес для git.corp: \"2001:db8::1\""},
      {{{"git.corp", ""}}, {}, "некорректный IPv4-адрес для git.corp: \"\""},
  };
  for (const HostCase& c : cases) {
    auto got = ValidateCorpInput(withHosts(c.hosts));
    // Tags a failure with the first domain of the case, since the rows have no names of their own.
    std::string label = c.hosts.empty() ? "" : c.hosts.front().domain;
    if (c.error.empty()) {
      ASSERT_OK(got) << label;
      EXPECT_EQ(got->hosts, c.want) << label;
    } else {
      ASSERT_FALSE(got.has_value()) << label;
      EXPECT_THAT(got, ErrorIs(c.error)) << label;
    }
  }
}

// Guards the promise that validation replaces the two lists and nothing else.
TEST(CorpValidation, NormalisesTheRestAndLeavesItOtherwiseAlone) {
  Corp input;
  input.vpn_name = "  Office  ";
  input.user = "ivan";
  input.pass = "secret";
  input.reconnect_mode = " KeepAlive ";
  input.reconnect_attempts = 0;
  input.detected_subnets = {"10.1.2.3/8"};  // not the user's to fix; kept as found
  input.subnets = {"10.1.2.3/8"};
  auto got = ValidateCorpInput(input);
  ASSERT_OK(got);
  // The expectation starts from NormalizeCorp's own result and changes `subnets` alone, so any
  // other field altered by ValidateCorpInput breaks the equality. `detected_subnets` keeps its
  // host bits although the same text in `subnets` is masked.
  Corp want = NormalizeCorp(input);
  want.subnets = {"10.0.0.0/8"};
  EXPECT_EQ(*got, want);
  // The input never sets `enabled`, and the mode was typed as " KeepAlive ", so these two lines
  // check the normalised values themselves rather than mere agreement with NormalizeCorp.
  EXPECT_TRUE(got->enabled);
  EXPECT_EQ(got->reconnect_mode, "keepalive");
}

}  // namespace
}  // namespace velmora::config
