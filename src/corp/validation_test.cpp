/*
 * Tables of raw text and expected results pin down the rules for addresses, routes, domain names,
 * server hosts and profile names. The plain text validators hand back the accepted value, or an
 * empty string for a refusal, so they share one table form. The checks of profile names and of the
 * whole record return a result, and their exact error message is compared. The last test changes
 * one record step by step, so its later expectations depend on the fields set before them.
 */
#include "corp/validation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text.h"
#include "config/corp_validation.h"

namespace velmora::corp {
namespace {

struct TextCase {
  std::string in;
  std::string want;  // empty: refused
};

// Canonical means trimmed, lower case and without leading zeros in a group, with the first longest
// run of zero groups written as "::". IPv4-mapped IPv6 comes out as plain IPv4, also from
// hexadecimal groups: 0a00:0005 is the bytes 10, 0, 0, 5.
TEST(CorpValidation, IPAddressesParseStrictlyToTheirCanonicalForm) {
  const std::vector<TextCase> cases = {
      {" 10.1.2.3 ", "10.1.2.3"},
      {"255.255.255.255", "255.255.255.255"},
      {"010.1.2.3", ""},  // a leading zero reads as octal elsewhere
      {"10.1.2", ""},
      {"10.1.2.3.4", ""},
      {"256.1.1.1", ""},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // the first of two equal runs
      {"0:0:0:0:0:0:0:0", "::"},
      {"fe80::0001", "fe80::1"},
      {"2001:db8:1:1:1:1:1:0", "2001:db8:1:1:1:1:1:0"},  // one zero group stays
      {"::FFFF:10.0.0.5", "10.0.0.5"},
      {"::ffff:0a00:0005", "10.0.0.5"},
      {"fe80::1%eth0", ""},  // no zones
      {"1:2:3:4:5:6:7:8:9", ""},
      {"vpn.corp.example", ""},
      {"", ""},
  };
  for (const TextCase& c : cases) EXPECT_EQ(validIP(c.in), c.want) << c.in;
}

TEST(CorpValidation, PrefixesAndTheCorporatePrefixRule) {
  // A bare address becomes a /32 and a backslash is read as a slash, but host bits stay as
  // written. A length above 32 for IPv4, a leading zero in it or an empty length is refused.
  const std::vector<TextCase> cidr = {
      {"10.1.2.3", "10.1.2.3/32"},
      {"10.1.0.0\\16", "10.1.0.0/16"},
      {" 10.1.2.3/16 ", "10.1.2.3/16"},  // as written, not canonical
      {"fd00::/8", "fd00::/8"},
      {"10.0.0.0/33", ""},
      {"10.0.0.0/08", ""},
      {"10.0.0.0/", ""},
      {"host/24", ""},
      {"  ", ""},
  };
  for (const TextCase& c : cidr) EXPECT_EQ(validCIDR(c.in), c.want) << c.in;

  // Unlike validCIDR, this check clears the host bits and takes only IPv4. A mapped prefix loses
  // the 96 leading bits, so /104 becomes /8. The 169.253 row shows that the link-local refusal
  // stops at 169.254.
  const std::vector<TextCase> rule = {
      {"10.1.2.3/16", "10.1.0.0/16"},
      {"10.1.2.3", "10.1.2.3/32"},
      {"172.16.0.0\\12", "172.16.0.0/12"},
      {"::ffff:10.0.0.0/104", "10.0.0.0/8"},
      {"0.0.0.0/0", ""},
      {"10.0.0.0/0", ""},
      {"127.0.0.1", ""},
      {"0.1.2.3/32", ""},
      {"169.254.1.0/24", ""},
      {"169.253.1.0/24", "169.253.1.0/24"},
      {"224.0.0.0/4", ""},
      {"255.255.255.255", ""},
      {"fd00::/8", ""},
      {"2001:db8::1", ""},
  };
  for (const TextCase& c : rule) EXPECT_EQ(validDiscoveryPrefix(c.in), c.want) << c.in;

  config::Corp corp;
  corp.subnets = {"10.1.2.3/16", "bad", "10.1.0.0/16"};
  corp.detected_subnets = {"192.168.5.0/24", "127.0.0.1", "10.1.9.9/16", "192.168.5.7/24"};
  EXPECT_EQ(EffectiveSubnets(corp), (std::vector<std::string>{"10.1.0.0/16", "192.168.5.0/24"}));
}

TEST(CorpValidation, DomainNames) {
  const std::string label63(63, 'a');
  // Letter case survives here, unlike in server hosts. A label may have 63 characters but not 64,
  // and a trailing dot is refused.
  const std::vector<TextCase> cases = {
      {" Corp-1.Example.com ", "Corp-1.Example.com"},
      {"a", "a"},
      {label63 + ".example", label63 + ".example"},
      {label63 + "a.example", ""},
      {"-corp.example", ""},
      {"corp-.example", ""},
      {"corp.example.", ""},
      {"corp..example", ""},
      {"corp_1.example", ""},
      {"пример.рф", ""},
      {"", ""},
  };
  for (const TextCase& c : cases) EXPECT_EQ(validDomain(c.in), c.want) << c.in;
  // Starting at one character and growing by two keeps the length odd, so the loop stops at
  // exactly 253, the longest name accepted.
  std::string longest;
  while (longest.size() < 253) longest += longest.empty() ? "a" : ".a";
  EXPECT_EQ(validDomain(longest), longest);
  // The extra letter only turns the last label into "aa", which is valid in itself, so the total
  // length of 254 is what gets refused.
  EXPECT_EQ(validDomain(longest + "a"), "");
}

TEST(CorpValidation, VPNServerHostsAreReducedToTheBareHost) {
  // Scheme, user, port, path, query, quotes, brackets and a final dot all go, and text after a
  // line break is ignored. Names end up in lower case, with non-ASCII labels in their "xn--" form.
  const std::vector<TextCase> cases = {
      {"https://VPN.Corp.Example:443/remote/login?x=1", "vpn.corp.example"},
      {"vpn.corp.example:443", "vpn.corp.example"},
      {"  [VPN.corp.example]  ", "vpn.corp.example"},
      {"\"vpn.corp.example\"", "vpn.corp.example"},
      {"VPN.corp.example./remote", "vpn.corp.example"},
      {"vpn.corp.example\r\nsecond line", "vpn.corp.example"},
      {"sstp://user@vpn.corp.example", "vpn.corp.example"},
      {"[2001:db8::1]", "2001:db8::1"},
      {"[vpn.corp.example]:443", "vpn.corp.example"},
      {"https://[2001:db8::1]:8443/x", "2001:db8::1"},
      {"203.0.113.10", "203.0.113.10"},
      {"Пример.РФ", "xn--e1afmkfd.xn--p1ai"},
      {"   ", ""},
  };
  for (const TextCase& c : cases) EXPECT_EQ(normalizeVPNServerHost(c.in), c.want) << c.in;
}

TEST(CorpValidation, ProfileNames) {
  // The letter takes two bytes in UTF-8, so 256 of them are 512 bytes. Their acceptance shows that
  // the limit counts characters, not bytes.
  std::string name256;
  for (int i = 0; i < 256; ++i) name256 += "я";
  struct Case {
    std::string name;
    std::string error;  // empty: accepted
  };
  // Blank text counts as no profile even when it holds a tab, so trimming comes before the control
  // character check. U+0085 is two bytes in UTF-8, which a check of single bytes below 0x20 would
  // miss.
  const std::vector<Case> cases = {
      {"Main Office's VPN", ""},
      {"Office’s VPN", ""},
      {"  Office  ", ""},
      {name256, ""},
      {name256 + "я", "некорректное имя VPN-профиля"},
      {"bad\xff", "некорректное имя VPN-профиля"},
      {" \t ", "профиль не выбран"},
      {"Office\tVPN", "имя VPN-профиля содержит управляющие символы"},
      {"Office\x7f", "имя VPN-профиля содержит управляющие символы"},
      {"Office\u0085VPN", "имя VPN-профиля содержит управляющие символы"},
  };
  for (const Case& c : cases) {
    auto got = validateVPNProfileName(c.name);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << text::Quote(c.name) << ": " << got.error().message();
    } else {
      // Stops the test here on an unexpected success, because the next line reads error(), which
      // only a failed result has.
      ASSERT_FALSE(got) << text::Quote(c.name);
      EXPECT_EQ(got.error().message(), c.error) << text::Quote(c.name);
    }
  }
}

TEST(CorpValidation, TheWholeRecordCheck) {
  config::Corp corp;
  corp.vpn_name = "  Office  ";
  corp.subnets = {"10.1.2.3/16"};
  // The blank detected entry must be skipped, not refused.
  corp.detected_subnets = {"192.168.5.0/24", "  "};
  auto ok = validateCorpElevatedInput(corp);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->vpn_name, "Office");
  EXPECT_EQ(ok->subnets, std::vector<std::string>{"10.1.0.0/16"});

