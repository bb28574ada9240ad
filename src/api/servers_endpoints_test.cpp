/*
 * Checks the profile list, the country table, the bulk import and the live probe by calling their
 * routes and comparing the JSON replies with what the config store holds; the protocol normaliser
 * is called directly. The two overlap tests run the import on its own thread and steer it with a
 * pair of latches: one reports that it has reached the chosen point, the other lets it go on.
 * Meanwhile a second thread tries to take the profile-list lock, which shows whether the import
 * holds it there. The subscription test also needs a local TLS server and its CA in place before
 * the import starts.
 */
#include "api/servers_endpoints.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/api_test_util.h"
#include "api/profiles.h"
#include "common/clock.h"
#include "common/http_client.h"
#include "config/active.h"
#include "config/countries.h"
#include "config/server.h"
#include "config/subscription.h"
#include "platform/sim/sim.h"
#include "testing/https_server.h"
#include "testing/latch.h"
#include "testing/tls_ca.h"
#include "testing/wait.h"
#include "xray/probe.h"

namespace velmora::api {
namespace {

using ::velmora::testing::WaitUntil;

using namespace std::chrono_literals;

class ServersEndpointTest : public apitest::EndpointTest {
 protected:
  // Keeps the stored order, so a comparison with a literal list checks positions as well as
  // membership.
  static std::vector<std::string> storedNames() {
    std::vector<std::string> names;
    for (const config::Server& s : config::GetServers()) names.push_back(s.name);
    return names;
  }
};

TEST_F(ServersEndpointTest, ListCarriesNoCredentials) {
  // The padded, upper-case protocol has to come back as "shadowsocks", and the country set by hand
  // has to win, since this name carries no prefix to take one from.
  config::Server nl = profile("Amsterdam", "nl.example", " SS ");
  nl.cc = "nl";
  nl.type = "ws";
  ASSERT_TRUE(config::SaveServers(
      {profile("DE | Frankfurt", "de.example", ""), nl, profile("Tokyo", "jp.example", "Trojan")}));
  ASSERT_TRUE(config::SetActiveIndex(1));

  const Reply reply = call("/api/servers", "", "GET");
  // The raw text is searched rather than the parsed tree, so a credential is found at whatever
  // depth it sits. Key names are in the list beside values: a "uuid" key would fail even if its
  // value were empty.
  for (const char* secret : {"b831381d", "user-secret", "password-secret", "quic-secret", "uuid",
                             "username", "password", "quic_key"}) {
    EXPECT_EQ(reply.body.find(secret), std::string::npos) << secret;
  }

  const json::Value list = callJSON("/api/servers");
  EXPECT_EQ(keysOf(list), (std::vector<std::string>{"active", "servers"}));
  EXPECT_EQ(list["active"], 1);
  ASSERT_EQ(list["servers"].size(), 3u);
  const json::Value& de = list["servers"][0];
  // An exact key list: a field added to the reply fails here until it is listed. The probe fields
  // rtt_ms and exit_ip are absent because no probe of this profile was remembered.
  EXPECT_EQ(keysOf(de),
            (std::vector<std::string>{"address", "cc", "display_name", "flow", "fp", "name", "pbk",
                                      "port", "protocol", "security", "sid", "sni", "type"}));
  EXPECT_EQ(de["protocol"], "vless");  // empty
  EXPECT_EQ(de["cc"], "de");           // from the name
  EXPECT_EQ(de["display_name"], config::DisplayServerName("DE | Frankfurt", "de"));
  EXPECT_EQ(de["port"], 443);
  EXPECT_EQ(de["type"], "");
  EXPECT_EQ(de["pbk"], "pbk-value");
  EXPECT_EQ(list["servers"][1]["protocol"], "shadowsocks");
  EXPECT_EQ(list["servers"][1]["cc"], "nl");  // as stored
  EXPECT_EQ(list["servers"][1]["type"], "ws");
  EXPECT_EQ(list["servers"][2]["protocol"], "trojan");
}

TEST(ServerProtocol, IsNormalisedForThePage) {
  struct Case {
    const char* stored;
    const char* want;
  };
  // Blanks around the name and its case do not count, and the empty and short forms are mapped
  // after that: " SS\t" becomes "ss" and then "shadowsocks". A name without a mapping, such as
  // "hysteria2", passes through.
  for (const Case& c : std::vector<Case>{{"", "vless"},
                                         {"  ", "vless"},
                                         {"ss", "shadowsocks"},
                                         {" SS\t", "shadowsocks"},
                                         {"Shadowsocks", "shadowsocks"},
                                         {"VMess", "vmess"},
                                         {"hysteria2", "hysteria2"}}) {
    EXPECT_EQ(normalizedServerProtocol(c.stored), c.want) << '"' << c.stored << '"';
  }
}

TEST_F(ServersEndpointTest, ProbeResultsShowOnlyWhileFresh) {
  const config::Server fresh = profile("Fresh", "fresh.example");
  const config::Server stale = profile("Stale", "stale.example");
  ASSERT_TRUE(config::SaveServers({fresh, stale, profile("Never", "never.example")}));
  // A result 60 seconds old is shown and one 5401 seconds old is not, so the age limit lies
  // between the two. A slow run only makes the stale result older and leaves the fresh one a wide
  // margin.
  xray::rememberProbe({true, "203.0.113.50", 87, clock::UnixNow() - 60}, fresh);
  xray::rememberProbe({true, "203.0.113.51", 45, clock::UnixNow() - 5401}, stale);

  const json::Value servers = callJSON("/api/servers")["servers"];
  EXPECT_EQ(servers[0]["rtt_ms"], 87);
  EXPECT_EQ(servers[0]["exit_ip"], "203.0.113.50");
  // Index 1 has an expired result and index 2 has none; both leave the keys out instead of sending
  // a zero or an empty address.
  for (int i : {1, 2}) {
    EXPECT_FALSE(servers[i].contains("rtt_ms")) << i;
    EXPECT_FALSE(servers[i].contains("exit_ip")) << i;
  }
  // No active index was saved in this test, and that reads as -1.
  EXPECT_EQ(callJSON("/api/servers")["active"], -1);
}

TEST_F(ServersEndpointTest, CountryTable) {
  const Reply reply = call("/api/countries");
  // Parsed with the ordered type because the order of the keys is checked below: cc, ru, en, flag
  // is not alphabetical.
  const json::OrderedValue countries = json::OrderedValue::parse(reply.body)["countries"];
  ASSERT_EQ(countries.size(), 250u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : countries[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"cc", "ru", "en", "flag"}));
}

TEST_F(ServersEndpointTest, ImportAnswersItsCounts) {
  const std::string link = "vless://b831381d-6324-4d53-ad4f-8cda48b30811@a.example:443#A";
  // The same link twice in one text: the first is added, the second counts as skipped and not as
  // an error.
  json::Value result = callJSON("/api/import", json::Value{{"text", link + "\n" + link}}.dump());
  EXPECT_EQ(keysOf(result), (std::vector<std::string>{"added", "errors", "skipped"}));
  EXPECT_EQ(result["added"], 1);
  EXPECT_EQ(result["skipped"], 1);
  EXPECT_EQ(result["errors"], json::Value::array());
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"A"}));

  // No text, or no body at all, asks for a link.
  result = callJSON("/api/import", "", "GET");
  EXPECT_EQ(result["added"], 0);
  EXPECT_EQ(result["errors"], (json::Value::array({"вставьте ссылку или подписку"})));
}

