#include "platform/sim/corp_network.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "common/code_page.h"
#include "platform/folders.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/ras.h"
#include "platform/sim/sim_test_util.h"
#include "platform/sim/standins.h"

namespace velmora::platform::sim::corpnet {
namespace {

using namespace std::chrono_literals;

// `code` stays -100 when the program does not start or gives no exit status in time. Exit codes
// lie between 0 and 255, so no expectation matches it by accident.
struct Ran {
  int code = -100;
  std::string output;
};

// Runs an installed stand-in of System32 with `args`, both streams together.
Ran runTool(std::string_view tool, std::vector<std::string> args) {
  auto system32 = System32Directory();
  EXPECT_TRUE(system32);
  ProcessSpec spec;
  spec.program = JoinPath({*system32, tool});
  spec.args = std::move(args);
  spec.stdoutMode = StreamMode::Pipe;
  spec.stderrMode = StreamMode::Stdout;
  Ran ran;
  auto p = Process::Start(spec);
  if (!p) {
    ADD_FAILURE() << p.error().message();
    return ran;
  }
  // The output is read before the wait, because a child that fills its pipe blocks until someone
  // reads it. Each of the two calls has its own 20 s limit.
  auto ex = p->Communicate("", clock::Now() + 20s);
  if (ex) ran.output = ex->out;
  auto status = p->Wait(clock::Now() + 20s);
  if (status && *status) ran.code = (*status)->code;
  return ran;
}

class SimCorpNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // runTool looks for the programs in System32, so they are installed first. The profile keeps
    // `all_users` and `split_tunneling` false: it belongs to the user's own phone book, and a dial
    // adds an on-link default route.
    ASSERT_TRUE(InstallStandInsForRoot(root_.path()));
    Profile p;
    p.name = "Офис";
    p.server = "vpn.corp.example";
    p.user = "alice";
    p.password = "secret";
    ASSERT_TRUE(AddProfileForTest(p));
  }
  TestRoot root_;
};

TEST_F(SimCorpNetworkTest, RasdialDialsListsAndHangsUpInCodePage866) {
  Ran none = runTool("rasdial.exe", {});
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(text::DecodeCP866(none.output), "Нет подключений\r\nКоманда успешно выполнена.\r\n");

  // The lower-case name still finds the profile. An exit status carries eight bits, so 691 arrives
  // as 691 - 512 = 179; the text holds the full code.
  Ran refused = runTool("rasdial.exe", {"офис", "alice", "wrong"});
  EXPECT_EQ(refused.code, 691 % 256);
  EXPECT_NE(text::DecodeCP866(refused.output).find("Ошибка удаленного доступа 691 - "),
            std::string::npos);

  Ran dial = runTool("rasdial.exe", {"офис", "alice", "secret"});
  EXPECT_EQ(dial.code, 0);
  EXPECT_NE(text::DecodeCP866(dial.output).find("Установлена связь с Офис."), std::string::npos);
  auto connections = RasEnumConnections(32);
  ASSERT_TRUE(connections);
  ASSERT_EQ(connections->size(), 1u);
  EXPECT_EQ((*connections)[0].entryName, "Офис");
  // The interface takes the profile's own spelling as its alias, not the lower-case name that was
  // dialled.
  EXPECT_EQ(*ConvertInterfaceLuidToAlias((*connections)[0].interfaceLuid), "Офис");

  Ran listed = runTool("rasdial.exe", {});
  EXPECT_EQ(text::DecodeCP866(listed.output), "Подключены:\r\nОфис\r\nКоманда успешно выполнена.\r\n");

  EXPECT_EQ(runTool("rasdial.exe", {"Офис", "/DISCONNECT"}).code, 0);
  // Nothing is connected any more, and rasdial answers 1 here, not 668 % 256 = 156.
  EXPECT_EQ(runTool("rasdial.exe", {"Офис", "/disconnect"}).code, 1);
  EXPECT_TRUE(RasEnumConnections(32)->empty());
  auto net = LoadForTest();
  ASSERT_TRUE(net);
  // Hanging up must take away the interface and the default route that the dial added.
  EXPECT_EQ(net->interfaces.size(), DefaultNetwork().interfaces.size());
  EXPECT_EQ(net->routes.size(), DefaultNetwork().routes.size());
}