  // All entries are the same route, so the limit of 1024 applies to the raw list before duplicates
  // are merged.
  corp.detected_subnets.assign(1024, "10.9.0.0/16");
  EXPECT_TRUE(validateCorpElevatedInput(corp));
  corp.detected_subnets.push_back("10.9.0.0/16");
  EXPECT_EQ(validateCorpElevatedInput(corp).error().message(),
            "слишком много автоматически обнаруженных маршрутов");

  // The message quotes the entry after trimming, without the spaces around it.
  corp.detected_subnets = {"10.9.0.0/16", " 127.0.0.1 "};
  EXPECT_EQ(validateCorpElevatedInput(corp).error().message(),
            "некорректный автоматически обнаруженный маршрут \"127.0.0.1\"");

  // Emptied so that the profile name is the only thing left to fail.
  corp.detected_subnets = {};
  corp.vpn_name = "Office\nVPN";
  EXPECT_EQ(validateCorpElevatedInput(corp).error().message(),
            "имя VPN-профиля содержит управляющие символы");

  corp.vpn_name = "Office";
  corp.subnets = {"not a subnet"};
  auto bad = validateCorpElevatedInput(corp);
  ASSERT_FALSE(bad);
  // Compared with the message of the configuration check itself, so a new wording there does not
  // break this test.
  EXPECT_EQ(bad.error().message(), config::ValidateCorpInput(corp).error().message());
}

}  // namespace
}  // namespace velmora::corp
