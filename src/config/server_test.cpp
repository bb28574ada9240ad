#include "config/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/crypto.h"
#include "common/text.h"
#include "config/child_process_test_util.h"
#include "config/config_test_util.h"
#include "config/secrets.h"
#include "config/server_test_util.h"
#include "testing/status_matchers.h"
#include "testing/wait.h"

namespace velmora::config {
namespace {

using ::velmora::testing::IsOkAndHolds;

using test_files::FullServer;
using test_files::ReadRawFile;
using test_files::WriteRawFile;

class ServersTest : public test_files::ConfigTest {};

TEST_F(ServersTest, SaveProtectsSecretsAndGetRestoresThem) {
  const std::vector<Server> servers = {FullServer(), Server{.name = "bare", .address = "1.2.3.4"}};
  const std::vector<Server> copy = servers;
  ASSERT_TRUE(SaveServers(servers));
  EXPECT_EQ(servers, copy);

  const std::string raw = ReadRawFile(kServersFile);
  for (const std::string& secret :
       {copy[0].uuid, copy[0].username, copy[0].password, copy[0].quic_key}) {
    EXPECT_EQ(raw.find(secret), std::string::npos) << secret;
  }
  std::vector<Server> stored;
  ASSERT_TRUE(json::Decode(raw, stored));
  ASSERT_EQ(stored.size(), 2u);
  for (const std::string* field :
       {&stored[0].uuid, &stored[0].username, &stored[0].password, &stored[0].quic_key}) {
    EXPECT_TRUE(field->starts_with("dpapi:")) << *field;
  }
  // Empty secrets stay empty and are left out.
  EXPECT_EQ(raw.find("dpapi:", raw.find("\"bare\"")), std::string::npos);

  EXPECT_EQ(GetServers(), servers);
  auto loaded = LoadServers();
  EXPECT_THAT(loaded, IsOkAndHolds(servers));
}

TEST_F(ServersTest, StoredFormKeepsFieldOrderAndOmitsEmptyKeys) {
  ASSERT_TRUE(SaveServers({Server{.name = "a", .address = "h", .port = 1, .cc = "nl"}}));
  EXPECT_EQ(ReadRawFile(kServersFile),
            "[\n"
            "  {\n"
            "    \"name\": \"a\",\n"
            "    \"address\": \"h\",\n"
            "    \"port\": 1,\n"
            "    \"cc\": \"nl\"\n"
            "  }\n"
            "]");
}

TEST_F(ServersTest, ListIsStoredAsTheCodecWritesIt) {
  // Without secrets the stored form is exactly the list's own encoding.
  const std::vector<Server> list = {
      Server{.name = "a", .address = "h", .port = 1, .alpn = {"h2", "http/1.1"}},
      Server{.name = "b\n<c>", .address = "i"},
      Server{.name = "d", .address = "j", .path = "/p", .cc = "nl"}};
  ASSERT_TRUE(SaveServers(list));
  auto encoded = json::EncodeIndent(list);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(ReadRawFile(kServersFile), *encoded);
  EXPECT_EQ(StoredServersSize(list).value_or(0), encoded->size());
}

TEST_F(ServersTest, EmptyListIsStoredAsNull) {
  ASSERT_TRUE(SaveServers({}));
  EXPECT_EQ(ReadRawFile(kServersFile), "null");
  EXPECT_TRUE(GetServers().empty());
  auto loaded = LoadServers();
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->empty());
}

TEST_F(ServersTest, MissingFileIsAnEmptyListWithoutError) {
  auto loaded = LoadServers();
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->empty());
}

TEST_F(ServersTest, PlainSecretsFromAnOldFileAreProtectedOnTheNextSave) {
  WriteRawFile(kServersFile, R"([{"name":"old","address":"h","port":1,"password":"legacy"}])");
  auto servers = GetServers();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].password, "legacy");

  ASSERT_TRUE(SaveServers(servers));
  EXPECT_EQ(ReadRawFile(kServersFile).find("legacy"), std::string::npos);
  EXPECT_EQ(GetServers()[0].password, "legacy");
}

TEST_F(ServersTest, UnreadableFileGivesEmptyListToReadersAndAnErrorToWriters) {
  const std::string cases[] = {
      "not json",
      R"({"name":"an object, not a list"})",
      R"([{"name":"x","port":"443"}])",
      "\"" + std::string(8388608, 'x') + "\"",
  };
  for (const std::string& raw : cases) {
    SCOPED_TRACE(raw.substr(0, 40));
    WriteRawFile(kServersFile, raw);
    EXPECT_TRUE(GetServers().empty());
    EXPECT_FALSE(LoadServers());
  }
}

