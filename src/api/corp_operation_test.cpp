/*
 * Checks the corporate helpers, from message joining and routing comparison to the operation
 * record, the snapshot reply and the discovery refresh. The first two tests run tables of cases on
 * plain values; the others use a fixture that resets the operation record and the status caches,
 * which is why ids can be expected to start at 1. An operation is opened with beginCorpOperation,
 * moved with setCorpOperationPhase and ended through the handle that begin returned, while
 * getCorpOperation reads the record between those steps. Where a test needs a fixed VPN status,
 * discovery result or time, it installs a hook or the fake clock.
 */
#include "api/corp_operation.h"

#include <gtest/gtest.h>

#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/corp_ops_test_util.h"
#include "config/store.h"
#include "session/corp_status.h"

namespace velmora::api {
namespace {

using corptest::CorpOpsTest;
using corptest::Key;
namespace corpnet = platform::sim::corpnet;

// In the first row " a " trims to "a", the empty text is dropped, and the later "a" repeats an
// entry already kept, which leaves {"a", "b"}. Input that is all blank gives an empty list, not a
// list holding one empty message.
TEST(CorpMessages, UniqueTrimmedInFirstSeenOrder) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{" a ", "", "b", "a"}, {"a", "b"}},
      {{"\t\n", "  "}, {}},
      {{"b", "a", "b\u00a0", "A"}, {"b", "a", "A"}},  // no-break space trimmed; case counts
  };
  for (const Case& c : cases) EXPECT_EQ(uniqueMessages(c.in), c.want);
  EXPECT_EQ(joinCorpMessages({"уже подключено", " готово ", "уже подключено"}),
            "уже подключено · готово");
}

// Each case changes one field on a fresh copy of `base`, so a wrong result points to that field.
// Lists are compared with their order: swapping the two subnets counts as a change although the
// networks are the same.
TEST(CorpRoutingChanged, OnlyWhatTheCoreRoutesCounts) {
  const config::Corp base{.vpn_name = "Office",
                          .user = "alice",
                          .subnets = {"10.0.0.0/8", "172.16.0.0/12"},
                          .hosts = {{"git.corp", "10.1.2.3"}},
                          .detected_subnets = {"10.9.0.0/16"},
                          .detected_dns = {"10.0.0.53"},
                          .detected_suffixes = {"corp.example"}};
  struct Case {
    const char* what;
    std::function<void(config::Corp&)> change;
    bool changed;
  };
  const Case cases[] = {
      {"user", [](config::Corp& c) { c.user = "bob"; }, false},
      {"reconnect policy", [](config::Corp& c) { c.reconnect_mode = "keepalive"; }, false},
      {"discovered_at", [](config::Corp& c) { c.discovered_at = 5; }, false},
      {"subnet order", [](config::Corp& c) { std::swap(c.subnets[0], c.subnets[1]); }, true},
      {"subnet added", [](config::Corp& c) { c.subnets.push_back("192.168.50.0/24"); }, true},
      {"host address", [](config::Corp& c) { c.hosts[0].ip = "10.1.2.4"; }, true},
      {"host name", [](config::Corp& c) { c.hosts[0].domain = "wiki.corp"; }, true},
      {"host added", [](config::Corp& c) { c.hosts.push_back({"wiki.corp", ""}); }, true},
      {"detected subnets", [](config::Corp& c) { c.detected_subnets.clear(); }, true},
      {"detected dns", [](config::Corp& c) { c.detected_dns = {"10.0.0.54"}; }, true},
      {"detected suffixes", [](config::Corp& c) { c.detected_suffixes.push_back("x"); }, true},
      {"discovery switch", [](config::Corp& c) { c.auto_discovery_disabled = true; }, true},
  };
  for (const Case& c : cases) {
    config::Corp after = base;
    c.change(after);
    EXPECT_EQ(corpRoutingChanged(base, after), c.changed) << c.what;
  }
}

class CorpOperationTest : public CorpOpsTest {};

