/*
 * The tests check the dialing functions on two levels. The text tests feed literal rasdial output
 * and messages to the functions that word and classify failures, with no network behind them. The
 * fixture tests add a profile to a simulated network, call VPNConnect or VPNDisconnect, compare
 * the whole outcome including its user text, and often read the connection state back. Where a
 * test needs an answer the simulation would not give, it replaces rasdial or PowerShell with a
 * small shell command. Tools and clock are set before the dial starts, because the dial uses them
 * from its first step.
 */
#include "corp/dial.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "config/app_settings.h"
#include "config/store.h"
#include "corp/corp_test_util.h"
#include "platform/sim/sim.h"

namespace velmora::corp {
namespace {

using namespace std::chrono_literals;

class CorpDialTest : public CorpVpnTest {
 protected:
  // The module is switched on here, so a refusal in a test comes from the field that test sets. An
  // empty user or password stands for a dial by name alone.
  static config::Corp settings(std::string name, std::string user = "", std::string pass = "") {
    config::Corp corp;
    corp.enabled = true;
    corp.vpn_name = std::move(name);
    corp.user = std::move(user);
    corp.pass = std::move(pass);
    return corp;
  }
  // Looks at the simulated network itself instead of VPNStatus, so a remembered status cannot hide
  // the real state of the connection.
  static bool connected(std::string_view name) {
    corpnet::Network net = network();
    const corpnet::Connection* c = corpnet::FindConnection(net, name);
    return c != nullptr && c->up;
  }
};

TEST(CorpDialText, ErrorCodesAndTheirTexts) {
  struct Case {
    std::string output;
    std::string want;
  };
  // The last number of 3 to 6 digits decides: of 800 and 633 the text of 633 is wanted. In
  // "6912345 and 12" one number is too long and the other too short, so no code is named at all.
  // 691812 is read whole and must not get the text of 691, and a code without a text of its own,
  // such as 601, is quoted in the general message.
  const Case cases[] = {
      {"Connecting to Office...\r\nRemote Access error 691 - Access was denied.\r\n",
       "Неверный логин или пароль"},
      {"Ошибка (809).", "Сервер VPN недоступен — проверьте адрес и сеть; при включённом «Умном "
                        "ПК» нужен прямой маршрут к VPN-серверу"},
      {"error 800 then [633]", "Порт или устройство VPN занято другим подключением (код 633). "
                               "Завершите дублирующее подключение и повторите"},
      {"Remote Access error 601", "Не удалось подключиться (код 601)"},
      {"error 6912345 and 12", "Не удалось подключиться"},
      {"", "Не удалось подключиться"},
      {"{691812}", "Сервер отклонил параметры подключения"},
      {"code 13806:", "Проблема с сертификатом сервера"},
      {"622", "Профиль VPN не найден в системе"},
  };
  for (const Case& c : cases) EXPECT_EQ(rasdialErrorMessage(c.output), c.want) << c.output;
}

TEST(CorpDialText, ReconcileMarkers) {
  // The codes go through rasdialErrorMessage first, because ConnectFailureNeedsReconcile is given
  // the finished user text: rewording one of these four messages without its code would break the
  // pairing.
  for (const char* code : {"600", "602", "633", "756"}) {
    EXPECT_TRUE(ConnectFailureNeedsReconcile(rasdialErrorMessage(std::string("error ") + code)))
        << code;
  }
  // The timeout message carries no error code, so it has to be recognised by its wording, here
  // with blanks in front. ADialStillRunningAfter45SecondsIsAbandoned checks the same for the text
  // VPNConnect really returns.
  EXPECT_TRUE(ConnectFailureNeedsReconcile(
      "  Сервер корпоративного VPN не ответил за 45 секунд. Проверьте доступность офиса и "
      "повторите"));
  EXPECT_FALSE(ConnectFailureNeedsReconcile(rasdialErrorMessage("error 691")));
  EXPECT_FALSE(ConnectFailureNeedsReconcile("подключено"));
  // A code counts only as the whole number: longer codes that begin with one
  // of the four are other failures.
  for (const char* code : {"6001", "6020", "7560", "63333", "60", "0600"}) {
    const std::string text = rasdialErrorMessage(std::string("error ") + code);
    EXPECT_FALSE(ConnectFailureNeedsReconcile(text)) << text;
  }
  // The marker is matched without regard to case, and a full stop or bracket may follow the
  // number.
  EXPECT_TRUE(ConnectFailureNeedsReconcile("ошибка (КОД 756)."));
  // A first code that does not match must not end the search: 6001 is passed over and the later
  // 633 still counts.
  EXPECT_TRUE(ConnectFailureNeedsReconcile("код 6001, затем код 633"));
}

TEST(CorpDialText, RussianSuccessInCodePage866) {
  // "Команда успешно выполнена." and "Установлена связь".
  EXPECT_TRUE(hasCP866Success(("\x8A\xAE\xAC\xA0\xAD\xA4\xA0 \xE3\xE1\xAF\xA5\xE8\xAD\xAE")));
  // Here the success word opens the output, while in the case above it follows a blank; both are
  // the start of a word.
  EXPECT_TRUE(hasCP866Success(("\x93\xE1\xE2\xA0\xAD\xAE\xA2\xAB\xA5\xAD\xA0 \xE1\xA2\xEF\xA7\xEC")));
  // "неуспешно" and the same word in UTF-8 are no success.
  EXPECT_FALSE(hasCP866Success(("\xAD\xA5\xE3\xE1\xAF\xA5\xE8\xAD\xAE")));
  EXPECT_FALSE(hasCP866Success("успешно"));
  EXPECT_FALSE(hasCP866Success(""));
}

TEST_F(CorpDialTest, RefusesBeforeDialing) {
  addProfile(profile("Office"));
  struct Case {
    config::Corp corp;
    std::string want;
  };
  // The profile exists and its name is valid, so only the switched-off module can cause this
  // refusal.
  config::Corp off = settings("Office");
  off.enabled = false;
  // rasdial reads an argument that begins with "/" as a switch, so name, user and password are
  // each tried with one in front. The wanted texts differ, which shows which check refused the
  // dial.
  const Case cases[] = {
      {settings("  "), "профиль не выбран"},
      {off, "корпоративный модуль выключен"},
      {settings("Off\nice"), "имя VPN-профиля содержит управляющие символы"},
      {settings("/PHONEBOOK:C:\\evil.pbk"), "имя VPN-профиля не может начинаться с «/»"},
      {settings("Office", "/phonebook:x", "secret"),
       "имя пользователя VPN не может начинаться с «/»"},
      {settings("Office", "alice", "/disconnect"), "пароль VPN не может начинаться с «/»"},
      {settings("Office", "alice", "*"),
       "пароль VPN не может быть «*»: так rasdial запрашивает пароль с клавиатуры"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VPNConnect(c.corp), (Outcome{false, c.want})) << c.corp.vpn_name;
  }
  // Checked once after the loop: had any of the refused cases dialed the existing profile after
  // all, it would be connected now.
  EXPECT_FALSE(connected("Office"));
}

TEST_F(CorpDialTest, ConfirmedDialWithCredentialsThatNeedQuoting) {
  // Every argument reaches rasdial whole: the name, a user and a password that
  // hold quotes, backslashes and blanks (the server accepts only these).
  corpnet::Profile p = profile(R"(Office "HQ" \ VPN)");
  p.user = R"(CORP\alice "a")";
  // The slash is allowed because it does not begin the password. The backslash before a quote and
  // the one at the very end are the hard cases of Windows quoting, where a backslash can escape
  // the quote that follows it.
  p.password = R"(p@ss "word" \" /x\)";
  addProfile(p);
  EXPECT_EQ(VPNConnect(settings(p.name, p.user, p.password)), (Outcome{true, "подключено"}));
  EXPECT_TRUE(connected(p.name));
  EXPECT_EQ(VPNStatus(p.name), kStatusConnected);
}

TEST_F(CorpDialTest, AUserWithoutPasswordDialsTheNameAlone) {
  corpnet::Profile p = profile("Office");
  p.user = "alice";
  p.password = "secret";
  addProfile(p);
  // Had "alice" been passed without its password, the server would refuse it.
  EXPECT_EQ(VPNConnect(settings("Office", "alice", "")), (Outcome{true, "подключено"}));
}

// Each failed dial waits out the whole confirmation (twenty status reads, each
// a child process): the cases are separate tests so they run side by side.
class CorpFailedDialTest : public CorpDialTest {
 protected:
  void SetUp() override {
    CorpDialTest::SetUp();
    // The status checks only ever say "not connected" here, quickly.
    replaceTool({"WindowsPowerShell", "v1.0", "powershell.exe"}, "echo disconnected");
    // With true the waits pass without the test moving the clock, so the ten seconds of
    // confirmation, twenty reads 500 ms apart, need no second thread.
    clock::UseFakeForTest(1'700'000'000, true);
  }
};

TEST_F(CorpFailedDialTest, WrongCredentialsAreWordedByTheirCode) {
  corpnet::Profile p = profile("Office");
  p.user = "alice";
  p.password = "secret";
  addProfile(p);
  EXPECT_EQ(VPNConnect(settings("Office", "alice", "wrong")),
            (Outcome{false, "Неверный логин или пароль"}));
}

// The message holds "connected" inside "disconnected" and also "completed", yet the code 829 in
// the output settles the matter before any words are considered.
TEST_F(CorpFailedDialTest, AnErrorTextHoldingTheWordsOfASuccessIsStillAFailure) {
  corpnet::Profile p = profile("Office");
  p.dial_error = 829;
  p.dial_message = "The modem was disconnected before the connection completed.";
  addProfile(p);
  EXPECT_EQ(VPNConnect(settings("Office")), (Outcome{false, "Не удалось подключиться (код 829)"}));
  EXPECT_FALSE(connected("Office"));
}

// rasdial failed without a code: its words decide.
struct WordsCase {
  const char* printf;  // what rasdial writes, as printf's format
  bool accepted;
};

// Built on the failed-dial fixture because the status must never confirm the connection here;
// otherwise the outcome would no longer depend on rasdial's words.
class CorpDialWordsTest : public CorpFailedDialTest,
                          public ::testing::WithParamInterface<WordsCase> {};

TEST_P(CorpDialWordsTest, WithoutAnErrorCodeTheWordsDecide) {
  addProfile(profile("Office"));
  const Outcome want = GetParam().accepted
                           ? Outcome{true, "Windows приняла подключение; интерфейс ещё определяется"}
                           : Outcome{false, "Не удалось подключиться"};
  // The single quotes keep the shell from touching the backslashes, so printf itself turns the
  // octal escapes into raw bytes. A new case must therefore hold no single quote and no stray
  // percent sign. The exit code 1 is the same for all cases and leaves only the words to tell them
  // apart.
  replaceTool({"rasdial.exe"}, std::string("printf '") + GetParam().printf + "'; exit 1");
  EXPECT_EQ(VPNConnect(settings("Office")), want);
}

// The two refused outputs contain "connected" and "successful" only inside longer words of the
// opposite meaning, so a plain substring search would wrongly accept them.
INSTANTIATE_TEST_SUITE_P(
    Outputs, CorpDialWordsTest,
    ::testing::Values(
        // "Команда успешно выполнена." in code page 866.
        WordsCase{R"(\212\256\254\240\255\244\240 \343\341\257\245\350\255\256\r\n)", true},
        WordsCase{"Command completed successfully.", true},
        WordsCase{"The connection was disconnected.", false},
        WordsCase{"The attempt was unsuccessful.", false}));

TEST_F(CorpDialTest, ALateConnectionIsConfirmedWithinTenSeconds) {
  corpnet::Profile p = profile("Office");
  p.comes_up_late = true;
  addProfile(p);
  // With false the time stands still until the test advances it, so the connection can be brought
  // up exactly between two status reads.
  clock::UseFakeForTest(1'700'000'000, false);
  Outcome outcome;
  // The dial blocks in its wait, so it runs on its own thread while this one moves the clock. The
  // outcome is shared by reference and may be read only after the join.
  std::thread dial([&] { outcome = VPNConnect(settings("Office")); });
  // The first read finds nothing; the connection comes up during the wait.
  ASSERT_TRUE(clock::WaitForSleepersForTest(1));
  ASSERT_TRUE(corpnet::BringUpForTest("Office"));
  // One step of 500 ms is enough to wake the dial for its next read, which now finds the
  // connection.
  clock::AdvanceFakeForTest(500ms);
  dial.join();
  EXPECT_EQ(outcome, (Outcome{true, "подключено"}));
}

TEST_F(CorpDialTest, AnAcceptedDialNotYetVisibleIsReportedAsPending) {
  replaceTool({"WindowsPowerShell", "v1.0", "powershell.exe"}, "echo disconnected");
  corpnet::Profile p = profile("Office");
  p.comes_up_late = true;
  addProfile(p);
  clock::UseFakeForTest(1'700'000'000, true);
  EXPECT_EQ(VPNConnect(settings("Office")),
            (Outcome{true, "подключено; интерфейс Windows ещё определяется"}));
  // Recorded as connected for the listing's 30 seconds.
  platform::sim::InjectFaultForTest("RasEnumConnections", Error("off"));
  // The RAS enumeration now fails and PowerShell still answers "disconnected", so this status can
  // only come from what the dial recorded.
  EXPECT_EQ(VPNStatus("Office"), kStatusConnected);
}

TEST_F(CorpDialTest, ADialStillRunningAfter45SecondsIsAbandoned) {
  corpnet::Profile p = profile("Office");
  // 120 seconds is far beyond the 45-second limit, so the limit ends the dial and not rasdial.
  p.dial_delay_ms = 120000;
  addProfile(p);
  Outcome outcome;
  runWhileTimePasses([&] { outcome = VPNConnect(settings("Office")); });
  EXPECT_EQ(outcome, (Outcome{false,
                              "Сервер корпоративного VPN не ответил за 45 секунд. Проверьте "
                              "доступность офиса и повторите"}));
  EXPECT_TRUE(ConnectFailureNeedsReconcile(outcome.text));
  EXPECT_FALSE(connected("Office"));
}

TEST_F(CorpDialTest, SmartPcPinsTheServerFirstAndAFailedPinIsOnlyAWarning) {
  addProfile(profile("Office", "vpn.corp.example"));
  config::AppSettings app;
  app.tun_mode = true;
  // Smart PC is read from the saved application settings, not from the corporate record passed to
  // VPNConnect, so it must be saved before the dial.
  ASSERT_TRUE(config::SaveJSON(config::kAppSettingsFile, app));

  // The server's name does not resolve: the dial goes on with a warning.
  EXPECT_EQ(VPNConnect(settings("Office")),
            (Outcome{true,
                     "подключено; прямой маршрут к VPN-серверу не подтверждён: не удалось "
                     "определить адрес сервера корпоративного VPN"}));
  // Hanging up first makes the second dial start from a disconnected profile, so its result does
  // not rest on the first connection.
  ASSERT_TRUE(VPNDisconnect("Office").ok);

  ASSERT_TRUE(corpnet::SetNameForTest("vpn.corp.example", {"203.0.113.10"}));
  EXPECT_EQ(VPNConnect(settings("Office")), (Outcome{true, "подключено"}));
  corpnet::Network net = network();
  bool pinned = false;
  for (const auto& r : net.routes) {
    // All four values must match on one and the same route; the /32 prefix covers the server's
    // address alone.
    pinned |= r.destination_prefix == "203.0.113.10/32" && r.next_hop == "192.168.1.1" &&
              r.interface_index == 12 && r.route_metric == 4242;
  }
  EXPECT_TRUE(pinned);
}

TEST_F(CorpDialTest, HangUp) {
  addProfile(profile("Office"));
  connect("Office");
  // The blanks around the name are trimmed before rasdial gets it.
  EXPECT_EQ(VPNDisconnect(" Office "), (Outcome{true, "отключено"}));
  EXPECT_FALSE(connected("Office"));
  // rasdial fails for a profile that is not connected; that is no failure.
  EXPECT_EQ(VPNDisconnect("Office"), (Outcome{true, "отключено"}));
  EXPECT_EQ(VPNDisconnect(""), (Outcome{false, "профиль не выбран"}));
  EXPECT_EQ(VPNDisconnect("/PHONEBOOK:x"),
            (Outcome{false, "имя VPN-профиля не может начинаться с «/»"}));
}

TEST_F(CorpDialTest, AFailedHangUpOfAProfileStillConnectedIsReported) {
  addProfile(profile("Office"));
  connect("Office");
  // rasdial exits with a failure and the connection stays.
  replaceTool({"rasdial.exe"}, "echo 'Remote Access error 633'; exit 1");
  // Unlike in HangUp, the profile is still connected after the failure, so the error is reported
  // with the text of its code.
  EXPECT_EQ(VPNDisconnect("Office"),
            (Outcome{false, "Порт или устройство VPN занято другим подключением (код 633). "
                            "Завершите дублирующее подключение и повторите"}));
}

}  // namespace
}  // namespace velmora::corp
