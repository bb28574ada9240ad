// The server list's cases that need the simulation: another user's key and
// injected protection failures.

#include "config/server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config_test_util.h"
#include "config/server_test_util.h"
#include "platform/sim/sim.h"
#include "testing/status_matchers.h"

namespace velmora::config {
namespace {

using ::velmora::testing::ErrorIs;

namespace sim = platform::sim;
using test_files::FullServer;
using test_files::ReadRawFile;

class ServersSimTest : public test_files::ConfigTest {};

TEST_F(ServersSimTest, UnprotectableSecretSurvivesAnUnchangedSave) {
  sim::SetUserForTest("alice");
  Server original = FullServer();
  ASSERT_TRUE(SaveServers({original}));

  // Another account sees empty credentials and saves the list with a new name.
  sim::SetUserForTest("bob");
  auto servers = GetServers();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].password, "");
  EXPECT_EQ(servers[0].uuid, "");
  EXPECT_EQ(servers[0].address, original.address);
  servers[0].name = "renamed";
  servers[0].quic_key = "set by bob";
  ASSERT_TRUE(SaveServers(servers));
  EXPECT_EQ(GetServers()[0].quic_key, "set by bob");

  sim::SetUserForTest("alice");
  auto back = GetServers();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].name, "renamed");
  EXPECT_EQ(back[0].uuid, original.uuid);
  EXPECT_EQ(back[0].username, original.username);
  EXPECT_EQ(back[0].password, original.password);
  EXPECT_EQ(back[0].quic_key, "");  // bob's value, not alice's to read
}

TEST_F(ServersSimTest, ProtectionFailureWritesNothing) {
  ASSERT_TRUE(SaveServers({FullServer()}));
  const std::string before = ReadRawFile(kServersFile);
  sim::InjectFaultForTest("ProtectForCurrentUser", Error("no key store"));
  auto saved = SaveServers({FullServer(), FullServer()});
  ASSERT_THAT(saved, ErrorIs("DPAPI protection failed: no key store"));
  EXPECT_EQ(ReadRawFile(kServersFile), before);
}

// The size check before a save is only as good as its agreement with the save:
// secrets of every length, stored forms kept from another account, empty
// secrets and the empty list must all come out byte for byte.
TEST_F(ServersSimTest, StoredSizeIsTheSizeOfTheSavedFile) {
  sim::SetUserForTest("alice");
  ASSERT_TRUE(SaveServers({FullServer()}));
  sim::SetUserForTest("bob");
  std::vector<Server> mixed = GetServers();
  ASSERT_EQ(mixed.size(), 1u);
  ASSERT_FALSE(mixed[0].kept.password.empty());
  mixed[0].quic_key = "set by bob";
  Server longSecret = FullServer();
  longSecret.password = std::string(1000, 'p');
  longSecret.uuid = "\"<&>\"";
  mixed.push_back(longSecret);
  mixed.push_back(FullServer());
  mixed.push_back(Server{.name = "bare", .address = "1.2.3.4"});

  const std::vector<std::vector<Server>> lists = {{}, {Server{.name = "bare"}}, mixed};
  for (const auto& list : lists) {
    SCOPED_TRACE(list.size());
    auto size = StoredServersSize(list);
    ASSERT_OK(size);
    ASSERT_TRUE(SaveServers(list));
    EXPECT_EQ(*size, ReadRawFile(kServersFile).size());
    // The bound that needs no protection never exceeds the real size.
    size_t atLeast = 2;
    for (const Server& s : list) atLeast += StoredServerSizeAtLeast(s);
    if (!list.empty()) {
      EXPECT_LE(atLeast, *size);
    }
  }

  sim::InjectFaultForTest("ProtectForCurrentUser", Error("no key store"));
  auto failed = StoredServersSize({FullServer()});
  ASSERT_THAT(failed, ErrorIs("DPAPI protection failed: no key store"));
}

}  // namespace
}  // namespace velmora::config