// An import and a deletion that overlap: the deletion waits for the import's
// read-modify-write, so neither undoes the other.
TEST_F(ServersEndpointTest, ImportAndDeletionOfTheListNeverUndoEachOther) {
  ASSERT_TRUE(config::SaveServers(
      {profile("A", "a.example"), profile("B", "b.example"), profile("C", "c.example")}));
  ASSERT_TRUE(config::SetActiveIndex(2));  // C

  // The import is held after it has read the list and before it saves the
  // grown one (at the protection of the first secret to be saved), outside the
  // store's own lock, until the test lets it go.
  ::velmora::testing::Latch saving(1);
  ::velmora::testing::Latch release(1);
  // Atomic because the importer and the deletion both save, each on its own thread. Only the first
  // protection parks; later ones pass straight through.
  std::atomic<int> protects{0};
  platform::sim::InjectHookForTest("ProtectForCurrentUser", [&] {
    if (protects++ == 0) {
      saving.count_down();
      release.wait();
    }
  });

  std::thread importer([&] {
    const json::Value added = callJSON(
        "/api/import",
        json::Value{{"text", "vless://b831381d-6324-4d53-ad4f-8cda48b30811@d.example:443#D"}}
            .dump());
    EXPECT_EQ(added["added"], 1);
  });
  // Returns once the import is parked inside the hook. Without this wait the deletion could finish
  // first and the overlap would not be tested.
  saving.wait();

  // A deletion of B as the delete request makes it: the whole read-modify-write
  // of the list and the active index under the profile-list lock.
  std::atomic<bool> deletionRead{false};
  std::thread deletion([&] {
    // Held to the end of the lambda, so the read, the save and the index change are one step to
    // any other holder of this lock.
    const auto lock = config::LockServerList();
    auto servers = config::LoadServers();
    deletionRead = true;
    ASSERT_TRUE(servers);
    servers->erase(servers->begin() + 1);
    ASSERT_TRUE(config::SaveServers(*servers));
    const int active = config::GetActiveIndex();
    // Erasing slot 1 moves the later profiles down by one: C goes from 2 to 1 and the index must
    // follow it.
    if (active > 1) {
      ASSERT_TRUE(config::SetActiveIndex(active - 1));
    }
  });

  // The deletion cannot read the list while the import holds it.
  EXPECT_FALSE(WaitUntil([&] { return deletionRead.load(); }, 300ms));
  // Comes before the joins: the importer waits for this latch and the deletion waits for the
  // importer's lock, so joining first would hang.
  release.count_down();
  importer.join();
  deletion.join();
  // The hook refers to locals of this test, so it is removed before they go out of scope, and
  // after both threads have ended.
  platform::sim::ClearFaultsForTest();

  // The import saves A, B, C, D and the deletion then takes out slot 1. A lost import would leave
  // A, C; a lost deletion would leave B in place.
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"A", "C", "D"}));
  const int active = config::GetActiveIndex();
  ASSERT_EQ(active, 1);
  EXPECT_EQ(config::GetServers()[static_cast<size_t>(active)].name, "C");
}

