/*
 * Checks the failover settings and the reserve pool through real files in the config directory.
 * The normalizers are tested as plain functions, while the fixture tests save or write raw files
 * and then compare what the getters return. Pool tests store a server list first, because both
 * saving and reading a pool resolve entries against it.
 */
#include "config/failover.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/text.h"
#include "config/config_test_util.h"
#include "config/server.h"
#include "testing/status_matchers.h"

namespace velmora::config {
namespace {

using ::velmora::testing::IsOkAndHolds;

using test_files::ReadRawFile;
using test_files::WriteRawFile;

Server serverAt(std::string address) {
  // The address also feeds the uuid, so servers with different addresses differ in more than their
  // display name.
  return Server{.name = address, .address = address, .port = 443, .uuid = "id-" + address};
}

std::vector<Server> serversAt(std::initializer_list<const char*> addresses) {
  std::vector<Server> servers;
  for (const char* a : addresses) servers.push_back(serverAt(a));
  return servers;
}

TEST(FailoverNormalize, ClampsEachSetting) {
  struct Case {
    FailoverSettings in, out;
  };
  // Covers values below, above and exactly on the limits: 2, 60 and 1 pass unchanged, as do 10,
  // 3600 and 5.
  const std::vector<Case> cases = {
      {{false, 1, 30, 0}, {false, 3, 300, 3}},   {{true, 11, 4000, 9}, {true, 10, 3600, 5}},
      {{false, 2, 60, 1}, {false, 2, 60, 1}},    {{true, 10, 3600, 5}, {true, 10, 3600, 5}},
      {{false, -7, -1, -3}, {false, 3, 300, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.failure_threshold);
    EXPECT_EQ(NormalizeFailover(c.in), c.out);
  }
}

class FailoverTest : public test_files::ConfigTest {};

TEST_F(FailoverTest, GetterStartsFromDefaultsAndClamps) {
  EXPECT_EQ(GetFailover(), (FailoverSettings{false, 3, 300, 3}));
  // The threshold of 1 falls back to 3, the cooldown of 4000 is cut to 3600, and the absent
  // probe_candidates keeps its default of 3.
  WriteRawFile(kFailoverFile, R"({"enabled":true,"failure_threshold":1,"cooldown_seconds":4000})");
  EXPECT_EQ(GetFailover(), (FailoverSettings{true, 3, 3600, 3}));
  WriteRawFile(kFailoverFile, "not json");
  EXPECT_EQ(GetFailover(), (FailoverSettings{false, 3, 300, 3}));
}

TEST_F(FailoverTest, SaverWritesTheClampedRecord) {
  // 0 and 10 are below their minimums and become 3 and 300; 6 is above its maximum and becomes 5.
  ASSERT_TRUE(SaveFailover({true, 0, 10, 6}));
  EXPECT_EQ(ReadRawFile(kFailoverFile),
            "{\n"
            "  \"enabled\": true,\n"
            "  \"failure_threshold\": 3,\n"
            "  \"cooldown_seconds\": 300,\n"
            "  \"probe_candidates\": 5\n"
            "}");
}

TEST(PoolNormalize, KeepsValidFirstOccurrencesUpToTwelve) {
  struct Case {
    std::vector<int> in;
    int count;
    std::vector<int> out;
  };
  // In the first case the second 2 and second 0 are repeats, and -1 and 5 lie outside 0 to 3,
  // leaving 2, 0, 1, 3. In the last case the repeated 1s use up no slots, so the final 0 still
  // gets in.
  const std::vector<Case> cases = {
      {{2, 2, -1, 5, 0, 1, 0, 3}, 4, {2, 0, 1, 3}},
      {{0, 1, 2}, 0, {}},
      {{14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0},
       15,
       {14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3}},
      {{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0}, 2, {1, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NormalizeSwitchPool(c.in, c.count), c.out);
  }
}

class PoolTest : public test_files::ConfigTest {};

TEST_F(PoolTest, SaveWritesBothFormsAndReadsBack) {
  auto servers = serversAt({"a", "b", "c", "d"});
  ASSERT_TRUE(SaveServers(servers));
  // With four servers, 9 and -2 are out of range and the second 1 is a repeat, so 3 and 1 remain
  // in the order given.
  ASSERT_TRUE(SaveSwitchPool({3, 1, 9, -2, 1}));
  EXPECT_EQ(GetSwitchPool(), (std::vector<int>{3, 1}));
  EXPECT_EQ(ReadRawFile(kFailoverPoolFile), "[\n  \"" + ServerStableID(servers[3]) + "\",\n  \"" +
                                                ServerStableID(servers[1]) + "\"\n]");
  EXPECT_EQ(ReadRawFile(kSwitchPoolFile), "[\n  3,\n  1\n]");
  auto loaded = LoadSwitchPool();
  EXPECT_THAT(loaded, IsOkAndHolds((std::vector<int>{3, 1})));

  ASSERT_TRUE(SaveSwitchPool({}));
  EXPECT_EQ(ReadRawFile(kFailoverPoolFile), "[]");
  EXPECT_EQ(ReadRawFile(kSwitchPoolFile), "[]");
  EXPECT_TRUE(GetSwitchPool().empty());
}

TEST_F(PoolTest, FollowsProfilesThroughDeletionAndEdits) {
  auto servers = serversAt({"a", "b", "c", "d"});
  ASSERT_TRUE(SaveServers(servers));
  ASSERT_TRUE(SaveSwitchPool({2, 3}));

  // The index file still says 2 and 3, so the expected 1 and 2 can only come from matching IDs.
  servers.erase(servers.begin());  // c and d move up
  ASSERT_TRUE(SaveServers(servers));
  EXPECT_EQ(GetSwitchPool(), (std::vector<int>{1, 2}));

  // The address is part of what the stable ID depends on, so the stored ID for c no longer matches
  // a profile.
  servers[1].address = "c-edited";  // c drops out
  ASSERT_TRUE(SaveServers(servers));
  EXPECT_EQ(GetSwitchPool(), (std::vector<int>{2}));
}

TEST_F(PoolTest, ProfilesDifferingOnlyInNameShareOneEntry) {
  auto servers = serversAt({"a", "a"});
  servers[1].name = "a copy";
  ASSERT_TRUE(SaveServers(servers));
  // Both indexes are distinct and are saved, but they yield the same ID twice; reading keeps one
  // and resolves it to the first match, 0.
  ASSERT_TRUE(SaveSwitchPool({1, 0}));
  EXPECT_EQ(GetSwitchPool(), (std::vector<int>{0}));
}

TEST_F(PoolTest, IDFileDecidesUnlessItIsUnreadable) {
  auto servers = serversAt({"a", "b", "c"});
  ASSERT_TRUE(SaveServers(servers));
  // The fallback answer is 2, 0, since 7 is out of range for three servers.
  WriteRawFile(kSwitchPoolFile, "[2, 0, 7]");
  const std::string idB = ServerStableID(servers[1]);

  struct Case {
    const char* what;
    std::string idFile;  // "<missing>" leaves it out
    std::vector<int> pool;
  };
  // Only a file that fails to load as a list of strings falls back to the indexes. An empty list,
  // or a well-formed ID that matches nothing, gives an empty pool instead.
  const std::vector<Case> cases = {
      {"missing", "<missing>", {2, 0}},
      {"empty list", "[]", {}},
      {"not json", "[\"", {2, 0}},
      {"wrong type", "[1, 2]", {2, 0}},
      {"cleaned ids", "[\" " + text::ToUpper(idB) + " \", \"" + idB + "\", \"abc\"]", {1}},
      {"unknown id", "[\"" + std::string(64, 'f') + "\"]", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the previous case's file so that "<missing>" really runs without one.
    std::filesystem::remove(Path(kFailoverPoolFile));
    if (c.idFile != "<missing>") WriteRawFile(kFailoverPoolFile, c.idFile);
    EXPECT_EQ(GetSwitchPool(), c.pool);
  }
}

TEST_F(PoolTest, StoredIDsAreCappedAtTwelve) {
  std::vector<Server> servers;
  for (int i = 0; i < 14; ++i) servers.push_back(serverAt("s" + std::to_string(i)));
  ASSERT_TRUE(SaveServers(servers));
  std::vector<std::string> ids;
  // IDs are stored from last to first, so the cap cuts off servers 1 and 0 and the result shows
  // that stored order is kept.
  for (int i = 13; i >= 0; --i) ids.push_back(ServerStableID(servers[i]));
  ASSERT_TRUE(SaveJSON(kFailoverPoolFile, ids));
  EXPECT_EQ(GetSwitchPool(), (std::vector<int>{13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2}));
}

TEST_F(PoolTest, UnreadableProfileListBlocksPoolChanges) {
  ASSERT_TRUE(SaveServers(serversAt({"a", "b"})));
  ASSERT_TRUE(SaveSwitchPool({1}));
  const std::string idsBefore = ReadRawFile(kFailoverPoolFile);
  const std::string indexesBefore = ReadRawFile(kSwitchPoolFile);

  // Truncated JSON makes the profile list fail to load. Index 0 would have been valid before, so
  // the refusal comes from the list and not from the index.
  WriteRawFile(kServersFile, "[{\"name\": ");
  EXPECT_FALSE(SaveSwitchPool({0}));
  EXPECT_FALSE(LoadSwitchPool());
  EXPECT_TRUE(GetSwitchPool().empty());
  EXPECT_EQ(ReadRawFile(kFailoverPoolFile), idsBefore);
  EXPECT_EQ(ReadRawFile(kSwitchPoolFile), indexesBefore);
}

}  // namespace
}  // namespace velmora::config
