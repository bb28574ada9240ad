// The routing endpoints through the product's handler: the executable picker
// with a fake window, the parallel lookup of corporate names, and the
// per-application rules on the stand-in core.

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/hooks.h"
#include "api/routing_endpoints.h"
#include "api/sharing_test_util.h"
#include "common/json.h"
#include "config/app_settings.h"
#include "config/routes.h"
#include "config/store.h"
#include "routes/routing.h"
#include "session/network_change.h"
#include "testing/latch.h"
#include "testing/wait.h"
#include "xray/supervisor.h"

namespace velmora::api {
namespace {

using ::velmora::testing::WaitUntil;
using namespace std::chrono_literals;

// Hooks set with SetAppContext outlive the statement that set them, and the picker test's callback
// captures its own locals by reference. Resetting the hooks here, ahead of the base teardown,
// keeps anything that runs later from calling into locals that are already gone.
class RoutingEndpointsTest : public apitest::EndpointTest {
 protected:
  void TearDown() override {
    ResetHooksForTest();
    apitest::EndpointTest::TearDown();
  }
};

// Covers the picker from no context at all, through a context without openFile, to a callback that
// returns paths, an empty string or an error. Both kinds of missing dialog give the same message.
TEST_F(RoutingEndpointsTest, PickExeAsksTheWindowAndNamesTheChoice) {
  EXPECT_EQ(callJSON("/api/pick_exe"), (json::Value{{"ok", false}, {"msg", "контекст недоступен"}}));
  // A window that cannot show the dialog is no better.
  SetAppContext(AppContext{.quit = [] {}});
  EXPECT_EQ(callJSON("/api/pick_exe"), (json::Value{{"ok", false}, {"msg", "контекст недоступен"}}));

  // The callback holds asked and answer by reference, so it is registered once: each case changes
  // answer before its call, and the dialog request that arrives is copied into asked.
  OpenFileDialog asked;
  Result<std::string> answer = std::string();
  SetAppContext(AppContext{.openFile = [&](const OpenFileDialog& dialog) -> Result<std::string> {
    asked = dialog;
    return answer;
  }});
  struct Case {
    Result<std::string> chosen;
    json::Value reply;
  };
  // The name is what follows the last separator, and both kinds count: "D:/tools/run.exe" gives
  // "run.exe", and a path without a separator is its own name. An empty choice and a failed dialog
  // both end in a bare ok of false, without the error text.
  const std::vector<Case> cases = {
      {std::string(), json::Value{{"ok", false}}},  // cancelled
      {Fail("dialog failed"), json::Value{{"ok", false}}},
      {std::string("C:\\Program Files\\App\\app.exe"),
       json::Value{{"ok", true}, {"path", "C:\\Program Files\\App\\app.exe"}, {"name", "app.exe"}}},
      {std::string("D:/tools/run.exe"),
       json::Value{{"ok", true}, {"path", "D:/tools/run.exe"}, {"name", "run.exe"}}},
      {std::string("plain.exe"),
       json::Value{{"ok", true}, {"path", "plain.exe"}, {"name", "plain.exe"}}},
  };
  for (const Case& c : cases) {
    answer = c.chosen;
    EXPECT_EQ(callJSON("/api/pick_exe", "", "GET"), c.reply);
  }
  // Each call overwrites asked, so these checks see the dialog request of the last case.
  EXPECT_EQ(asked.title, "Выберите приложение");
  EXPECT_EQ(asked.filterName, "Программы (*.exe)");
  EXPECT_EQ(asked.filterPattern, "*.exe");
}

// A body over the control API's limit (kMaxBodyBytes) is refused with its own
// reason, through the handler's cap and through a transport's mark alike,
// and stores nothing.
TEST_F(RoutingEndpointsTest, ABodyOverTheLimitIsRefusedAsTooLarge) {
  // All three stores are filled with known content first, so that a refused request that wrote
  // anything would show up as a difference from it.
  const std::vector<config::CustomRoute> rules = {{"example.com", "home", ""}};
  const std::vector<config::ProcessRoute> processes = {{"telegram.exe", "bypass"}};
  ASSERT_TRUE(config::SaveJSON(config::kCustomRoutesFile, rules));
  ASSERT_TRUE(config::SaveJSON(config::kProcessRoutesFile, processes));
  ASSERT_TRUE(routes::SaveRoutingSimple({"ru", "de"}, true));
  // Read back instead of written out by hand, so the later comparison holds whatever form saving
  // and loading give the list.
  const routes::RoutingSimple countries = routes::LoadRoutingSimple();
  // A whole object, valid but for its size: the rules' list and a long text.
  const std::string head = R"({"routes":[],"opts":["ru"],"pad":")";
  const std::string tail = R"("})";
  // The padding takes up what head and tail leave free, which makes the body exactly one byte
  // longer than the limit while it stays well-formed JSON.
  const std::string over =
      head + std::string(kMaxBodyBytes + 1 - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(over.size(), kMaxBodyBytes + 1);
  for (const std::string path :
       {"/api/custom_routes", "/api/custom_routes_set", "/api/routing_simple",
        "/api/routing_simple_set", "/api/process_routes"}) {
    // The first request is caught by its length. The second has exactly kMaxBodyBytes bytes, which
    // is within the limit, so only the bodyTooLarge mark can get it refused.
    const std::vector<Request> requests = {
        {.method = "POST", .path = path, .body = over},
        // What a transport hands on when it stopped reading at the limit.
        {.method = "POST",
         .path = path,
         .body = over.substr(0, kMaxBodyBytes),
         .bodyTooLarge = true},
    };
    for (const Request& request : requests) {
      SCOPED_TRACE(path + (request.bodyTooLarge ? " marked by the transport" : " over the limit"));
      // The handler is called directly because the request must carry the bodyTooLarge mark, which
      // the path, body and method given to callJSON elsewhere do not express.
      const Reply reply = handler_(request);
      json::Value answer;
      ASSERT_TRUE(json::Decode(reply.body, answer)) << reply.body;
      // The fallback is true, so a reply that lacks the ok key fails the check instead of passing
      // as a refusal.
      EXPECT_EQ(answer.value("ok", true), false);
      EXPECT_EQ(answer.value("msg", ""),
                "не удалось сохранить правила: тело запроса слишком большое");
      // The stores are compared after each single request, so the trace names the path and form
      // that changed them.
      EXPECT_EQ(config::GetCustomRoutes(), rules);
      EXPECT_EQ(config::GetProcessRoutes(), processes);
      EXPECT_EQ(routes::LoadRoutingSimple(), countries);
    }
  }
}