TEST_F(ServersEndpointTest, LiveProbeOfAnIndexOutsideTheList) {
  const json::Value reply = callJSON("/api/ping_real", R"({"index":-1})");
  EXPECT_EQ(keysOf(reply), (std::vector<std::string>{"msg", "ok", "ping"}));
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["ping"], -1);
  // The expected text comes from the probe itself, so the test ties the reply to that error
  // without fixing its wording.
  auto probe = xray::ProbeServerLive(-1);
  ASSERT_FALSE(probe);
  EXPECT_EQ(reply["msg"], probe.error().message());
}

// A subscription address in the import: the download runs before the
// profile-list lock is taken.
class SubscriptionImportTest : public ServersEndpointTest {
 protected:
  void SetUp() override {
    ServersEndpointTest::SetUp();
    auto tls = testing::MakeTestTls();
    ASSERT_TRUE(tls) << tls.error().message();
    // The test server's certificate comes from a CA made for this test, which the client has to
    // accept before the import can download over HTTPS.
    http::SetExtraCAForTest(tls->caCertPem);
    server_ = std::make_unique<testing::TestServer>(*tls);
  }
  void TearDown() override {
    // An assertion that fails in SetUp leaves server_ null, and TearDown still runs.
    if (server_) server_->Stop();
    http::SetExtraCAForTest("");
    ServersEndpointTest::TearDown();
  }
  std::unique_ptr<testing::TestServer> server_;
};

TEST_F(SubscriptionImportTest, DownloadRunsOutsideTheProfileListLock) {
  ::velmora::testing::Latch downloading(1);
  ::velmora::testing::Latch release(1);
  // Runs on the server's side of the connection, so the wait holds back the response and keeps the
  // import inside its download.
  server_->Handle("GET", "/sub", [&](const httplib::Request&, httplib::Response& res) {
    downloading.count_down();
    release.wait();
    res.set_header("Profile-Title", "Мой VPN");
    res.set_content(
        "vless://b831381d-6324-4d53-ad4f-8cda48b30811@a.example:443#A\n"
        "vless://b831381d-6324-4d53-ad4f-8cda48b30812@b.example:443#B\n",
        "text/plain");
  });
  ASSERT_TRUE(server_->Start());

  json::Value result;
  std::thread importer([&] {
    result = callJSON("/api/import", json::Value{{"text", server_->BaseUrl() + "/sub"}}.dump());
  });
  downloading.wait();
  // While the subscription server keeps the import waiting, the list is free.
  std::atomic<bool> locked{false};
  std::thread other([&] {
    const auto lock = config::LockServerList();
    locked = true;
  });
  // The 30 seconds are an upper bound: the wait ends as soon as the lock is taken. If the import
  // held the lock while downloading, this would run out, because the release comes after it.
  EXPECT_TRUE(WaitUntil([&] { return locked.load(); }, 30s));
  release.count_down();
  other.join();
  importer.join();
  // Read after the join, which makes the importer's write to result visible here.
  EXPECT_EQ(result["added"], 2);
  EXPECT_EQ(result["errors"], json::Value::array());
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(config::GetSubInfo().title, "Мой VPN");
}

}  // namespace
}  // namespace velmora::api
