#include "config/corp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "config/config_test_util.h"
#include "testing/status_matchers.h"

namespace velmora::config {
namespace {

using ::velmora::testing::ErrorIs;

using test_files::ReadRawFile;
using test_files::WriteRawFile;

class CorpTest : public test_files::ConfigTest {};

TEST(CorpNormalize, ClampsAndCanonicalises) {
  struct Case {
    Corp in;
    std::string vpn_name;
    bool enabled, auto_connect;
    std::string mode;
    int attempts, delay;
  };
  const std::vector<Case> cases = {
      {{.vpn_name = "  Office VPN ",
        .auto_connect = true,
        .reconnect_mode = " KeepAlive ",
        .reconnect_attempts = 0,
        .reconnect_delay_seconds = 1},
       "Office VPN",
       true,
       true,
       "keepalive",
       3,
       3},
      {{.enabled = true,
        .vpn_name = "",
        .auto_connect = true,
        .reconnect_mode = "auto",
        .reconnect_attempts = 50,
        .reconnect_delay_seconds = 61},
       "",
       false,
       false,
       "transition",
       10,
       60},
      {{.vpn_name = " \t ",
        .auto_connect = true,
        .reconnect_attempts = 1,
        .reconnect_delay_seconds = 2},
       "",
       false,
       false,
       "transition",
       1,
       2},
      {{.vpn_name = "x",
        .reconnect_mode = "OFF",
        .reconnect_attempts = 10,
        .reconnect_delay_seconds = 60},
       "x",
       true,
       false,
       "off",
       10,
       60},
      {{.vpn_name = "x",
        .reconnect_mode = "Transition",
        .reconnect_attempts = -5,
        .reconnect_delay_seconds = -5},
       "x",
       true,
       false,
       "transition",
       3,
       3},
      {{.vpn_name = "x",
        .reconnect_mode = "keep alive",
        .reconnect_attempts = 11,
        .reconnect_delay_seconds = 600},
       "x",
       true,
       false,
       "transition",
       10,
       60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("vpn_name=\"" + c.in.vpn_name + "\" mode=\"" + c.in.reconnect_mode + "\"");
    Corp out = NormalizeCorp(c.in);
    EXPECT_EQ(out.vpn_name, c.vpn_name);
    EXPECT_EQ(out.enabled, c.enabled);
    EXPECT_EQ(out.auto_connect, c.auto_connect);
    EXPECT_EQ(out.reconnect_mode, c.mode);
    EXPECT_EQ(out.reconnect_attempts, c.attempts);
    EXPECT_EQ(out.reconnect_delay_seconds, c.delay);
  }
}

TEST_F(CorpTest, DefaultsWithoutFileAndWithBrokenFile) {
  for (std::string_view raw : {"<missing>", "", "{broken"}) {
    SCOPED_TRACE(raw);
    if (raw != "<missing>") WriteRawFile(kCorpFile, raw);
    Corp corp = GetCorp();
    EXPECT_FALSE(corp.enabled);
    EXPECT_EQ(corp.reconnect_mode, "transition");
    EXPECT_EQ(corp.reconnect_attempts, 3);
    EXPECT_EQ(corp.reconnect_delay_seconds, 3);
    EXPECT_TRUE(corp.subnets.empty());
  }
}

TEST_F(CorpTest, NullListsReadEmptyAndSubnetsAreWrittenAsEmptyList) {
  WriteRawFile(kCorpFile,
               R"({"vpn_name":" Work ","subnets":null,"detected_subnets":null,)"
               R"("detected_dns":null,"detected_suffixes":null,"reconnect_mode":"KeepAlive"})");
  Corp corp = GetCorp();
  EXPECT_TRUE(corp.enabled);
  EXPECT_EQ(corp.vpn_name, "Work");
  EXPECT_EQ(corp.reconnect_mode, "keepalive");
  EXPECT_TRUE(corp.subnets.empty());
  EXPECT_TRUE(corp.detected_dns.empty());

  ASSERT_TRUE(SaveCorp(corp));
  EXPECT_EQ(ReadRawFile(kCorpFile),
            "{\n"
            "  \"enabled\": true,\n"
            "  \"vpn_name\": \"Work\",\n"
            "  \"subnets\": [],\n"
            "  \"reconnect_mode\": \"keepalive\",\n"
            "  \"reconnect_attempts\": 3,\n"
            "  \"reconnect_delay_seconds\": 3\n"
            "}");
}

TEST_F(CorpTest, SaveNormalisesAndProtectsThePassword) {
  Corp corp{.vpn_name = " Work ",
            .user = "ivanov",
            .pass = "корп-пароль",
            .subnets = {"10.0.0.0/8"},
            .hosts = {{"git.corp", "10.1.2.3"}},
            .reconnect_attempts = 99,
            .discovered_at = 1700000000};
  ASSERT_TRUE(SaveCorp(corp));
  const std::string raw = ReadRawFile(kCorpFile);
  EXPECT_EQ(raw.find("корп-пароль"), std::string::npos);
  EXPECT_NE(raw.find("\"pass\": \"dpapi:"), std::string::npos);

  Corp back = GetCorp();
  EXPECT_EQ(back.pass, "корп-пароль");
  EXPECT_EQ(back.vpn_name, "Work");
  EXPECT_EQ(back.reconnect_attempts, 10);
  EXPECT_EQ(back.hosts, corp.hosts);
  EXPECT_EQ(back.discovered_at, 1700000000);
}

TEST_F(CorpTest, UpdateSavesTheChangedStoredRecordOrNothing) {
  ASSERT_TRUE(SaveCorp({.vpn_name = "Work", .pass = "secret", .subnets = {"10.0.0.0/8"}}));
  auto updated = UpdateCorp([](Corp& corp) {
    corp.vpn_name = "  Other ";
    corp.reconnect_attempts = 50;
    return Ok();
  });
  ASSERT_OK(updated);
  // The answer is the record as stored: normalised, password readable.
  EXPECT_EQ(updated->vpn_name, "Other");
  EXPECT_EQ(updated->reconnect_attempts, 10);
  EXPECT_EQ(updated->pass, "secret");
  EXPECT_EQ(GetCorp(), *updated);

  const std::string before = ReadRawFile(kCorpFile);
  EXPECT_THAT(UpdateCorp([](Corp& corp) {
                corp.vpn_name = "Third";
                return Fail("refused");
              }),
              ErrorIs("refused"));
  EXPECT_EQ(ReadRawFile(kCorpFile), before);
}

TEST_F(CorpTest, ConcurrentUpdatesEachKeepTheirChange) {
  ASSERT_TRUE(SaveCorp({.vpn_name = "Work"}));
  constexpr int kWriters = 8;
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([i] {
      EXPECT_OK(UpdateCorp([i](Corp& corp) {
        corp.subnets.push_back("10." + std::to_string(i) + ".0.0/16");
        return Ok();
      }));
    });
  }
  for (std::thread& writer : writers) writer.join();
  std::vector<std::string> subnets = GetCorp().subnets;
  std::sort(subnets.begin(), subnets.end());
  std::vector<std::string> want;
  for (int i = 0; i < kWriters; ++i) want.push_back("10." + std::to_string(i) + ".0.0/16");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(subnets, want);
}

}  // namespace
}  // namespace velmora::config