TEST_F(CorpOperationTest, SnapshotBeforeAnyActionHasAnEmptyOperationAndNoPassword) {
  ASSERT_TRUE(corpnet::AddProfileForTest(profile("Office")));
  ASSERT_TRUE(corpnet::AddProfileForTest(profile("Branch")));
  // storeCorp puts kSecret into the settings it saves, so the missing `pass` key below shows the
  // snapshot leaving out a password that is really stored.
  storeCorp(config::Corp{.user = "alice"});

  const json::Value snapshot = post("/api/corp");
  EXPECT_EQ(Key(snapshot, "operation"),
            json::Value::parse(R"({"id":0,"kind":"","phase":"","active":false})"));
  EXPECT_EQ(Key(snapshot, "vpn_status"), "unknown");
  // Office was added first, so the list does not follow the order of adding.
  EXPECT_EQ(Key(snapshot, "vpn_list"), json::Value::parse(R"(["Branch","Office"])"));
  EXPECT_EQ(Key(snapshot, "task_ready"), false);
  EXPECT_EQ(Key(Key(snapshot, "corp"), "user"), "alice");
  EXPECT_FALSE(Key(snapshot, "corp").contains("pass"));
  // The whole key list is compared, so a new top-level key in the snapshot has to be added here
  // too.
  EXPECT_EQ(keysOf(snapshot), (std::vector<std::string>{"corp", "operation", "task_ready",
                                                        "vpn_list", "vpn_status"}));
}

TEST_F(CorpOperationTest, AnOperationIsAdmittedAloneAndFinishesOnce) {
  // The handle must stay in a variable: one destroyed without being called ends its operation as
  // an error.
  auto first = beginCorpOperation("apply", "applying_routes");
  ASSERT_TRUE(first);
  // The refused begin returns an empty handle and leaves the running record alone, as the id and
  // kind read next confirm.
  EXPECT_FALSE(beginCorpOperation("save", "saving"));
  setCorpOperationPhase("discovering", "Считываю параметры рабочей сети");
  corpOperation op = getCorpOperation();
  EXPECT_EQ(op.id, 1u);
  EXPECT_EQ(op.kind, "apply");
  EXPECT_EQ(op.phase, "discovering");
  EXPECT_TRUE(op.active);
  EXPECT_GT(op.started_at, 0);

  (*first)("degraded", "Корпоративный канал требует проверки");
  (*first)("ready", "");  // only the first finish counts
  setCorpOperationPhase("verifying", "late");  // and nothing moves an ended record
  op = getCorpOperation();
  EXPECT_FALSE(op.active);
  EXPECT_EQ(op.phase, "degraded");
  EXPECT_EQ(op.message, "Корпоративный канал требует проверки");
  EXPECT_EQ(op.kind, "apply");

  // `first` is still in scope, so it was the finish call that freed the slot, not the handle's
  // destruction. The id goes from 1 to 2 because the refused save used none up.
  auto second = beginCorpOperation("save", "saving");
  ASSERT_TRUE(second);
  EXPECT_EQ(getCorpOperation().id, 2u);
  EXPECT_EQ(getCorpOperation().message, "");
}

TEST_F(CorpOperationTest, AnOperationLeftByAnExceptionEndsAsErrorAndFreesTheSlot) {
  try {
    auto finish = beginCorpOperation("connect", "checking");
    ASSERT_TRUE(finish);
    // Unwinding destroys `finish` uncalled, and that alone must close the record.
    throw std::runtime_error("step failed unexpectedly");
  } catch (const std::runtime_error&) {
  }
  const corpOperation op = getCorpOperation();
  EXPECT_FALSE(op.active);
  EXPECT_EQ(op.phase, "error");
  EXPECT_FALSE(op.message.empty());
  EXPECT_TRUE(beginCorpOperation("disconnect", "disconnecting"));
}

