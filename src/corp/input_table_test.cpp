// The page checks typed corporate subnets and hosts before it saves them; this
// test runs the page's own table of cases (frontend/test/corp_input_cases.json,
// which the page's unit tests run too) through the program's corporate
// validation, so that the two never drift apart: what the page accepts is
// stored as the page shows it, and what the program refuses the page refuses.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/corp.h"
#include "config/corp_validation.h"
#include "corp/validation.h"

#ifndef VELMORA_CORP_INPUT_CASES
#error "VELMORA_CORP_INPUT_CASES must name the shared table of corporate input cases"
#endif

namespace velmora::corp {
namespace {

using nlohmann::json;

constexpr std::string_view kTooWide = "несовместим с раздельной маршрутизацией";
constexpr std::string_view kTwoAddresses = "указаны разные IP-адреса";

json LoadTable() {
  std::ifstream in(VELMORA_CORP_INPUT_CASES);
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

// A domain token of the table ("NAME253.") stands for its long name.
std::string DomainOf(const json& table, std::string raw) {
  std::string dot;
  if (!raw.empty() && raw.back() == '.') {
    dot = ".";
    raw.pop_back();
  }
  const json& names = table.at("names");
  if (names.contains(raw)) return names.at(raw).get<std::string>() + dot;
  return raw + dot;
}

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string Trim(const std::string& s) {
  const size_t first = s.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

// The outcome the program must reach: the case's own for the program where
// the page reads less, else the page's.
const json& ProgramExpect(const json& c) {
  return c.contains("program") ? c.at("program") : c.at("expect");
}

// The save check and the check before every elevated script agree.
Result<config::Corp> Validate(const config::Corp& corp) {
  auto saved = config::ValidateCorpInput(corp);
  config::Corp named = corp;
  named.vpn_name = "Work VPN";
  auto elevated = validateCorpElevatedInput(named);
  EXPECT_EQ(saved.has_value(), elevated.has_value());
  if (saved && elevated) {
    EXPECT_EQ(saved->subnets, elevated->subnets);
    EXPECT_EQ(saved->hosts, elevated->hosts);
  }
  return saved;
}

TEST(CorpInputTable, SubnetsReachThePagesOutcome) {
  const json table = LoadTable();
  ASSERT_GT(table.at("subnets").size(), 10u);
  for (const json& c : table.at("subnets")) {
    const std::string input = c.at("input").get<std::string>();
    SCOPED_TRACE(input);
    config::Corp corp;
    std::vector<std::string> listed;
    if (c.contains("listed")) listed = c.at("listed").get<std::vector<std::string>>();
    corp.subnets = listed;
    corp.subnets.push_back(input);
    const std::string expect = ProgramExpect(c).get<std::string>();
    auto result = Validate(corp);
    if (expect == "bad" || expect == "wide") {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message().find(kTooWide) != std::string::npos, expect == "wide")
          << result.error().message();
    } else if (expect == "dup") {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(result->subnets, listed);
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      std::vector<std::string> want = listed;
      want.push_back(expect);
      EXPECT_EQ(result->subnets, want);
    }
  }
}

TEST(CorpInputTable, HostsReachThePagesOutcome) {
  const json table = LoadTable();
  ASSERT_GT(table.at("hosts").size(), 10u);
  for (const json& c : table.at("hosts")) {
    const std::string domain = DomainOf(table, c.at("domain").get<std::string>());
    const std::string ip = c.at("ip").get<std::string>();
    SCOPED_TRACE(domain + " " + ip);
    config::Corp corp;
    std::vector<config::HostEntry> listed;
    if (c.contains("listed")) {
      for (const json& h : c.at("listed")) {
        listed.push_back({h.at("domain").get<std::string>(), h.at("ip").get<std::string>()});
      }
    }
    corp.hosts = listed;
    corp.hosts.push_back({domain, ip});
    const json& expect = ProgramExpect(c);
    auto result = Validate(corp);
    if (expect == "bad") {
      EXPECT_FALSE(result.has_value());
    } else if (expect == "dup") {
      // Not added: dropped as a repeat, or refused for naming another address.
      if (result) {
        EXPECT_EQ(result->hosts, listed);
      } else {
        EXPECT_NE(result.error().message().find(kTwoAddresses), std::string::npos) << result.error().message();
      }
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      config::HostEntry want;
      if (expect == "ok") {
        std::string name = Lower(Trim(domain));
        if (!name.empty() && name.back() == '.') name.pop_back();
        want = {name, Trim(ip)};
      } else {
        want = {expect.at("domain").get<std::string>(), expect.at("ip").get<std::string>()};
      }
      ASSERT_FALSE(result->hosts.empty());
      EXPECT_EQ(result->hosts.back(), want);
    }
  }
}

}  // namespace
}  // namespace velmora::corp