// Of the eight rules only four names need a lookup: a.corp, b.corp, slow.corp and gone.corp. The
// second a.corp is a repeat, home.example is not a corp rule, kept.corp already has an address,
// and the last rule has no domain.
TEST(CorpRouteLookup, NamesAreLookedUpTogetherUnderOneDeadline) {
  std::vector<config::CustomRoute> routes = {
      {"a.corp", "corp", ""},     {"b.corp", "corp", ""},    {"a.corp", "corp", ""},
      {"slow.corp", "corp", ""},  {"gone.corp", "corp", ""}, {"home.example", "home", ""},
      {"kept.corp", "corp", "10.9.9.9"}, {"", "corp", ""},
  };
  // Every lookup that answers waits until all four are under way: a lookup
  // one after the other would never see that.
  std::atomic<int> started{0};
  // Atomic like the counter, because the lookups write to both from several threads at once.
  std::atomic<bool> allAtOnce{true};
  const detail::HostLookup lookup = [&](std::string_view name,
                                        clock::Duration limit) -> std::optional<std::string> {
    ++started;
    // Each lookup blocks here until the fourth has begun. Lookups run in sequence would leave the
    // first one waiting out its ten seconds with a count of 1, and the flag would turn false. The
    // ten seconds lie well inside the overall thirty.
    if (!WaitUntil([&] { return started.load() == 4; }, 10s)) allAtOnce = false;
    EXPECT_GT(limit, clock::Duration::zero());
    if (name == "slow.corp") return std::nullopt;  // its limit ran out
    // An empty answer means the lookup ended without an address. That differs from no value:
    // gone.corp must not be among the late names, though its rule stays without an address too.
    if (name == "gone.corp") return "";
    return name == "a.corp" ? "10.0.0.1" : "10.0.0.2";
  };
  const std::vector<std::string> late = detail::resolveCorpRoutes(routes, lookup, 30s);
  EXPECT_TRUE(allAtOnce);
  EXPECT_EQ(started, 4);  // each distinct name once; rules with an address are kept
  EXPECT_EQ(late, (std::vector<std::string>{"slow.corp"}));
  // The rules keep their order and their repeats; the one answer for a.corp is written to both of
  // its rules.
  EXPECT_EQ(routes, (std::vector<config::CustomRoute>{
                        {"a.corp", "corp", "10.0.0.1"}, {"b.corp", "corp", "10.0.0.2"},
                        {"a.corp", "corp", "10.0.0.1"}, {"slow.corp", "corp", ""},
                        {"gone.corp", "corp", ""},      {"home.example", "home", ""},
                        {"kept.corp", "corp", "10.9.9.9"}, {"", "corp", ""},
                    }));
}