// The helper child's part (ServerListHelper.ChangesTheList): "append:<prefix>:<n>"
// adds n profiles named <prefix>-<i>, each in a read-modify-write of its own
// as an import makes it; "save:<name>" saves the list of one profile so named.
constexpr char kListHelperEnv[] = "VELMORA_TEST_LIST_HELPER";

// A child's log, for a failure's message.
std::string ChildLog(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Runs only as the helper child of the two-process cases below: waits for the
// parent's start file, so that two children change the list at the same time.
TEST(ServerListHelper, ChangesTheList) {
  const char* part = std::getenv(kListHelperEnv);
  if (part == nullptr || !test_files::AdoptParentRoot()) {
    GTEST_SKIP() << "the helper child of a ServersTest case with two processes";
  }
  const std::string root = std::getenv(test_files::kParentRootEnv);
  ASSERT_TRUE(::velmora::testing::WaitUntil(
      [&] { return std::filesystem::exists(std::filesystem::path(root) / "go"); },
      std::chrono::seconds(60)));
  const std::vector<std::string> fields = text::Split(part, ":");
  ASSERT_GE(fields.size(), 2u);
  if (fields[0] == "save") {
    ASSERT_OK(SaveServers({Server{.name = fields[1], .address = "h", .port = 1}}));
    return;
  }
  ASSERT_EQ(fields.size(), 3u);
  const int count = std::atoi(fields[2].c_str());
  for (int i = 0; i < count; ++i) {
    const auto listLock = LockServerList();
    auto servers = LoadServers();
    ASSERT_OK(servers);
    const std::string name = fields[1] + "-" + std::to_string(i);
    servers->push_back(Server{.name = name, .address = name + ".example", .port = 443});
    ASSERT_OK(SaveServers(*servers));
  }
}

// The children of `parts`, started in `root` and let go at once; each must end
// well within the limit.
void RunHelperChildren(const std::string& root, const std::vector<std::string>& parts) {
  std::vector<std::pair<platform::Process, std::string>> children;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string log = root + "/child-" + std::to_string(i) + ".log";
    auto child = test_files::StartHelperChild("ServerListHelper.ChangesTheList", root,
                                              {std::string(kListHelperEnv) + "=" + parts[i]}, log);
    ASSERT_OK(child);
    children.emplace_back(std::move(*child), log);
  }
  std::ofstream(std::filesystem::path(root) / "go") << "go";
  for (auto& [child, log] : children) {
    auto ended = child.Wait(clock::Now() + std::chrono::seconds(180));
    ASSERT_OK(ended);
    ASSERT_TRUE(ended->has_value()) << "the child still runs after 180 s\n" << ChildLog(log);
    EXPECT_TRUE((*ended)->Success()) << (*ended)->text << "\n" << ChildLog(log);
  }
}

// Two processes on one data folder (each signed-in user runs an instance),
// both pasting profiles at once: the read-modify-write of the list holds
// across processes, and neither loses any of the other's.
TEST_F(ServersTest, TwoProcessesAppendingAtOnceLoseNoProfile) {
  constexpr int kEach = 150;
  RunHelperChildren(root_.path(), {"append:a:" + std::to_string(kEach),
                                   "append:b:" + std::to_string(kEach)});
  auto servers = LoadServers();
  ASSERT_OK(servers);
  std::set<std::string> names;
  for (const Server& s : *servers) names.insert(s.name);
  EXPECT_EQ(servers->size(), 2u * kEach);
  EXPECT_EQ(names.size(), 2u * kEach);
}

// The shared view notices another process's save of a list as large as the
// one it holds.
TEST_F(ServersTest, TheViewSeesAnotherProcessSaveAListOfTheSameSize) {
  ASSERT_OK(SaveServers({Server{.name = "first", .address = "h", .port = 1}}));
  const size_t before = ReadRawFile(kServersFile).size();
  ASSERT_EQ(ServersView()->at(0).name, "first");
  RunHelperChildren(root_.path(), {"save:other"});
  ASSERT_EQ(ReadRawFile(kServersFile).size(), before);
  ASSERT_EQ(GetServers().at(0).name, "other");
  EXPECT_EQ(ServersView()->at(0).name, "other");
}

