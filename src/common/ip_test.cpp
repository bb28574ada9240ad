#include "common/ip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::ip {
namespace {

// Either family: what parses, its canonical text, and what is refused.
TEST(IPAddress, ParsesStrictlyAndFormatsCanonically) {
  struct Case {
    std::string in;
    const char* want;  // canonical text; nullptr: refused
  };
  const std::vector<Case> cases = {
      {"203.0.113.7", "203.0.113.7"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"::", "::"},
      {"::1", "::1"},
      {"fe80::", "fe80::"},
      {"2001:DB8:0:0:0:0:2:1", "2001:db8::2:1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},       // the longer run of zeros
      {"2001:0:0:1:0:0:1:1", "2001::1:0:0:1:1"},         // the first of equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"0001:0002:000a::", "1:2:a::"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"::FFFF:c000:0201", "::ffff:192.0.2.1"},
      {"0:0:0:0:0:ffff:172.16.9.9", "::ffff:172.16.9.9"},
      {"::192.0.2.1", "::c000:201"},  // IPv4-compatible, not mapped
      {"64:ff9b::192.0.2.1", "64:ff9b::c000:201"},
      // Refused.
      {"", nullptr},
      {"01.2.3.4", nullptr},  // a leading zero
      {"256.1.1.1", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.4.5", nullptr},
      {"1..2.3", nullptr},
      {"+1.2.3.4", nullptr},
      {" 1.2.3.4", nullptr},
      {"1.2.3.4 x", nullptr},
      {"1.2.3.4/32", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1:2:3:4:5:6:7:8::", nullptr},  // "::" standing for no group
      {"1:2:3:4:5:6:7", nullptr},
      {"1::2::3", nullptr},
      {":::1", nullptr},
      {":1::", nullptr},
      {"1:", nullptr},
      {"12345::", nullptr},
      {"fe80::1%eth0", nullptr},  // zones are refused
      {"[::1]", nullptr},
      {"::ffff:1.2.3.4:5", nullptr},
      {"0:0:0:0:0:0:ffff::1.2.3.4", nullptr},
      {"::1.2.3", nullptr},
      {"<html>", nullptr},
  };
  for (const Case& c : cases) {
    auto got = ParseAddress(c.in);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.in << " -> " << FormatAddress(*got);
      continue;
    }
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(FormatAddress(*got), c.want) << c.in;
    EXPECT_EQ(ParseAddress(FormatAddress(*got)), got) << c.in;  // the canonical text reads back
  }
}

TEST(IPAddress, MappedAddressesUnmapToIPv4) {
  auto mapped = ParseAddress("::ffff:10.1.2.3");
  ASSERT_TRUE(mapped);
  EXPECT_TRUE(mapped->Is6());
  EXPECT_TRUE(IsIPv4Mapped(*mapped));
  EXPECT_FALSE(ToIPv4(*mapped));  // a mapped address is IPv6 until unmapped
  const Address v4 = Unmap(*mapped);
  EXPECT_TRUE(v4.Is4());
  EXPECT_EQ(v4, FromIPv4(0x0A010203u));
  EXPECT_EQ(ToIPv4(v4), 0x0A010203u);
  EXPECT_EQ(FormatAddress(v4), "10.1.2.3");
  EXPECT_EQ(Address{}, FromIPv4(0));

  for (const char* other : {"10.1.2.3", "::10.1.2.3", "1::ffff:10.1.2.3", "::fffe:10.1.2.3"}) {
    auto address = ParseAddress(other);
    ASSERT_TRUE(address) << other;
    EXPECT_FALSE(IsIPv4Mapped(*address)) << other;
    EXPECT_EQ(Unmap(*address), *address) << other;
  }
}

TEST(IPv4, DottedOnlyOrAlsoMapped) {
  struct Case {
    const char* in;
    std::optional<uint32_t> dotted, orMapped;
  };
  const Case cases[] = {
      {"192.168.0.1", 0xC0A80001u, 0xC0A80001u},
      {"::ffff:192.168.0.1", std::nullopt, 0xC0A80001u},
      {"::ffff:7f00:1", std::nullopt, 0x7F000001u},
      {"::192.168.0.1", std::nullopt, std::nullopt},  // IPv4-compatible, not mapped
      {"1::ffff:192.168.0.1", std::nullopt, std::nullopt},
      {"2001:db8::1", std::nullopt, std::nullopt},
      {"010.0.0.1", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseIPv4(c.in), c.dotted) << c.in;
    EXPECT_EQ(ParseIPv4OrMapped(c.in), c.orMapped) << c.in;
  }
  EXPECT_EQ(FormatIPv4(0x0A000001u), "10.0.0.1");
  EXPECT_EQ(IPv4Mask(0), 0u);
  EXPECT_EQ(IPv4Mask(12), 0xFFF00000u);
  EXPECT_EQ(IPv4Mask(32), 0xFFFFFFFFu);
}

TEST(IPv4Prefix, ParsesAndGivesTheNetworkForm) {
  struct Case {
    const char* in;
    const char* network;  // canonical network text; nullptr: refused
  };
  const Case cases[] = {
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"192.168.1.5/32", "192.168.1.5/32"},
      {"10.20.30.43/30", "10.20.30.40/30"},
      {"5.6.7.8/0", "0.0.0.0/0"},
      {"10.0.0.0", nullptr},
      {"10.0.0.0/", nullptr},
      {"10.0.0.0/33", nullptr},
      {"10.0.0.0/08", nullptr},
      {"10.0.0.0/+8", nullptr},
      {"10.0.0.0/-1", nullptr},
      {"10.0.0.0/8/8", nullptr},
      {"10.0.0.0/ 8", nullptr},
      {"010.0.0.0/8", nullptr},
      {"::ffff:10.0.0.0/104", nullptr},  // IPv4 only
  };
  for (const Case& c : cases) {
    auto got = ParseIPv4Prefix(c.in);
    if (c.network == nullptr) {
      EXPECT_FALSE(got) << c.in;
      continue;
    }
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(FormatIPv4Prefix(got->Network()), c.network) << c.in;
  }
  auto written = ParseIPv4Prefix("10.1.2.3/8");
  ASSERT_TRUE(written);
  EXPECT_EQ(FormatIPv4Prefix(*written), "10.1.2.3/8");  // host bits kept until asked
  EXPECT_TRUE(written->Contains(0x0AFFFFFFu));
  EXPECT_FALSE(written->Contains(0x0B000000u));
}

TEST(IPPrefix, EitherFamilyAndTheIPv4ItStandsFor) {
  struct Case {
    const char* in;
    const char* network;  // canonical network text; nullptr: refused
    const char* ipv4;     // the IPv4 prefix it stands for; nullptr: none
  };
  const Case cases[] = {
      {"10.1.2.3/16", "10.1.0.0/16", "10.1.2.3/16"},
      {"2001:db8::1/32", "2001:db8::/32", nullptr},
      {"2001:db8:ffff::/33", "2001:db8:8000::/33", nullptr},
      {"fd00::/8", "fd00::/8", nullptr},
      {"::/0", "::/0", nullptr},
      {"::1/128", "::1/128", nullptr},
      {"::ffff:10.1.2.3/104", "::ffff:10.0.0.0/104", "10.1.2.3/8"},
      {"::ffff:10.0.0.0/96", "::ffff:0.0.0.0/96", "10.0.0.0/0"},
      {"::ffff:10.0.0.0/95", "::fffe:0:0/95", nullptr},  // covers more than IPv4
      {"::ffff:1.2.3.4/128", "::ffff:1.2.3.4/128", "1.2.3.4/32"},
      {"1.2.3.4/33", nullptr, nullptr},
      {"::1/129", nullptr, nullptr},
      {"::1/0128", nullptr, nullptr},
      {"::ffff:1.2.3.4%eth0/128", nullptr, nullptr},
      {"fe80::1", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    auto got = ParsePrefix(c.in);
    if (c.network == nullptr) {
      EXPECT_FALSE(got) << c.in;
      continue;
    }
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(FormatPrefix(got->Network()), c.network) << c.in;
    auto v4 = UnmapPrefix(*got);
    EXPECT_EQ(v4 ? FormatIPv4Prefix(*v4) : "<none>", c.ipv4 ? c.ipv4 : "<none>") << c.in;
  }
}

}  // namespace
}  // namespace velmora::ip