// Each lookup uses up all the time it is given, so names still queued when the 200 ms are over
// never get one. They must be reported as late as well, which is why the result has all 20 names
// and not only those a worker picked up.
TEST(CorpRouteLookup, NamesNoWorkerReachedInTimeAreLate) {
  std::vector<config::CustomRoute> routes;
  for (int i = 0; i < 20; ++i) routes.push_back({"n" + std::to_string(i) + ".corp", "corp", ""});
  const detail::HostLookup slow = [](std::string_view, clock::Duration limit) -> std::optional<std::string> {
    (void)clock::SleepFor(limit);
    return std::nullopt;
  };
  EXPECT_EQ(detail::resolveCorpRoutes(routes, slow, 200ms).size(), 20u);
}

class CorePortsProcessRoutesTest : public apitest::CoreEndpointTest {
 protected:
  // Reads back the stored core configuration. An unreadable file gives an empty string, so a
  // search for a rule in it fails the test without a separate check.
  static std::string document() {
    auto bytes = config::LoadBytes("xray-config.json");
    return bytes ? *bytes : std::string();
  }
  // Must run before connect() in these tests, so that the core is already running with tun_mode on
  // when the rules arrive.
  static void smartPC(bool on) {
    ASSERT_TRUE(config::UpdateAppSettings([on](config::AppSettings& s) { s.tun_mode = on; }));
  }
  // Mixes a full path in mixed case, an entry that is not an object and a plain name. In the raw
  // literal the doubled backslashes stay doubled, and JSON decoding turns each pair into one.
  static constexpr const char* kRules =
      R"({"routes":[{"process":"C:\\Apps\\Game.EXE","route":"bypass"},7,{"process":"tool.exe","route":"block"}]})";
  // What kRules is stored as: the path is cut to its file name, "Game.EXE" becomes "game.exe", the
  // 7 is dropped and the order is kept.
  static std::vector<config::ProcessRoute> normalized() {
    return {{"game.exe", "bypass"}, {"tool.exe", "block"}};
  }
};

TEST_F(CorePortsProcessRoutesTest, WithoutSmartPCTheRulesWaitForTheNextStart) {
  connect();
  // Taken before the change: the same process id afterwards shows that saving did not restart the
  // core.
  const auto pid = xray::detail::primaryPidForTest();
  const json::Value reply = callJSON("/api/process_routes", kRules);
  EXPECT_EQ(reply, (json::Value{{"ok", true},
                                {"routes", json::Value::array({{{"process", "game.exe"}, {"route", "bypass"}},
                                                               {{"process", "tool.exe"}, {"route", "block"}}})}}));
  EXPECT_EQ(config::GetProcessRoutes(), normalized());
  EXPECT_EQ(xray::detail::primaryPidForTest(), pid);
  EXPECT_EQ(callJSON("/api/process_routes", "", "GET")["routes"], reply["routes"]);
}

