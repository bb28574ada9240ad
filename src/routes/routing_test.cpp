#include "routes/routing.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "config/config_test_util.h"
#include "platform/test_root.h"
#include "routes/managed_lists.h"

namespace velmora::routes {
namespace {

using config::test_files::ReadRawFile;
using config::test_files::WriteRawFile;

json::Value rule(std::string_view key, std::vector<std::string> values, std::string_view outbound,
                 std::string_view marker = "") {
  json::Value r = {{"type", "field"}, {std::string(key), values}, {"outboundTag", outbound}};
  if (!marker.empty()) r[std::string(marker)] = true;
  return r;
}

json::Value builtinDomains() {
  std::vector<std::string> domains;
  for (std::string_view d : kProxiedDomains) domains.push_back("domain:" + std::string(d));
  return rule("domain", domains, "proxy");
}

json::Value builtinNetworks() {
  return rule("ip", std::vector<std::string>(kProxiedNetworks.begin(), kProxiedNetworks.end()),
              "proxy");
}

const json::Value kPrivate = rule("ip", {"geoip:private"}, "direct", "_global");
const json::Value kRuBlocked = rule("domain", {"geosite:ru-blocked"}, "proxy");
const json::Value kAds = rule("domain", {"geosite:category-ads-all"}, "block");
const json::Value kGeoRu = rule("ip", {"geoip:ru"}, "direct");
const json::Value kCategoryRu = rule("domain", {"geosite:category-ru"}, "direct");
const json::Value kInsideOnly = rule("domain", {"geosite:ru-available-only-inside"}, "direct");

// What every list ends with when nothing optional is on and only "ru" goes direct.
std::vector<json::Value> plainTail() {
  return {kPrivate, builtinDomains(), builtinNetworks(), kGeoRu, kCategoryRu};
}

std::vector<json::Value> concat(std::vector<json::Value> head,
                                const std::vector<json::Value>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

struct RoutingCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<json::Value> want;
};

TEST(Routing, SettingsGiveTheExactRuleList) {
  const std::string kSmartPC = R"({"tun_mode": true})";
  const std::string kProcesses = R"([
    {"process": "game.exe", "route": "block"},
    {"process": "Browser.EXE", "route": "home"},
    {"process": "work.exe", "route": "corp"},
    {"process": "tg.exe", "route": "bypass"},
    {"process": "vlc.exe", "route": "home"}])";
  const std::vector<RoutingCase> cases = {
      {"no settings files at all (managed list on by default)",
       {},
       {kPrivate, kRuBlocked, builtinDomains(), builtinNetworks(), kGeoRu, kCategoryRu,
        kInsideOnly}},
      {"everything off: five rules", {{"app_settings.json", "{}"}}, plainTail()},
      {"process routes wait for Smart PC",
       {{"app_settings.json", "{}"}, {"process_routes.json", kProcesses}},
       plainTail()},
      {"Smart PC: one rule per route, home, corp, bypass, block",
       {{"app_settings.json", kSmartPC}, {"process_routes.json", kProcesses}},
       concat({rule("process", {"browser.exe", "vlc.exe"}, "direct", "_proc"),
               rule("process", {"work.exe"}, "corp", "_proc"),
               rule("process", {"tg.exe"}, "proxy", "_proc"),
               rule("process", {"game.exe"}, "block", "_proc")},
              plainTail())},
      {"custom routes: exact route names, domains only",
       {{"app_settings.json", "{}"}, {"custom_routes.json", R"([
          {"domain": " example.org ", "route": "bypass"},
          {"domain": "home.example", "route": "Home"},
          {"domain": "d.example", "route": "direct"},
          {"domain": "", "route": "bypass", "ip": "1.2.3.4"},
          {"domain": "intra.example", "route": "corp"},
          {"domain": "Shop.Example", "route": "home"}])"}},
       concat({rule("domain", {"domain:Shop.Example"}, "direct", "_custom"),
               rule("domain", {"domain:intra.example"}, "corp", "_custom"),
               rule("domain", {"domain:example.org"}, "proxy", "_custom")},
              plainTail())},
      {"corporate settings without a VPN profile are off",
       {{"app_settings.json", "{}"}, {"corp.json", R"({"subnets": ["10.0.0.0/8"]})"}},
       plainTail()},
      {"corporate subnets, DNS servers, hosts and suffixes; unusable entries left out",
       {{"app_settings.json", "{}"}, {"corp.json", R"({
          "vpn_name": "Office",
          "subnets": ["10.0.0.0/8", " 192.168.50.7 ", "10.1.2.3/16", "10.0.0.0/33", "999.1.1.1",
                      "0.0.0.0/0", "fd00::/8", "192.168.1.0/x", "", "corp.example.com"],
          "detected_subnets": ["172.20.0.0/16", "::ffff:10.200.0.0/112"],
          "detected_dns": ["10.0.0.53", " 1.2.3 ", "10.0.0.256", "010.0.0.1"],
          "hosts": [
            {"domain": "git.corp.example.com", "ip": " 10.0.0.5 "},
            {"domain": "wiki.corp.example.com", "ip": "999.1.1.1"},
            {"domain": "", "ip": "10.0.0.7"},
            {"domain": "Intranet", "ip": ""}],
          "detected_suffixes": [".Corp.Example.com.", "", ".", "lab.local"]})"}},
       concat({rule("ip", {"10.0.0.0/8"}, "corp", "_corp"),
               rule("ip", {"192.168.50.7"}, "corp", "_corp"),
               rule("ip", {"10.1.0.0/16"}, "corp", "_corp"),
               rule("ip", {"172.20.0.0/16"}, "corp", "_corp"),
               rule("ip", {"10.200.0.0/16"}, "corp", "_corp"),
               rule("ip", {"10.0.0.53/32"}, "corp", "_corp"),
               rule("ip", {"10.0.0.5/32"}, "corp", "_corp"),
               rule("ip", {"10.0.0.7/32"}, "corp", "_corp"),
               rule("domain",
                    {"domain:git.corp.example.com", "domain:example.com",
                     "domain:wiki.corp.example.com", "domain:Intranet", "domain:corp.example.com",
                     "domain:lab.local"},
                    "corp", "_corp")},
              plainTail())},
      {"managed list, ad blocking and a second direct country",
       {{"app_settings.json", R"({"use_managed_list": true, "block_ads": true})"},
        {"routing_simple.json", R"({"countries": ["de", "ru"], "private_direct": true})"}},
       {kPrivate, kRuBlocked, builtinDomains(), kAds, builtinNetworks(), kGeoRu,
        rule("ip", {"geoip:de"}, "direct"), kCategoryRu, kInsideOnly}},
      {"every group in priority order",
       {{"app_settings.json", R"({"tun_mode": true, "block_ads": true})"},
        {"process_routes.json", R"([{"process": "tg.exe", "route": "bypass"}])"},
        {"custom_routes.json", R"([{"domain": "example.org", "route": "home"}])"},
        {"corp.json", R"({"vpn_name": "Office", "subnets": ["10.0.0.0/8"]})"}},
       {rule("process", {"tg.exe"}, "proxy", "_proc"),
        rule("domain", {"domain:example.org"}, "direct", "_custom"),
        rule("ip", {"10.0.0.0/8"}, "corp", "_corp"), kPrivate, builtinDomains(), kAds,
        builtinNetworks(), kGeoRu, kCategoryRu}},
      {"unreadable files drop only their own rules",
       {{"app_settings.json", kSmartPC},
        {"process_routes.json", "[{"},
        {"custom_routes.json", "not json"},
        {"corp.json", "{\"vpn_name\": "},
        {"routing_simple.json", "]"}},
       plainTail()},
  };
  for (const RoutingCase& c : cases) {
    platform::TestRoot root;  // each case starts from an empty data folder
    for (const auto& [name, content] : c.files) WriteRawFile(name, content);
    std::vector<json::Value> got = EffectiveRouting();
    ASSERT_EQ(got.size(), c.want.size()) << c.name << "\n" << json::Value(got).dump(1);
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i], c.want[i]) << c.name << ", rule " << i;
    }
  }
}