TEST_F(SimCorpNetworkTest, RasdialRefusesWhatItDoesNotDo) {
  // Another phone book, a user without a password and "*" for the password are refused before any
  // dial, with 1 and not a RAS code.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"Офис", "/PHONEBOOK:C:\\evil.pbk"},
        std::vector<std::string>{"Офис", "alice"}, std::vector<std::string>{"Офис", "alice", "*"}}) {
    Ran ran = runTool("rasdial.exe", args);
    EXPECT_EQ(ran.code, 1) << args[1];
  }
  EXPECT_TRUE(RasEnumConnections(32)->empty());
  // A well-formed dial of an unknown name does give a RAS code: 623 - 512 = 111.
  EXPECT_EQ(runTool("rasdial.exe", {"Нет такого"}).code, 623 % 256);
}

TEST_F(SimCorpNetworkTest, RouteExeAddsAndDeletesActiveRoutes) {
  EXPECT_EQ(runTool("route.exe", {"ADD", "10.9.0.0", "MASK", "255.255.0.0", "192.168.1.1", "METRIC",
                                  "7"})
                .code,
            0);
  EXPECT_EQ(runTool("route.exe", {"add", "10.9.0.0", "mask", "255.255.0.0", "192.168.1.1"}).code,
            1);  // the same route again
  EXPECT_EQ(runTool("route.exe", {"ADD", "10.9.0.1", "MASK", "255.255.0.0", "192.168.1.1"}).code,
            1);  // host bits under the mask
  // "-p" asks for a persistent route, while the state holds only the active table.
  EXPECT_EQ(runTool("route.exe", {"-p", "ADD", "10.8.0.0", "MASK", "255.255.0.0", "192.168.1.1"})
                .code,
            1);
  auto net = LoadForTest();
  ASSERT_TRUE(net);
  const Route added{"10.9.0.0/16", "192.168.1.1", 12, 7};
  EXPECT_EQ(std::count_if(net->routes.begin(), net->routes.end(),
                          [&](const Route& r) {
                            return r.destination_prefix == added.destination_prefix &&
                                   r.next_hop == added.next_hop &&
                                   r.interface_index == added.interface_index &&
                                   r.route_metric == added.route_metric;
                          }),
            1);
  // The prefix alone selects the route, without a gateway; the second call finds nothing to delete
  // and exits with 1.
  EXPECT_EQ(runTool("route.exe", {"DELETE", "10.9.0.0", "MASK", "255.255.0.0"}).code, 0);
  EXPECT_EQ(runTool("route.exe", {"DELETE", "10.9.0.0", "MASK", "255.255.0.0"}).code, 1);
  EXPECT_EQ(LoadForTest()->routes.size(), DefaultNetwork().routes.size());
}

TEST_F(SimCorpNetworkTest, PhoneBooksAndConnectionRoom) {
  Profile shared;
  shared.name = "Shared";
  shared.all_users = true;
  ASSERT_TRUE(AddProfileForTest(shared));
  EXPECT_EQ(*RasEnumEntries(std::nullopt), (std::vector<std::string>{"Офис", "Shared"}));
  // The path only selects a phone book; the entries come from the profiles in the state, split by
  // `all_users`.
  const std::string user = JoinPath({root_.path(), "Users", CurrentUser(), "AppData", "Roaming",
                                     "Microsoft", "Network", "Connections", "Pbk", "rasphone.pbk"});
  const std::string all = JoinPath(
      {root_.path(), "ProgramData", "Microsoft", "Network", "Connections", "Pbk", "rasphone.pbk"});
  EXPECT_EQ(*RasEnumEntries(user), std::vector<std::string>{"Офис"});
  EXPECT_EQ(*RasEnumEntries(all), std::vector<std::string>{"Shared"});
  EXPECT_FALSE(RasEnumEntries(JoinPath({root_.path(), "other.pbk"})));

  ASSERT_TRUE(ConnectForTest("Офис"));
  ASSERT_TRUE(ConnectForTest("Shared"));
  // The argument is the room for connections: two fit exactly in 2, while room for 1 gives an
  // error instead of a shortened list.
  EXPECT_EQ(RasEnumConnections(2)->size(), 2u);
  auto tooMany = RasEnumConnections(1);
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().code().value(), kRasErrorBufferTooSmall);
}

}  // namespace
}  // namespace velmora::platform::sim::corpnet