// One unacceptable name refuses the list, and the reply then carries the two stored rules next to
// the message, not the one that was sent.
TEST_F(CorePortsProcessRoutesTest, ARefusedListKeepsThePreviousOne) {
  ASSERT_TRUE(config::SaveJSON(config::kProcessRoutesFile, normalized()));
  const json::Value reply =
      callJSON("/api/process_routes", R"({"routes":[{"process":"notes.txt","route":"home"}]})");
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["msg"], "некорректное имя приложения: \"notes.txt\"");
  EXPECT_EQ(reply["routes"].size(), 2u);
  EXPECT_EQ(config::GetProcessRoutes(), normalized());
}

TEST_F(CorePortsProcessRoutesTest, SmartPCReappliesTheCoreWithTheNewRules) {
  smartPC(true);
  connect();
  // The counterpart of the test without tun_mode: here the id must differ afterwards, since new
  // rules reach a running core through a new process.
  const auto pid = xray::detail::primaryPidForTest();
  EXPECT_EQ(callJSON("/api/process_routes", kRules)["ok"], true);
  EXPECT_EQ(xray::CoreStatus(), "active");
  EXPECT_NE(xray::detail::primaryPidForTest(), pid);
  // The file holds the normalized name, so the search is for "game.exe" and not for the "Game.EXE"
  // that was sent.
  EXPECT_NE(document().find("game.exe"), std::string::npos);
}

TEST_F(CorePortsProcessRoutesTest, AFailedLiveApplyRollsTheFileBack) {
  smartPC(true);
  ASSERT_TRUE(config::SaveJSON(config::kProcessRoutesFile,
                               std::vector<config::ProcessRoute>{{"old.exe", "home"}}));
  connect();
  // Injected only after connect(), so the first start succeeds and the failure hits the start that
  // the new rules call for.
  platform::sim::InjectFaultForTest("Process::Start", Error("no more processes"));
  const json::Value reply = callJSON("/api/process_routes", kRules);
  platform::sim::ClearFaultsForTest();
  EXPECT_EQ(reply["ok"], false);
  // Unlike a refused list, a failed apply answers without routes.
  EXPECT_FALSE(reply.contains("routes"));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // rest of the message comes from the failed start and is left open.
  EXPECT_EQ(reply["msg"].get<std::string>().rfind("не удалось применить правило: ", 0), 0u) << reply;
  EXPECT_EQ(config::GetProcessRoutes(), (std::vector<config::ProcessRoute>{{"old.exe", "home"}}));
}

// The order is forced step by step: the switch-off takes the mutex, the request saves and queues
// behind it, the core stops, and only then does the request get its turn. It must notice that the
// core has stopped and leave it so.
TEST_F(CorePortsProcessRoutesTest, AConnectionStoppedWhileWaitingIsNotStartedAgain) {
  smartPC(true);
  connect();
  // A switch-off holds the network-change mutex while the request arrives.
  ::velmora::testing::Latch holding(1);
  ::velmora::testing::Latch release(1);
  std::thread switchOff([&] {
    session::RunNetworkChange([&] {
      holding.count_down();
      release.wait();
      (void)xray::Stop();
    });
  });
  // Without this wait the request could take the mutex first and find the core still running.
  holding.wait();
  json::Value reply;
  std::thread request([&] { reply = callJSON("/api/process_routes", kRules); });
  // A counted waiter proves that the request is queued at the mutex. Releasing the switch-off
  // earlier could let the core stop before the request arrives, and the case under test would not
  // occur.
  ASSERT_TRUE(WaitUntil([] { return session::NetworkChangeWaitersForTest() == 1; }, 30s));
  release.count_down();
  switchOff.join();
  // Joining comes before the reply is read, since the other thread writes it.
  request.join();
  // The request still succeeds: the rules are saved for the next start, although no core was there
  // to take them.
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(xray::CoreStatus(), "inactive");
  EXPECT_EQ(config::GetProcessRoutes(), normalized());
}

