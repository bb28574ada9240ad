/*
 * Checks the product's handler on an unknown path and on requests whose body the saving endpoints
 * must refuse. The larger test fills the data folder with stored records, reads the bytes of its
 * files, then sends bad requests to each listed endpoint. After each request it compares the reply
 * text and the folder with that first reading, so the saves must come before the reading and the
 * reading before the requests.
 */
#include "api/endpoints.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "api/api_test_util.h"
#include "config/app_settings.h"
#include "config/corp.h"
#include "config/failover.h"
#include "config/monitor_settings.h"
#include "config/routes.h"
#include "config/server.h"
#include "config/store.h"
#include "platform/sim/standins.h"
#include "routes/routing.h"

namespace velmora::api {
namespace {

TEST(ApiEndpoints, ProductHandlerAnswersUnknownPathsWith404) {
  // The product table holds no test routes: /api/ itself is not found.
  const Reply reply = Handler()({.method = "GET", .path = "/api/"});
  EXPECT_EQ(reply.status, 404);
  // Presence is enough here: a 404 reply gets the header as well.
  ASSERT_NE(HeaderValue(reply, "X-Content-Type-Options"), nullptr);
}

// Comparing two results of dataFiles catches a changed, added or deleted file at once, and the
// map's sorted keys make the order of the directory listing irrelevant.
class EndpointBodiesTest : public apitest::EndpointTest {
 protected:
  // Every file of the data folder with its bytes.
  static std::map<std::string, std::string> dataFiles() {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(config::BaseDir())) {
      if (!entry.is_regular_file()) continue;
      // Binary mode keeps Windows from translating line ends, so a difference in them shows too.
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      files[entry.path().filename().string()] = bytes.str();
    }
    return files;
  }
};

// An endpoint whose defaults would overwrite a stored record saves nothing for
// a body that is not a JSON object, and says so with its own failure text.
TEST_F(EndpointBodiesTest, ABodyThatIsNoObjectOrTooLargeOverwritesNoStoredRecord) {
  ASSERT_TRUE(platform::sim::InstallStandInsForRoot(root_.path()));
  // The records saved from here on are given content, so an endpoint that took a bad body as empty
  // settings and saved them would change the bytes on disk.
  ASSERT_TRUE(config::SaveServers({profile("A", "198.51.100.1"), profile("B", "198.51.100.2")}));
  ASSERT_TRUE(config::SaveCorp(config::Corp{.enabled = true,
                                            .vpn_name = "Office",
                                            .user = "ivan",
                                            .pass = "secret",
                                            .subnets = {"10.0.0.0/8"}}));
  ASSERT_TRUE(config::SaveJSON(config::kMonitorFile, config::MonitorSettings{true, true}));
  ASSERT_TRUE(config::SaveJSON(config::kAppSettingsFile,
                               config::AppSettings{.autoconnect_proxy = true, .block_ads = true}));
  ASSERT_TRUE(config::SaveSwitchPool({0, 1}));
  ASSERT_TRUE(routes::SaveRoutingSimple({"ru", "de"}, true));
  ASSERT_TRUE(config::SaveJSON(config::kCustomRoutesFile,
                               std::vector<config::CustomRoute>{{"example.com", "home", ""}}));
  ASSERT_TRUE(config::SaveJSON(config::kProcessRoutesFile,
                               std::vector<config::ProcessRoute>{{"telegram.exe", "bypass"}}));
  const std::map<std::string, std::string> before = dataFiles();

  struct Endpoint {
    std::string path;
    std::string prefix;
    bool anyMethod;  // a read changes too, and is refused the same way
  };
  const std::vector<Endpoint> endpoints = {
      {"/api/corp_save", "не удалось сохранить настройки: ", true},
      {"/api/monitor", "не удалось сохранить мониторинг: ", false},
      {"/api/settings", "не удалось сохранить настройки автозапуска: ", false},
      {"/api/switch_pool", "не удалось сохранить пул: ", false},
      {"/api/routing_simple", "не удалось сохранить правила: ", false},
      {"/api/routing_simple_set", "не удалось сохранить правила: ", true},
      {"/api/custom_routes", "не удалось сохранить правила: ", false},
      {"/api/custom_routes_set", "не удалось сохранить правила: ", true},
      {"/api/process_routes", "не удалось сохранить правила: ", false},
  };
  // The bodies cover an empty one, valid JSON of other types, text that does not parse, an object
  // cut short, and an object behind a UTF-8 byte order mark, which is refused as well.
  const std::vector<std::string> bodies = {
      "", "null", "[]", R"("corp")", "x", R"({"corp":)", "\xEF\xBB\xBF{}"};
  // An endpoint with anyMethod gets nine requests: seven POST bodies, one GET and the oversized
  // POST. The others get eight, without the GET.
  for (const Endpoint& e : endpoints) {
    std::vector<std::pair<std::string, std::string>> requests;
    for (const std::string& body : bodies) requests.emplace_back("POST", body);
    if (e.anyMethod) requests.emplace_back("GET", "");
    for (const auto& [method, body] : requests) {
      SCOPED_TRACE(e.path + " " + method + " " + body);
      const json::Value reply = callJSON(e.path, body, method);
      // The fallback is the opposite of what is expected, so a reply without `ok` fails instead of
      // passing as a refusal.
      EXPECT_EQ(reply.value("ok", true), false);
      EXPECT_EQ(reply.value("msg", ""), e.prefix + "тело запроса не является объектом JSON");
      EXPECT_EQ(dataFiles(), before);
    }
    // A body over the limit is refused for its size, whatever it holds.
    SCOPED_TRACE(e.path + " with a body over the limit");
    // One byte over the limit is enough. Blanks are no JSON object either, so getting the size
    // message shows that the size is judged first.
    const json::Value reply = callJSON(e.path, std::string(kMaxBodyBytes + 1, ' '), "POST");
    EXPECT_EQ(reply.value("ok", true), false);
    EXPECT_EQ(reply.value("msg", ""), e.prefix + "тело запроса слишком большое");
    EXPECT_EQ(dataFiles(), before);
  }
  // The per-application rules answer the list they kept.
  EXPECT_EQ(callJSON("/api/process_routes", "x").value("routes", json::Value()),
            (json::Value{{{"process", "telegram.exe"}, {"route", "bypass"}}}));
}

}  // namespace
}  // namespace velmora::api