TEST_F(CorpOperationTest, RepliesStatingAStateSeedTheStatusCache) {
  storeCorp(office());
  std::atomic<int> asked{0};
  // Both readers answer "disconnected", so the "connected" read further down can come only from
  // the cache, and `asked` tells whether either reader was consulted.
  session::detail::SetCorpStatusReadersForTest(
      [&](std::string_view) {
        ++asked;
        return std::string("disconnected");
      },
      [&](std::string_view) {
        ++asked;
        return std::string("disconnected");
      });
  // "unknown" is no state: the snapshot asks the VPN.
  Reply reply;
  writeCorpSnapshot(reply, {{"vpn_status", "unknown"}});
  EXPECT_GT(asked.load(), 0);
  EXPECT_NE(reply.body.find(R"("vpn_status":"unknown")"), std::string::npos) << reply.body;

  writeCorpSnapshot(reply, {{"vpn_status", "connected"}, {"ok", true}});
  // Counting restarts after the seeding write, so the zero below covers just the snapshot request.
  asked = 0;
  EXPECT_EQ(Key(post("/api/corp"), "vpn_status"), "connected");
  EXPECT_EQ(asked.load(), 0);
  // The readers hold `asked` by reference and must be gone before it is.
  session::detail::SetCorpStatusReadersForTest(nullptr, nullptr);
}

TEST_F(CorpOperationTest, RefreshKeepsStoredListsDiscoveryLeftEmpty) {
  storeCorp(config::Corp{.vpn_name = "Office",
                         .detected_subnets = {"10.1.0.0/16"},
                         .detected_dns = {"10.0.0.53"},
                         .detected_suffixes = {"old.example"},
                         .discovered_at = 100});
  detail::SetCorpDiscoverForTest([](const config::Corp&) {
    return std::pair{corp::DiscoveryResult{.subnets = {"10.2.0.0/16"},
                                           .dns_servers = {},
                                           .dns_suffixes = {"corp.example"}},
                     Status(Ok())};
  });
  clock::UseFakeForTest(1'700'000'000, false);
  const CorpDiscoveryRefresh refreshed = refreshCorpDiscovery(config::GetCorp());
  EXPECT_TRUE(refreshed.changed);
  EXPECT_EQ(refreshed.failure, "");
  const config::Corp stored = config::GetCorp();
  EXPECT_EQ(stored.detected_subnets, std::vector<std::string>{"10.2.0.0/16"});
  EXPECT_EQ(stored.detected_dns, std::vector<std::string>{"10.0.0.53"});
  EXPECT_EQ(stored.detected_suffixes, std::vector<std::string>{"corp.example"});
  EXPECT_EQ(stored.discovered_at, 1'700'000'000);
  EXPECT_EQ(refreshed.settings, stored);
  EXPECT_EQ(stored.pass, corptest::kSecret);

  // The same answer again changes nothing but the time.
  clock::AdvanceFakeForTest(std::chrono::seconds(5));
  // `stored` already holds the merged lists, so the same answer compares equal. The time is saved
  // all the same: 1'700'000'000 plus 5 seconds gives 1'700'000'005.
  EXPECT_FALSE(refreshCorpDiscovery(stored).changed);
  EXPECT_EQ(config::GetCorp().discovered_at, 1'700'000'005);
}

TEST_F(CorpOperationTest, RefreshWithDiscoveryOffOrFailingLeavesTheSettings) {
  std::atomic<int> asked{0};
  detail::SetCorpDiscoverForTest([&](const config::Corp&) {
    ++asked;
    return std::pair{corp::DiscoveryResult{}, Status(Fail("VPN не найден"))};
  });
  config::Corp off{.vpn_name = "Office", .auto_discovery_disabled = true, .discovered_at = 7};
  storeCorp(off);
  // The raw bytes are kept so that a save touching nothing but discovered_at would show at the end
  // too.
  const std::string before = config::LoadBytes(config::kCorpFile).value_or("");
  CorpDiscoveryRefresh refreshed = refreshCorpDiscovery(off);
  // The hook would fail if called; a count of zero explains why no failure is reported while
  // discovery is switched off.
  EXPECT_EQ(asked.load(), 0);
  EXPECT_FALSE(refreshed.changed);
  EXPECT_EQ(refreshed.failure, "");
  EXPECT_EQ(refreshed.settings, off);

  config::Corp on = off;
  on.auto_discovery_disabled = false;
  refreshed = refreshCorpDiscovery(on);
  EXPECT_EQ(refreshed.failure, "не удалось автоматически прочитать маршруты VPN: VPN не найден");
  EXPECT_FALSE(refreshed.changed);
  EXPECT_EQ(refreshed.settings, on);
  EXPECT_EQ(config::LoadBytes(config::kCorpFile).value_or(""), before);
}

}  // namespace
}  // namespace velmora::api