class CorePortsRoutingRebuildTest : public apitest::CoreEndpointTest {
 protected:
  void TearDown() override {
    // An empty function brings the real resolver back. The fake one captures a counter local to
    // its test, so it must not stay installed after that test.
    detail::SetCorpRouteLookupForTest(nullptr, clock::Duration::zero());
    apitest::CoreEndpointTest::TearDown();
  }
};

// No connect() comes first, so it is the save itself that starts the core. An empty country list
// still yields "ru", which is present in each result here.
TEST_F(CorePortsRoutingRebuildTest, CountriesAreSavedThenTheStoppedCoreStartsWithoutTheProxy) {
  const json::Value reply = callJSON("/api/routing_simple", R"({"opts":{"countries":[]}})");
  EXPECT_EQ(reply, (json::Value{{"ok", true},
                                {"opts", {{"countries", {"ru"}}, {"private_direct", true}}},
                                {"countries", {"ru"}},
                                {"private_direct", true}}));
  const json::Value status = callJSON("/api/status", "", "GET");
  EXPECT_EQ(status["service"], "active");
  EXPECT_EQ(status["sys_proxy"], false);

  struct Case {
    std::string opts;
    json::Value countries;
  };
  // In the first case "DE" is lowered, 5 is no string, "xx" is not accepted, the second "de" is a
  // repeat and " kz " is trimmed, which leaves ru, de, kz. A countries value that is no list, or
  // opts that is no object, counts as an empty choice and not as an error.
  const std::vector<Case> cases = {
      {R"({"countries":["DE",5,"xx","de"," kz "]})", {"ru", "de", "kz"}},
      {R"({"countries":"de"})", {"ru"}},
      {R"(["de"])", {"ru"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opts);
    EXPECT_EQ(callJSON("/api/routing_simple", R"({"opts":)" + c.opts + "}")["countries"], c.countries);
    // Reading back shows that the cleaned list was stored, not just echoed; this reply has neither
    // ok nor opts.
    EXPECT_EQ(callJSON("/api/routing_simple", "", "GET"),
              (json::Value{{"countries", c.countries}, {"private_direct", true}}));
  }
}

TEST_F(CorePortsRoutingRebuildTest, TheSetFormAlwaysAnswersOkAndMsg) {
  // Sent as GET with a body: the set form saves for that method too.
  EXPECT_EQ(callJSON("/api/routing_simple_set", R"({"opts":{"countries":["de"]}})", "GET"),
            (json::Value{{"ok", true},
                         {"msg", ""},
                         {"opts", {{"countries", {"ru", "de"}}, {"private_direct", true}}},
                         {"countries", {"ru", "de"}},
                         {"private_direct", true}}));
  // With the core stopped, applying the rules has to start a process, which is the call that the
  // fault makes fail.
  ASSERT_TRUE(xray::Stop());
  platform::sim::InjectFaultForTest("Process::Start", Error("no more processes"));
  const json::Value set = callJSON("/api/routing_simple_set", R"({"opts":{"countries":["kz"]}})");
  const json::Value plain = callJSON("/api/routing_simple", R"({"opts":{"countries":["kz"]}})");
  platform::sim::ClearFaultsForTest();
  // The file is saved all the same; only the core keeps its rules.
  EXPECT_EQ(set["ok"], false);
  EXPECT_NE(set["msg"], "");
  // After a failed apply the set form still reports the saved countries, while the plain form
  // gives only ok and the message, with its own prefix before the same reason.
  EXPECT_EQ(set["countries"], (json::Value{"ru", "kz"}));
  EXPECT_EQ(plain, (json::Value{{"ok", false},
                                {"msg", "не удалось применить правила: " + set["msg"].get<std::string>()}}));
  // Unlike the per-application rules, the countries are not rolled back when the core cannot take
  // them.
  EXPECT_EQ(routes::LoadRoutingSimple().countries, (std::vector<std::string>{"ru", "kz"}));

  // This fault strikes while the file is being written, so nothing is applied and even the set
  // form answers without countries.
  platform::sim::InjectFaultForTest("ReplaceFile", Error("disk full"));
  EXPECT_EQ(callJSON("/api/routing_simple_set", R"({"opts":{"countries":["de"]}})"),
            (json::Value{{"ok", false}, {"msg", "не удалось сохранить правила: disk full"}}));
}

TEST_F(CorePortsRoutingRebuildTest, CustomDomainsAreStoredOnceTrimmedInLowerCase) {
  std::atomic<int> lookups{0};
  detail::SetCorpRouteLookupForTest(
      [&](std::string_view name, clock::Duration) -> std::optional<std::string> {
        // Counted atomically because names are looked up in parallel.
        ++lookups;
        if (name == "slow.corp") return std::nullopt;
        return name == "intranet.corp" ? "10.1.1.1" : "";
      },
      30s);
  const std::string body =
      R"({"routes":[{"domain":"Example.COM","route":"home"},{"domain":"example.com","route":"bypass"},)"
      R"({"domain":" EXAMPLE.com\t","route":"corp"},{"domain":"  Spaced.Example ","route":"home"},)"
      R"({"domain":"Intranet.Corp","route":"corp"},{"domain":"slow.corp","route":"corp"},)"
      R"({"domain":" intranet.corp","route":"corp","ip":"10.9.9.9"},)"
      R"({"domain":"nowhere.corp","route":"corp"},"x",{"domain":7,"route":"home","ip":"1.2.3.4"}]})";
  const json::Value reply = callJSON("/api/custom_routes", body);
  // Ten entries shrink to six. The bare "x" is dropped, whereas the rule with the domain 7 is kept
  // with an empty domain and its address. A rule without an address is written without the ip key.
  const json::Value saved = json::Value::array({
      {{"domain", "example.com"}, {"route", "home"}},
      {{"domain", "spaced.example"}, {"route", "home"}},
      {{"domain", "intranet.corp"}, {"route", "corp"}, {"ip", "10.1.1.1"}},
      {{"domain", "slow.corp"}, {"route", "corp"}},
      {{"domain", "nowhere.corp"}, {"route", "corp"}},
      {{"domain", ""}, {"route", "home"}, {"ip", "1.2.3.4"}},
  });
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["routes"], saved);
  // Only slow.corp is named: nowhere.corp was answered in time, just without an address. The late
  // name is a warning, so ok stays true and the rule is stored.
  const std::string late = "адрес не определён вовремя: slow.corp";
  EXPECT_EQ(reply["msg"], late);
  EXPECT_EQ(reply["warning"], late);
  // One lookup each for intranet.corp, slow.corp and nowhere.corp; the dropped repeat of
  // intranet.corp costs none.
  EXPECT_EQ(lookups, 3);
  EXPECT_EQ(callJSON("/api/custom_routes", "", "GET"), (json::Value{{"routes", saved}}));
  EXPECT_EQ(xray::CoreStatus(), "active");  // rebuilt from a stopped core

  // The set form looks nothing up and always answers msg.
  EXPECT_EQ(callJSON("/api/custom_routes_set", R"({"routes":[{"domain":"New.corp","route":"corp"}]})"),
            (json::Value{{"ok", true},
                         {"msg", ""},
                         {"routes", json::Value::array({{{"domain", "new.corp"}, {"route", "corp"}}})}}));
  EXPECT_EQ(lookups, 3);
}

}  // namespace
}  // namespace velmora::api
