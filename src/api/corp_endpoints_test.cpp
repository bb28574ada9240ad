/*
 * Posts requests to the corporate VPN endpoints in a simulated Windows network and checks the JSON
 * reply, the phases the operation went through, the settings left in the store and whether the
 * bridge runs. Tests that need an exact interleaving park one thread on a latch, often from the
 * operation callback, and act from another. Connect, apply and discover outcomes come from a table
 * of worlds: one parameterised test builds each world, clears the phases recorded so far, installs
 * the world's callback, posts once and compares. The last fixture starts a real core first,
 * because a save then has to decide whether to rebuild it. Stored settings, simulated network and
 * operation record are shared by everything in a test, so setup must be finished before the post.
 */
#include "api/corp_endpoints.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/corp_ops_test_util.h"
#include "config/active.h"
#include "config/server.h"
#include "config/store.h"
#include "corp/status.h"
#include "monitor/state.h"
#include "session/apply.h"
#include "session/corp_status.h"
#include "session/network_change.h"
#include "testing/latch.h"
#include "testing/status_matchers.h"
#include "testing/wait.h"
#include "xray/assets.h"

namespace velmora::api {
namespace {

using corptest::CorpOpsTest;
using corptest::Key;
using corptest::kSecret;
namespace corpnet = platform::sim::corpnet;
using ::velmora::testing::WaitUntil;
using namespace std::chrono_literals;

// Compared with the whole `msg`, so the endpoint's wording and this text have to change together.
constexpr const char* kBusyText = "Предыдущее действие с корпоративным VPN ещё выполняется";

// The parts of a joined `msg`.
std::vector<std::string> messageParts(const json::Value& reply) {
  // Splits at each separator and keeps empty pieces, so a doubled or trailing separator shows up
  // as an empty part, which the world test rejects.
  std::vector<std::string> parts;
  // A missing or non-string `msg` gives no parts at all, while an empty string gives one empty
  // part.
  if (!reply.contains("msg") || !reply["msg"].is_string()) return parts;
  const std::string msg = reply["msg"].get<std::string>();
  // The dot takes two bytes in UTF-8, so the separator is four bytes long. In "a · b" it is found
  // at 1, the next start is 1 + 4 = 5, and the second part is "b".
  constexpr std::string_view kSeparator = " · ";
  for (size_t start = 0;;) {
    const size_t at = msg.find(kSeparator, start);
    parts.push_back(msg.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + kSeparator.size();
  }
  return parts;
}

// Wraps the complete settings under the key "corp". Tests therefore change one field of a full
// record and post all of it, and the endpoint has to tell edited fields from those it must keep.
std::string saveBody(const config::Corp& corp) {
  auto tree = json::ToTree(corp);
  return json::OrderedValue{{"corp", tree}}.dump();
}

// Adds nothing to the shared fixture. The separate suite does without the xray assets that the two
// CorePorts fixtures unpack.
class CorpEndpointsTest : public CorpOpsTest {};

// The settings hold a user but no profile name. The connect is refused while still "checking",
// before it waits for the network mutex, and must not record that the user wants a connection:
// `corp_desired_known` stays false.
TEST_F(CorpEndpointsTest, ConnectWithoutProfileTouchesNothing) {
  storeCorp(config::Corp{.user = "alice"});
  const json::Value reply = post("/api/corp_connect");
  EXPECT_EQ(Key(reply, "ok"), false);
  EXPECT_EQ(Key(reply, "msg"), "профиль не выбран");
  EXPECT_EQ(Key(reply, "vpn_status"), "unknown");
  EXPECT_EQ(phases(), (std::vector<std::string>{"checking", "error"}));
  EXPECT_FALSE(monitor::monitorState().corp_desired_known);
}

// A worker's connect is parked inside its "waiting_network" callback, so it holds the operation
// slot while this thread posts the others. Each of them has to return at once: if one waited for
// the slot, the latch below would never be released and the test would hang.
TEST_F(CorpEndpointsTest, EveryCorporateActionIsBusyWhileAConnectRuns) {
  // No such profile in the phone book: once let go, the connect fails quickly.
  storeCorp(office({"10.20.0.0/16"}));
  // The raw bytes are kept so that the end of the test can show that the refused save wrote
  // nothing.
  const std::string stored = config::LoadBytes(config::kCorpFile).value_or("");
  ::velmora::testing::Latch waiting(1);
  ::velmora::testing::Latch release(1);
  // The callback runs on the connect's own thread, so blocking here stops the connect itself with
  // its slot still taken.
  onOperation([&](const corpOperation& op) {
    if (op.phase == "waiting_network") {
      waiting.count_down();
      release.wait();
    }
  });
  clock::UseFakeForTest(1'700'000'000, true);
  json::Value connect;
  std::thread worker([&] { connect = post("/api/corp_connect"); });
  // Without this wait the posts could arrive before the connect owns the slot, and one of them
  // would run instead of being refused.
  waiting.wait();

  // Differs from the stored subnets, so a save that got through by mistake would change the file.
  config::Corp changed = office({"10.99.0.0/16"});
  // A second connect is in the list as well: the slot admits one operation of whatever kind. The
  // setup task is left out because it does not take the slot.
  const std::pair<const char*, std::string> others[] = {
      {"/api/corp_save", saveBody(changed)}, {"/api/corp_disconnect", ""},
      {"/api/corp_apply", ""},               {"/api/corp_discover", ""},
      {"/api/corp_connect", ""}};
  for (const auto& [path, body] : others) {
    const json::Value reply = post(path, body);
    EXPECT_EQ(Key(reply, "ok"), false) << path;
    EXPECT_EQ(Key(reply, "code"), "busy") << path;
    EXPECT_EQ(Key(reply, "msg"), kBusyText) << path;
    // A refusal describes the operation that holds the slot, not the one that was asked for, hence
    // "connect" for every path.
    EXPECT_EQ(Key(Key(reply, "operation"), "kind"), "connect") << path;
    EXPECT_EQ(Key(Key(reply, "operation"), "phase"), "waiting_network") << path;
    EXPECT_EQ(Key(Key(reply, "operation"), "active"), true) << path;
  }
  // The polled snapshot answers meanwhile too.
  EXPECT_EQ(Key(Key(post("/api/corp"), "operation"), "id"), 1);
  // Removed before the connect is let go, so its later phases no longer reach a callback that
  // refers to the local latches.
  onOperation(nullptr);
  release.count_down();
  // `connect` is written by the worker and may be read only after this join.
  worker.join();

  EXPECT_EQ(Key(connect, "ok"), false);
  EXPECT_EQ(config::LoadBytes(config::kCorpFile).value_or(""), stored);
  // Still the first id after five refusals: a busy reply starts no operation and uses up no
  // number.
  EXPECT_EQ(getCorpOperation().id, 1u);
  EXPECT_FALSE(getCorpOperation().active);
}

// With no core there is nothing to rebuild, so a good save goes straight from "saving" to "ready".
// The cases show how a posted record is merged with the stored one: the user's fields are taken,
// while the password and the discovery results follow rules of their own.
TEST_F(CorpEndpointsTest, SaveWithoutARunningCore) {
  config::Corp stored = office({"10.20.0.0/16"});
  stored.detected_subnets = {"10.30.0.0/16"};
  stored.detected_dns = {"10.30.0.53"};
  stored.detected_suffixes = {"corp.example"};
  stored.discovered_at = 1234;
  struct Case {
    const char* what;
    config::Corp posted;
    bool ok;
    std::string msg;  // "" when the save succeeds
    std::function<void(const config::Corp&)> check;
  };
  config::Corp newPass = office({"10.20.0.0/16"});
  newPass.pass = "new-pass";
  config::Corp staleDetected = office({"10.20.0.0/16", "10.21.0.0/16"});
  staleDetected.detected_subnets = {};
  staleDetected.discovered_at = 1;
  // One bad entry refuses the whole record. Dropping only that entry would leave the same stored
  // list, so it is `ok` false and the "error" phase that prove the refusal.
  config::Corp invalid = office({"10.20.0.0/16", "not-a-subnet"});
  config::Corp noName = office({"10.20.0.0/16"});
  // Blanks count as no name: the stored value becomes "", the VPN is no longer enabled, and the
  // wish is recorded as known and not connected.
  noName.vpn_name = "  ";
  config::Corp discoveryOff = office({"10.20.0.0/16"});
  discoveryOff.auto_discovery_disabled = true;
  const Case cases[] = {
      {"no password posted keeps the stored one", office({"10.20.0.0/16"}), true, "",
       [](const config::Corp& c) { EXPECT_EQ(c.pass, kSecret); }},
      {"a posted password replaces it", newPass, true, "",
       [](const config::Corp& c) { EXPECT_EQ(c.pass, "new-pass"); }},
      {"what discovery found stays", staleDetected, true, "",
       [](const config::Corp& c) {
         EXPECT_EQ(c.subnets, (std::vector<std::string>{"10.20.0.0/16", "10.21.0.0/16"}));
         EXPECT_EQ(c.detected_subnets, std::vector<std::string>{"10.30.0.0/16"});
         EXPECT_EQ(c.discovered_at, 1234);
       }},
      {"discovery switched off drops what it found", discoveryOff, true, "",
       [](const config::Corp& c) {
         EXPECT_TRUE(c.auto_discovery_disabled);
         EXPECT_TRUE(c.detected_subnets.empty());
         EXPECT_TRUE(c.detected_dns.empty());
         EXPECT_TRUE(c.detected_suffixes.empty());
         EXPECT_EQ(c.subnets, std::vector<std::string>{"10.20.0.0/16"});
       }},
      {"an invalid subnet saves nothing", invalid, false, "",
       [](const config::Corp& c) {
         EXPECT_EQ(c.subnets, std::vector<std::string>{"10.20.0.0/16"});
       }},
      {"clearing the profile name", noName, true, "",
       [](const config::Corp& c) {
         EXPECT_EQ(c.vpn_name, "");
         EXPECT_FALSE(c.enabled);
         EXPECT_TRUE(monitor::monitorState().corp_desired_known);
         EXPECT_FALSE(monitor::corpDesiredConnected());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts from the same record, so none depends on what an earlier one saved.
    storeCorp(stored);
    clearPhases();
    const json::Value reply = post("/api/corp_save", saveBody(c.posted));
    EXPECT_EQ(Key(reply, "ok"), c.ok);
    if (c.ok) {
      EXPECT_EQ(Key(reply, "routing_ok"), true);
      EXPECT_FALSE(reply.contains("warning"));
      EXPECT_EQ(phases(), (std::vector<std::string>{"saving", "ready"}));
    } else {
      EXPECT_FALSE(Key(reply, "msg").get<std::string>().empty());
      EXPECT_EQ(phases(), (std::vector<std::string>{"saving", "error"}));
      // The operation record ends with the same text as the reply.
      EXPECT_EQ(getCorpOperation().message, Key(reply, "msg").get<std::string>());
    }
    // The password must not come back in any reply, not even in answer to the request that has
    // just set it.
    EXPECT_FALSE(Key(reply, "corp").contains("pass"));
    c.check(config::GetCorp());
  }
}

TEST_F(CorpEndpointsTest, SaveAndADiscoveryRefreshInterleavedKeepBoth) {
  storeCorp(office({"10.20.0.0/16"}));
  // The refresh reads the settings, then the VPN answers only after a save
  // has gone through.
  ::velmora::testing::Latch discovering(1);
  ::velmora::testing::Latch saved(1);
  // Stands in for the VPN's answer. Reaching it proves that the settings were already read, and it
  // returns only once the save is through.
  detail::SetCorpDiscoverForTest([&](const config::Corp&) {
    discovering.count_down();
    saved.wait();
    return std::pair{corp::DiscoveryResult{.subnets = {"10.40.0.0/16"}}, Status(Ok())};
  });
  CorpDiscoveryRefresh refreshed;
  // The argument is evaluated before the call, so the refresh holds settings that know nothing of
  // the edit below.
  std::thread recovery([&] { refreshed = refreshCorpDiscovery(config::GetCorp()); });
  discovering.wait();
  config::Corp edited = office({"10.20.0.0/16", "10.50.0.0/16"});
  edited.user = "bob";
  // Succeeds while the refresh is still in the middle of its discovery, which shows that the
  // refresh does not hold the operation slot.
  const json::Value reply = post("/api/corp_save", saveBody(edited));
  saved.count_down();
  recovery.join();

  // Asserted only after the join, because leaving the test with the thread still joinable would
  // end the whole process.
  ASSERT_EQ(Key(reply, "ok"), true);
  EXPECT_EQ(refreshed.failure, "");
  const config::Corp stored = config::GetCorp();
  EXPECT_EQ(stored.subnets, (std::vector<std::string>{"10.20.0.0/16", "10.50.0.0/16"}));
  EXPECT_EQ(stored.user, "bob");
  EXPECT_EQ(stored.detected_subnets, std::vector<std::string>{"10.40.0.0/16"});
  EXPECT_EQ(stored.pass, kSecret);
  // The refresh hands back the merged settings it stored, not the copy it was given.
  EXPECT_EQ(refreshed.settings, stored);
}

// `count` distinct corporate /24 subnets, in order.
std::vector<std::string> manySubnets(int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    out.push_back("10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24");
  }
  return out;
}

// Of 1100 routes found, the last 76 are dropped. That is a warning and not a failure: `ok` and
// `routing_ok` stay true, and the same 1024, in the order found, must reach both the settings and
// the VPN profile.
TEST_F(CorpEndpointsTest, DiscoveryKeepsTheFirst1024SubnetsAndSaysSo) {
  ASSERT_TRUE(corpnet::AddProfileForTest(profile()));
  storeCorp(office());
  const std::vector<std::string> found = manySubnets(1100);
  detail::SetCorpDiscoverForTest([&](const config::Corp&) {
    return std::pair{corp::DiscoveryResult{.subnets = found}, Status(Ok())};
  });
  json::Value reply = post("/api/corp_discover");
  EXPECT_EQ(Key(reply, "ok"), true);
  EXPECT_EQ(Key(reply, "changed"), true);
  EXPECT_EQ(Key(reply, "routing_ok"), true) << reply.dump();
  EXPECT_EQ(Key(reply, "warning"),
            "VPN опубликовал больше 1024 маршрутов: сохранены первые 1024, остальные пропущены");
  const std::vector<std::string> kept(found.begin(), found.begin() + 1024);
  EXPECT_EQ(config::GetCorp().detected_subnets, kept);
  // What was kept went into the profile for the next connection.
  auto net = corpnet::LoadForTest();
  ASSERT_OK(net);
  EXPECT_EQ(corpnet::FindProfile(*net, "Office")->routes, kept);
}

TEST_F(CorpEndpointsTest, AStoredRecordWithTooManyDetectedSubnetsIsReadClamped) {
  ASSERT_TRUE(corpnet::AddProfileForTest(profile()));
  storeCorp(office());
  // Written by an older version, past the limit.
  json::Value stored;
  // Edits the record already stored instead of writing a new one, so the profile name and the
  // other fields stay valid and only the list is too long.
  ASSERT_TRUE(json::Decode(config::LoadBytes(config::kCorpFile).value_or(""), stored));
  const std::vector<std::string> all = manySubnets(1100);
  stored["detected_subnets"] = all;
  // Written as raw bytes, not through SaveCorp, so that the oversized list reaches the file as it
  // is and the limit has to be applied on reading.
  ASSERT_TRUE(config::SaveBytes(config::kCorpFile, stored.dump()));

  const std::vector<std::string> kept(all.begin(), all.begin() + 1024);
  json::Value snapshot = post("/api/corp");
  EXPECT_EQ(Key(Key(snapshot, "corp"), "detected_subnets").size(), 1024u);
  json::Value reply = post("/api/corp_apply");
  EXPECT_EQ(Key(reply, "ok"), true) << reply.dump();
  EXPECT_EQ(Key(reply, "routing_ok"), true);
  auto net = corpnet::LoadForTest();
  ASSERT_OK(net);
  EXPECT_EQ(corpnet::FindProfile(*net, "Office")->routes, kept);
}

TEST_F(CorpEndpointsTest, DisconnectWithoutProfileRunsNothing) {
  storeCorp(config::Corp{});
  // Counts every process start from here on. Zero proves that no external command was tried, which
  // the reply alone could not show.
  std::atomic<int> started{0};
  platform::sim::InjectHookForTest("Process::Start", [&] { ++started; });
  const json::Value reply = post("/api/corp_disconnect");
  EXPECT_EQ(started.load(), 0);
  EXPECT_EQ(Key(reply, "ok"), true);
  EXPECT_EQ(Key(reply, "msg"), "уже отключено");
  EXPECT_EQ(Key(reply, "already_disconnected"), true);
  EXPECT_EQ(Key(reply, "routing_ok"), true);
  EXPECT_EQ(Key(reply, "vpn_status"), "disconnected");
  // "disconnecting" appears twice because the operation returns to it once it has the network
  // mutex. It goes through the full sequence even with nothing to hang up.
  EXPECT_EQ(phases(),
            (std::vector<std::string>{"disconnecting", "waiting_network", "disconnecting", "ready"}));
  // The wish is recorded all the same, though there was no profile to disconnect.
  EXPECT_TRUE(monitor::monitorState().corp_desired_known);
}

// Looks for the connection in the simulated network too, so a reply that merely claims success
// would not pass. `already_disconnected` has to be absent here, not false.
TEST_F(CorpEndpointsTest, DisconnectHangsUpAConnectedVpn) {
  ASSERT_TRUE(corpnet::AddProfileForTest(profile()));
  ASSERT_TRUE(corpnet::ConnectForTest("Office"));
  storeCorp(office());
  const json::Value reply = postWithFakeTime("/api/corp_disconnect");
  EXPECT_EQ(Key(reply, "ok"), true);
  EXPECT_EQ(Key(reply, "msg"), "отключено");
  EXPECT_EQ(Key(reply, "vpn_status"), "disconnected");
  EXPECT_EQ(Key(reply, "routing_ok"), true);
  EXPECT_FALSE(reply.contains("already_disconnected"));
  auto net = corpnet::LoadForTest();
  ASSERT_OK(net);
  EXPECT_EQ(corpnet::FindConnection(*net, "Office"), nullptr);
  EXPECT_EQ(getCorpOperation().phase, "ready");
}

TEST_F(CorpEndpointsTest, SetupTaskRemovesTheLegacyTaskWithoutTheSlot) {
  // Occupies the slot as a running connect would. An endpoint that asked for the slot would answer
  // "busy" to the post below.
  auto held = beginCorpOperation("connect", "checking");
  ASSERT_TRUE(held);
  const json::Value reply = post("/api/corp_setup_task");
  EXPECT_EQ(Key(reply, "ok"), true);
  EXPECT_TRUE(Key(reply, "msg").is_string());
  EXPECT_FALSE(reply.contains("operation"));
}

// ---- The scripted worlds ----------------------------------------------------

struct CorpWorld {
  // Becomes part of the test's name, so it must be unique and made of letters and digits only, as
  // GoogleTest requires.
  const char* name;
  const char* path;
  // Builds the world: the phone book, the network, the stored settings.
  std::function<void()> setup;
  // The complete sequence in order, the closing phase included; an extra or repeated phase fails
  // the test.
  std::vector<std::string> phases;
  bool ok;
  std::string finalPhase;
  std::vector<std::string> messages;  // each among the parts of `msg`
  std::optional<bool> routingOk;      // none: the key is absent
  std::string vpnStatus;
  // Whether the bridge runs once the reply is there. Worlds that expect false start one
  // beforehand, so they prove that it was stopped and not merely never started.
  bool bridgeRuns;
  std::function<void(const json::Value&)> check = nullptr;
  // Acts at every change of the operation record, on the operation's thread.
  std::function<void(const corpOperation&)> onPhase = nullptr;
};

// GoogleTest finds this by argument-dependent lookup. Without it a failing case would be printed
// as the raw bytes of the struct.
void PrintTo(const CorpWorld& world, std::ostream* os) {
  *os << world.name;
}

// The helpers from here on are free functions, so the `setup` lambdas in the table can call them
// without a fixture object.
config::Corp officeWith(std::vector<std::string> subnets) {
  return config::Corp{.vpn_name = "Office", .user = "alice", .subnets = std::move(subnets)};
}
// Adds the password that officeProfile() also uses. A failed ASSERT in such a helper leaves only
// the helper, so the world test has to look for fatal failures after `setup`.
void store(config::Corp corp) {
  corp.pass = kSecret;
  ASSERT_TRUE(config::SaveCorp(corp));
}
// By default a full-tunnel profile without routes. With `split` true and no routes it is the empty
// split profile that a connect has to repair.
corpnet::Profile officeProfile(bool split = false, std::vector<std::string> routes = {}) {
  corpnet::Profile p;
  p.name = "Office";
  p.server = "vpn.corp.example";
  p.user = "alice";
  p.password = kSecret;
  p.split_tunneling = split;
  p.routes = std::move(routes);
  return p;
}
void add(corpnet::Profile p) {
  ASSERT_TRUE(corpnet::AddProfileForTest(std::move(p)));
}
void connectOffice() {
  ASSERT_TRUE(corpnet::ConnectForTest("Office"));
}
// A bridge left running by an earlier connect.
void bridgeFromBefore() {
  ASSERT_TRUE(xray::StartCorpBridge("10.255.0.2"));
}
// Fixes the plane check's answer at connected but not ready. The worlds that use it must still
// reply `ok` true, but end "degraded" with the old bridge stopped.
void planeNeverReady() {
  ASSERT_TRUE(corpnet::OverrideScriptForTest({.kind = "plane-check", .output = "connected|false"}));
}
// The pointer leads into `net`, so writing through it inside UpdateForTest changes the simulated
// world.
corpnet::Profile* officeIn(corpnet::Network& net) {
  return corpnet::FindProfile(net, "Office");
}

// Phases of a connect that starts with the VPN down, without the closing one. It has to stay above
// `kWorlds`, whose initialiser reads it: namespace-scope variables in one source file are
// initialised in the order they are defined.
const std::vector<std::string> kConnectFromDown = {
    "checking",       "waiting_network", "checking",        "preparing_profile",
    "connecting",     "preparing_routes", "discovering",    "applying_routes",
    "starting_corp_plane", "verifying"};

// Takes its own copy, so the shared list stays as it is for the next world.
std::vector<std::string> ending(std::vector<std::string> phases, const char* final) {
  phases.push_back(final);
  return phases;
}

// `ok` is true in all of these worlds, degraded ones included, because the request itself was
// carried out. Whether corporate traffic has its route is told by `routing_ok`, which is true
// where the world ends "ready" and false where it ends "degraded".
const CorpWorld kWorlds[] = {
    {.name = "ConnectAlreadyConnected",
     .path = "/api/corp_connect",
     .setup =
         [] {
           add(officeProfile());
           // With the connection already up, the connect skips "preparing_profile" and
           // "connecting" and goes from its second check straight to the routes.
           connectOffice();
           store(officeWith({"10.20.0.0/16"}));
         },
     .phases = {"checking", "waiting_network", "checking", "preparing_routes", "discovering",
                "applying_routes", "starting_corp_plane", "verifying", "ready"},
     .ok = true,
     .finalPhase = "ready",
     .messages = {"уже подключено", "корпоративный канал Velmora готов"},
     .routingOk = true,
     .vpnStatus = "connected",
     .bridgeRuns = true,
     .check =
         [](const json::Value& reply) {
           EXPECT_EQ(Key(reply, "corp_plane_ready"), true);
           EXPECT_EQ(Key(reply, "corp_source_ipv4"), "10.255.0.2");
           EXPECT_FALSE(reply.contains("corp_missing_routes"));
         }},
    {.name = "ConnectEmptySplitProfile",
     .path = "/api/corp_connect",
     .setup =
         [] {
           // Split tunnelling with no routes sends nothing through the VPN, and the settings offer
           // no subnet to add. The connect therefore switches the profile to full tunnel and dials
           // again although it was connected; with no subnets there is no "applying_routes" phase.
           add(officeProfile(true));
           connectOffice();
           store(officeWith({}));
         },
     .phases = {"checking", "waiting_network", "checking", "repairing_profile", "connecting",
                "preparing_routes", "discovering", "starting_corp_plane", "verifying", "ready"},
     .ok = true,
     .finalPhase = "ready",
     .messages = {"восстановлен пустой split-профиль",
                  "VPN работает в full-tunnel; для адресных Corp-правил добавьте CIDR или "
                  "внутренний узел"},
     .routingOk = true,
     .vpnStatus = "connected",
     .bridgeRuns = true,
     .check =
         [](const json::Value&) {
           auto net = corpnet::LoadForTest();
           ASSERT_OK(net);
           EXPECT_FALSE(officeIn(*net)->split_tunneling);
           EXPECT_NE(corpnet::FindConnection(*net, "Office"), nullptr);
         }},
    {.name = "ConnectRefusedDialComesUpWithinTheWait",
     .path = "/api/corp_connect",
     .setup =
         [] {
           corpnet::Profile p = officeProfile();
           // The simulated dial fails with this code until it is set back to 0.
           p.dial_error = 756;
           add(p);
           store(officeWith({"10.20.0.0/16"}));
           // Windows refuses the dial, yet the connection shows on the third
           // status read after it.
           auto reads = std::make_shared<int>(0);
           // The lambda outlives `setup`, so the counter sits behind a shared pointer that it
           // holds by value.
           session::detail::SetCorpStatusReadersForTest(
               [reads](std::string_view name) {
                 // Reads before "connecting" are not counted, because && stops at the first
                 // condition. Testing for exactly 3 makes the connection come up once, not again
                 // on the fourth read.
                 if (getCorpOperation().phase == "connecting" && ++*reads == 3) {
                   EXPECT_TRUE(corpnet::UpdateForTest([&](corpnet::Network& net) {
                     // The error has to be cleared first, or this dial would be refused like the
                     // one before.
                     officeIn(net)->dial_error = 0;
                     EXPECT_EQ(corpnet::Dial(net, name, nullptr, nullptr).error, 0);
                   }));
                 }
                 return corp::VPNStatus(name);
               },
               nullptr);
         },
     .phases = ending(kConnectFromDown, "ready"),
     .ok = true,
     .finalPhase = "ready",
     .messages = {"Корпоративный VPN уже подключается — дождитесь окончания текущей попытки "
                  "(код 756)",
                  "корпоративный канал Velmora готов"},
     .routingOk = true,
     .vpnStatus = "connected",
     .bridgeRuns = true,
     .check = [](const json::Value& reply) { EXPECT_FALSE(reply.contains("reconcile")); }},
    {.name = "ConnectStatusLagsAfterTheDial",
     .path = "/api/corp_connect",
     .setup =
         [] {
           add(officeProfile());
           store(officeWith({"10.20.0.0/16"}));
         },
     .phases = ending(kConnectFromDown, "degraded"),
     .ok = true,
     .finalPhase = "degraded",
     .messages = {"Windows ещё обновляет телеметрию интерфейса", "корпоративный канал Velmora готов"},
     .routingOk = false,
     .vpnStatus = "connected",
     .bridgeRuns = true,
     // The dial went through, yet by the last check Windows shows the
     // connection nowhere any more.
     .onPhase =
         [](const corpOperation& op) {
           // Acts on entering the last check, after the dial and the route steps have succeeded.
           // The reply still says "connected", going by the dial, but ends "degraded" because the
           // status could not confirm it.
           if (op.phase != "verifying") return;
           EXPECT_TRUE(corpnet::UpdateForTest(
               [](corpnet::Network& net) { (void)corpnet::HangUp(net, "Office"); }));
           // A cached status could still say "connected" and hide the hang-up from the check that
           // follows.
           corp::detail::ResetStatusCachesForTest();
         }},
    {.name = "ConnectDuplicateTexts",
     .path = "/api/corp_connect",
     .setup =
         [] {
           // The profile routes the subnet already: both route steps find
           // every route in place and say so in the same words.
           add(officeProfile(true, {"10.20.0.0/16"}));
           // The same subnet as in the profile. The text is listed once, and the comparison of all
           // parts in the world test is what fails if it appears twice.
           store(officeWith({"10.20.0.0/16"}));
         },
     .phases = ending(kConnectFromDown, "ready"),
     .ok = true,
     .finalPhase = "ready",
     .messages = {"корпоративные маршруты уже активны"},
     .routingOk = true,
     .vpnStatus = "connected",
     .bridgeRuns = true},
    {.name = "ConnectPlaneNeverReady",
     .path = "/api/corp_connect",
     .setup =
         [] {
           add(officeProfile());
           connectOffice();
           store(officeWith({"10.20.0.0/16"}));
           planeNeverReady();
           bridgeFromBefore();
         },
     .phases = {"checking", "waiting_network", "checking", "preparing_routes", "discovering",
                "applying_routes", "starting_corp_plane", "verifying", "degraded"},
     .ok = true,
     .finalPhase = "degraded",
     .messages = {"уже подключено"},
     .routingOk = false,
     .vpnStatus = "connected",
     .bridgeRuns = false,
     .check =
         [](const json::Value& reply) {
           EXPECT_EQ(Key(reply, "corp_plane_ready"), false);
           bool notReady = false;
           for (const std::string& part : messageParts(reply)) {
             // Only the beginning is compared, since the reason after the colon is not what this
             // world is about.
             notReady |= part.starts_with("корпоративный канал не готов: ");
           }
           EXPECT_TRUE(notReady) << reply.dump();
         }},
    {.name = "ApplyVpnUpResolvesHosts",
     .path = "/api/corp_apply",
     .setup =
         [] {
           add(officeProfile());
           connectOffice();
           config::Corp corp = officeWith({"10.20.0.0/16"});
           corp.hosts = {{"git.corp.example", ""}};
           store(corp);
           ASSERT_TRUE(corpnet::SetNameForTest("git.corp.example", {"10.1.2.3"}));
         },
     .phases = {"applying_routes", "waiting_network", "applying_routes", "discovering",
                "starting_corp_plane", "ready"},
     .ok = true,
     .finalPhase = "ready",
     .messages = {"корпоративный канал Velmora готов"},
     .routingOk = true,
     .vpnStatus = "connected",
     .bridgeRuns = true,
     .check =
         [](const json::Value& reply) {
           EXPECT_EQ(config::GetCorp().hosts,
                     (std::vector<config::HostEntry>{{"git.corp.example", "10.1.2.3"}}));
           EXPECT_EQ(Key(reply, "corp_plane_ready"), true);
         }},
    {.name = "ApplyVpnUpHostThatDoesNotResolve",
     .path = "/api/corp_apply",
     .setup =
         [] {
           add(officeProfile());
           connectOffice();
           config::Corp corp = officeWith({"10.20.0.0/16"});
           // No address is set up for the second name, so its lookup fails. The address found for
           // the first must be stored even so, although the run ends "degraded".
           corp.hosts = {{"git.corp.example", ""}, {"wiki.corp.example", ""}};
           store(corp);
           ASSERT_TRUE(corpnet::SetNameForTest("git.corp.example", {"10.1.2.3"}));
           bridgeFromBefore();
         },
     // The entry left without an address keeps every route step from running,
     // so the plane is not ready and the bridge is stopped.
     .phases = {"applying_routes", "waiting_network", "applying_routes", "discovering",
                "degraded"},
     .ok = true,
     .finalPhase = "degraded",
     .messages = {"некорректный IPv4-адрес для wiki.corp.example: \"\""},
     .routingOk = false,
     .vpnStatus = "connected",
     .bridgeRuns = false,
     .check =
         [](const json::Value&) {
           EXPECT_EQ(config::GetCorp().hosts,
                     (std::vector<config::HostEntry>{{"git.corp.example", "10.1.2.3"},
                                                     {"wiki.corp.example", ""}}));
         }},
    {.name = "ApplyVpnDown",
     .path = "/api/corp_apply",
     .setup =
         [] {
           add(officeProfile());
           store(officeWith({"10.20.0.0/16"}));
           bridgeFromBefore();
         },
     .phases = {"applying_routes", "waiting_network", "applying_routes", "ready"},
     .ok = true,
     .finalPhase = "ready",
     .messages = {},
     .routingOk = true,
     .vpnStatus = "disconnected",
     .bridgeRuns = false,
     .check =
         [](const json::Value& reply) {
           // With the VPN down no plane is tried, so the key is left out instead of being false.
           // The subnets go into the profile, with split tunnelling on, ready for the next dial.
           EXPECT_FALSE(reply.contains("corp_plane_ready"));
           auto net = corpnet::LoadForTest();
           ASSERT_OK(net);
           EXPECT_TRUE(officeIn(*net)->split_tunneling);
           EXPECT_EQ(officeIn(*net)->routes, std::vector<std::string>{"10.20.0.0/16"});
         }},
    {.name = "DiscoverVpnDownNothingNew",
     .path = "/api/corp_discover",
     .setup =
         [] {
           add(officeProfile(true, {"10.20.0.0/16"}));
           config::Corp corp = officeWith({});
           // Both the profile and the earlier findings already hold this subnet, so reading the
           // profile again must report `changed` false.
           corp.detected_subnets = {"10.20.0.0/16"};
           store(corp);
           bridgeFromBefore();
         },
     .phases = {"discovering", "waiting_network", "ready"},
     .ok = true,
     .finalPhase = "ready",
     .messages = {"параметры VPN прочитаны"},
     .routingOk = true,
     .vpnStatus = "disconnected",
     .bridgeRuns = false,
     .check =
         [](const json::Value& reply) {
           EXPECT_EQ(Key(reply, "changed"), false);
           // Compares the whole `msg`, so no second part may have been joined to it.
           EXPECT_EQ(Key(reply, "msg"), "параметры VPN прочитаны");
         }},
    {.name = "DiscoverVpnUpPlaneNeverReady",
     .path = "/api/corp_discover",
     .setup =
         [] {
           add(officeProfile());
           connectOffice();
           store(officeWith({"10.20.0.0/16"}));
           // A discovery passes through no "starting_corp_plane" phase here, yet the reply carries
           // `corp_plane_ready` and the old bridge has to be gone.
           planeNeverReady();
           bridgeFromBefore();
         },
     .phases = {"discovering", "waiting_network", "applying_routes", "degraded"},
     .ok = true,
     .finalPhase = "degraded",
     .messages = {"параметры VPN прочитаны"},
     .routingOk = false,
     .vpnStatus = "connected",
     .bridgeRuns = false,
     .check = [](const json::Value& reply) { EXPECT_EQ(Key(reply, "corp_plane_ready"), false); }},
};

class CorePortsCorpWorldTest : public CorpOpsTest,
                               public ::testing::WithParamInterface<CorpWorld> {
 protected:
  void SetUp() override {
    CorpOpsTest::SetUp();
    // Unpacked before `setup` runs, since some worlds start a bridge there. A fatal failure here
    // keeps the test body from running.
    ASSERT_TRUE(xray::ExtractAssets());
  }
};

TEST_P(CorePortsCorpWorldTest, PhasesMessagesStateAndBridge) {
  const CorpWorld& world = GetParam();
  world.setup();
  // Stops at a half-built world, whose later mismatches would only hide the real cause.
  if (::testing::Test::HasFatalFailure()) return;
  clearPhases();
  // Installed after `setup`, so that building the world cannot trigger it. It is null for worlds
  // that do nothing along the way.
  onOperation(world.onPhase);

  const json::Value reply = postWithFakeTime(world.path);
  EXPECT_EQ(phases(), world.phases);
  EXPECT_EQ(Key(reply, "ok"), world.ok);
  const std::vector<std::string> parts = messageParts(reply);
  // Each part is compared with all parts before it, so an empty or repeated text fails in every
  // world, whether or not the world lists it.
  for (size_t i = 0; i < parts.size(); ++i) {
    EXPECT_FALSE(parts[i].empty()) << reply.dump();
    for (size_t j = 0; j < i; ++j) EXPECT_NE(parts[i], parts[j]) << reply.dump();
  }
  // The listed texts must be present, in whatever order. Further parts are allowed, so a world
  // names only those it is about.
  for (const std::string& want : world.messages) {
    EXPECT_NE(std::find(parts.begin(), parts.end(), want), parts.end())
        << want << " not in " << reply.dump();
  }
  if (world.routingOk) {
    EXPECT_EQ(Key(reply, "routing_ok"), *world.routingOk);
  } else {
    EXPECT_FALSE(reply.contains("routing_ok"));
  }
  EXPECT_EQ(Key(reply, "vpn_status"), world.vpnStatus);
  EXPECT_EQ(Key(Key(reply, "operation"), "phase"), world.finalPhase);
  EXPECT_EQ(Key(Key(reply, "operation"), "active"), false);
  // Asks for the actual state after the reply, which does not depend on what the reply says about
  // the plane.
  EXPECT_EQ(xray::CorpBridgeRunning(), world.bridgeRuns);
  if (world.check) world.check(reply);
}

// The name function ends each test's name with the world's name, such as
// "ConnectAlreadyConnected", where GoogleTest would otherwise put a number.
INSTANTIATE_TEST_SUITE_P(CorePortsWorlds, CorePortsCorpWorldTest, ::testing::ValuesIn(kWorlds),
                         [](const ::testing::TestParamInfo<CorpWorld>& info) {
                           return std::string(info.param.name);
                         });

// ---- Saves while the core runs ---------------------------------------------

class CorePortsCorpSaveTest : public CorpOpsTest {
 protected:
  void SetUp() override {
    CorpOpsTest::SetUp();
    ASSERT_TRUE(xray::ExtractAssets());
    config::Server server;
    server.name = "server 1";
    // An address reserved for documentation. The tests need a core that runs, not a server that
    // answers.
    server.address = "192.0.2.1";
    server.port = 1080;
    server.protocol = "socks";
    ASSERT_TRUE(config::SaveServers({server}));
    ASSERT_TRUE(config::SetActiveIndex(0));
    add(officeProfile());
    store(officeWith({"10.20.0.0/16"}));
    // A failed ASSERT inside the lambda leaves only the lambda, so the status check below is what
    // stops a test whose core did not start.
    session::RunNetworkChange([] { ASSERT_OK(session::Apply(0, {})); });
    ASSERT_EQ(xray::CoreStatus(), "active");
    clearPhases();
  }
};

// A rebuild needs both a change of routing and a VPN that is down; with the VPN up the save only
// warns. The cases build on one another because the store is not reset: the third posts 10.20 and
// 10.22 against the 10.20 and 10.21 left by the second, and the fourth clears the name from that.
// Reordering them changes what counts as a change.
TEST_F(CorePortsCorpSaveTest, RebuildsOnlyWhenRoutingChangedAndTheVpnIsDown) {
  struct Case {
    const char* what;
    bool vpnUp;
    config::Corp posted;
    bool rebuilds;
    bool warns;
  };
  config::Corp userOnly = officeWith({"10.20.0.0/16"});
  userOnly.user = "bob";
  userOnly.reconnect_mode = "keepalive";
  config::Corp noName = officeWith({"10.20.0.0/16"});
  noName.vpn_name = "";
  const Case cases[] = {
      {"user and policy only", false, userOnly, false, false},
      {"a subnet with the VPN up", true, officeWith({"10.20.0.0/16", "10.21.0.0/16"}), false,
       true},
      {"a subnet with the VPN down", false, officeWith({"10.20.0.0/16", "10.22.0.0/16"}), true,
       false},
      {"the profile name cleared", false, noName, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.vpnUp) connectOffice();
    clearPhases();
    // Taken directly before the post, so a restart in an earlier case cannot be mistaken for one
    // in this case.
    const platform::ProcessId before = xray::detail::primaryPidForTest();
    const json::Value reply = post("/api/corp_save", saveBody(c.posted));
    // A rebuild restarts the primary instance with the new rules.
    EXPECT_EQ(xray::detail::primaryPidForTest() != before, c.rebuilds);
    EXPECT_EQ(Key(reply, "ok"), true);
    EXPECT_EQ(Key(reply, "routing_ok"), true);
    EXPECT_EQ(reply.contains("warning"), c.warns);
    const std::vector<std::string> want =
        c.rebuilds ? std::vector<std::string>{"saving", "rebuilding", "ready"}
                   : std::vector<std::string>{"saving", "ready"};
    EXPECT_EQ(phases(), want);
    EXPECT_EQ(xray::CoreStatus(), "active");
    // Hangs up again and drops the cached status, so the next case really starts with the VPN
    // down.
    if (c.vpnUp) {
      EXPECT_TRUE(corpnet::UpdateForTest(
          [](corpnet::Network& net) { (void)corpnet::HangUp(net, "Office"); }));
      corp::detail::ResetStatusCachesForTest();
    }
  }
}

// The save stores the new subnets, announces "rebuilding" and then waits for the mutex held by
// another thread. Once it gets the mutex it must look at the core again: going by the state seen
// before the wait, it would start a connection that has been switched off meanwhile.
TEST_F(CorePortsCorpSaveTest, ACoreStoppedWhileTheSaveWaitedIsNotStartedAgain) {
  ::velmora::testing::Latch held(1);
  ::velmora::testing::Latch release(1);
  std::thread holder([&] {
    session::RunNetworkChange([&] {
      held.count_down();
      release.wait();
    });
  });
  // The mutex must be taken before the save starts, or the save could finish its rebuild without
  // waiting.
  held.wait();
  ::velmora::testing::Latch rebuilding(1);
  onOperation([&](const corpOperation& op) {
    // Relies on the phase being announced before the mutex is taken. If it came afterwards, this
    // latch would never open while the holder waits.
    if (op.phase == "rebuilding") rebuilding.count_down();
  });
  json::Value reply;
  std::thread save(
      [&] { reply = post("/api/corp_save", saveBody(officeWith({"10.20.0.0/16", "10.23.0.0/16"}))); });
  rebuilding.wait();
  // The connection is switched off while the save waits for the mutex.
  EXPECT_OK(xray::Stop());
  release.count_down();
  holder.join();
  save.join();

  EXPECT_EQ(Key(reply, "ok"), true);
  // With the core stopped there are no running rules to renew, so skipping the rebuild is not
  // reported as a routing failure.
  EXPECT_EQ(Key(reply, "routing_ok"), true);
  EXPECT_EQ(xray::CoreStatus(), "inactive");
  // The settings were written before the wait and stay, even though the rebuild was dropped.
  EXPECT_EQ(config::GetCorp().subnets, (std::vector<std::string>{"10.20.0.0/16", "10.23.0.0/16"}));
}

}  // namespace
}  // namespace velmora::api