TEST(ServersStableID, MatchesTheLengthPrefixedDigest) {
  Server s{.address = "1.2.3.4", .port = 443};
  const std::string id = ServerStableID(s);
  EXPECT_EQ(id, "9e0efcb9ed64daf40412a7e442dab6048c7d0121daaefdea6691588402686015");

  // Every field in its place: trimmed and lower-cased where the rule says so.
  Server full = FullServer();
  full.protocol = " VLESS ";
  full.address = " DE.Example.net";
  full.sni = "WWW.example.com ";
  full.type = "WS";
  full.security = " Reality";
  full.method = "AES-128-GCM";
  const std::string expected =
      "5:vless14:de.example.net3:44336:b831381d-6324-4d53-ad4f-8cda48b3081110:socks-user"
      "9:p@ss&word11:aes-128-gcm4:none1:22:ws7:reality15:www.example.com6:chrome"
      "11:h2,http/1.14:true15:cdn.example.com3:/Ws8:grpc-svc12:auth.example4:http4:auto"
      "8:kcp-seed11:aes-128-gcm11:quic-secret9:pbk-value8:6ba851797:/spider"
      "16:xtls-rprx-vision";
  EXPECT_EQ(ServerStableID(full), crypto::Sha256Hex(expected));
}

TEST(ServersStableID, DependsOnConnectionFieldsOnly) {
  const Server base = FullServer();
  const std::string baseID = ServerStableID(base);
  ASSERT_EQ(baseID.size(), 64u);
  EXPECT_EQ(baseID.find_first_not_of("0123456789abcdef"), std::string::npos);

  struct Case {
    const char* what;
    std::function<void(Server&)> change;
    bool sameID;
  };
  const std::vector<Case> cases = {
      {"name", [](Server& s) { s.name = "other"; }, true},
      {"cc", [](Server& s) { s.cc = "fr"; }, true},
      {"flag", [](Server& s) { s.flag = "🇫🇷"; }, true},
      {"kept secrets", [](Server& s) { s.kept.password = "dpapi:AAAA"; }, true},
      {"address case and spaces", [](Server& s) { s.address = " DE.EXAMPLE.NET "; }, true},
      {"sni case", [](Server& s) { s.sni = "WWW.EXAMPLE.COM"; }, true},
      {"protocol case", [](Server& s) { s.protocol = "VLESS"; }, true},
      {"method case", [](Server& s) { s.method = " AES-128-GCM"; }, true},
      {"alpn joined", [](Server& s) { s.alpn = {"h2,http/1.1"}; }, true},
      {"path case", [](Server& s) { s.path = "/ws"; }, false},
      {"host case", [](Server& s) { s.host = "CDN.example.com"; }, false},
      {"fp case", [](Server& s) { s.fp = "Chrome"; }, false},
      {"address", [](Server& s) { s.address = "nl.example.net"; }, false},
      {"port", [](Server& s) { s.port = 8443; }, false},
      {"protocol", [](Server& s) { s.protocol = "vmess"; }, false},
      {"uuid", [](Server& s) { s.uuid += "0"; }, false},
      {"username", [](Server& s) { s.username = ""; }, false},
      {"password", [](Server& s) { s.password = "x"; }, false},
      {"encryption", [](Server& s) { s.encryption = "NONE"; }, false},
      {"alter_id", [](Server& s) { s.alter_id = 0; }, false},
      {"type", [](Server& s) { s.type = "grpc"; }, false},
      {"security", [](Server& s) { s.security = "tls"; }, false},
      {"alpn order",
       [](Server& s) {
         s.alpn = {"http/1.1", "h2"};
       },
       false},
      {"allow_insecure", [](Server& s) { s.allow_insecure = false; }, false},
      {"service_name", [](Server& s) { s.service_name = ""; }, false},
      {"authority", [](Server& s) { s.authority = "x"; }, false},
      {"header_type", [](Server& s) { s.header_type = "none"; }, false},
      {"mode", [](Server& s) { s.mode = "packet-up"; }, false},
      {"seed", [](Server& s) { s.seed = ""; }, false},
      {"quic_security", [](Server& s) { s.quic_security = "none"; }, false},
      {"quic_key", [](Server& s) { s.quic_key = "other"; }, false},
      {"pbk", [](Server& s) { s.pbk = "other"; }, false},
      {"sid", [](Server& s) { s.sid = "00"; }, false},
      {"spx", [](Server& s) { s.spx = "/"; }, false},
      {"flow", [](Server& s) { s.flow = ""; }, false},
      // Length prefixes keep neighbouring fields apart.
      {"text moved between fields",
       [](Server& s) {
         s.host = "cdn.example.com/W";
         s.path = "s";
       },
       false},
  };
  for (const Case& c : cases) {
    Server changed = base;
    c.change(changed);
    EXPECT_EQ(ServerStableID(changed) == baseID, c.sameID) << c.what;
  }
  // An empty protocol counts as vless.
  Server implicit = base;
  implicit.protocol = "";
  EXPECT_EQ(ServerStableID(implicit), baseID);
}

}  // namespace
}  // namespace velmora::config