TEST(RoutingLooksIP, ChecksOnlyTheShape) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"10.0.0.1", true}, {"10.0.0.0/8", true}, {"999.1.1.1", true},   {"1.2.3.4/garbage", true},
      {"1.2.3", false},   {"1.2.3.4.5", false}, {"1.2.3.1234", false}, {"a.b.c.d", false},
      {"", false},        {"1..2.3", false},    {" 1.2.3.4", false},   {"+1.2.3.4", false},
      {"1.2.3.٤", false},  // an Arabic-Indic digit
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(detail::looksIP(text), want) << text;
}

TEST(RoutingSimpleChoice, NormalisesCountries) {
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
      {{" DE ", "zz", "ru", "de"}, {"ru", "de"}},
      {{}, {"ru"}},
      {{"RU", "", "Us", "xk"}, {"ru", "us", "xk"}},
  };
  for (const auto& [input, want] : cases) {
    RoutingSimple got = detail::normalizeRoutingSimple(input, false);
    EXPECT_EQ(got.countries, want);
    EXPECT_TRUE(got.private_direct);
  }
}

TEST(RoutingSimpleChoice, LoadRewritesOnlyWhatDiffersFromItsNormalForm) {
  const std::string kDefaultFile =
      "{\n  \"countries\": [\n    \"ru\"\n  ],\n  \"private_direct\": true\n}";
  struct LoadCase {
    std::string name;
    std::string stored;  // "" for no file
    std::vector<std::string> want;
    std::string fileAfter;
  };
  const std::vector<LoadCase> cases = {
      {"missing file gets the default", "", {"ru"}, kDefaultFile},
      {"messy list and a false flag are rewritten",
       R"({"countries": [" DE ", "zz", "ru", "de"], "private_direct": false})",
       {"ru", "de"},
       "{\n  \"countries\": [\n    \"ru\",\n    \"de\"\n  ],\n  \"private_direct\": true\n}"},
      {"absent list is rewritten", R"({"private_direct": true})", {"ru"}, kDefaultFile},
      {"normal form is left as written",
       R"({"countries":["ru","de"],"private_direct":true})",
       {"ru", "de"},
       R"({"countries":["ru","de"],"private_direct":true})"},
      {"unreadable file is left alone", "{broken", {"ru"}, "{broken"},
      {"what decoded stands; a file with a bad field is not rewritten",
       R"({"countries": ["de"], "private_direct": "yes"})",
       {"ru", "de"},
       R"({"countries": ["de"], "private_direct": "yes"})"},
  };
  for (const LoadCase& c : cases) {
    platform::TestRoot root;
    if (!c.stored.empty()) WriteRawFile("routing_simple.json", c.stored);
    RoutingSimple got = LoadRoutingSimple();
    EXPECT_EQ(got.countries, c.want) << c.name;
    EXPECT_TRUE(got.private_direct) << c.name;
    EXPECT_EQ(ReadRawFile("routing_simple.json"), c.fileAfter) << c.name;
  }
}

class RoutingTest : public config::test_files::ConfigTest {};

TEST_F(RoutingTest, SaveNormalises) {
  ASSERT_TRUE(SaveRoutingSimple({"de", "DE", "ru", "nope"}, false));
  EXPECT_EQ(ReadRawFile("routing_simple.json"),
            "{\n  \"countries\": [\n    \"ru\",\n    \"de\"\n  ],\n  \"private_direct\": true\n}");
  EXPECT_EQ(LoadRoutingSimple().countries, (std::vector<std::string>{"ru", "de"}));
}

}  // namespace
}  // namespace velmora::routes
