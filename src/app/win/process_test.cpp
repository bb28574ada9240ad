// Velmora.exe run as a real process: helper modes, the session's single
// instance, the page in the program's own window with the fake WebView2
// runtime the test build carries (listening on no port), or without a runtime
// opened once in Edge's window (a stand-in registered as Edge) and brought
// forward, and its tray's commands and the end of the session quitting it,
// also while the open-file dialog is open.

#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/headless.h"
#include "app/headless_test_util.h"
#include "app/local_server.h"
#include "app/tray.h"
#include "app/win/fake_webview2_test_util.h"
#include "app/win/page_window_test_util.h"
#include "app/win/tray.h"
#include "app/win/webview_window.h"
#include "app/win/window_test_util.h"
#include "common/json.h"
#include "platform/command_line.h"
#include "platform/win/wide.h"
#include "testing/wait.h"

namespace velmora::app {
namespace {

using namespace std::chrono_literals;
using platform::win::Narrow;
using platform::win::Wide;

constexpr auto kProgramWait = 120s;

std::wstring thisProgram() {
  std::wstring path(MAX_PATH * 4, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path;
}

// Velmora.exe is built beside the test binary.
std::string velmoraExe() {
  const std::string self = Narrow(thisProgram());
  return self.substr(0, self.find_last_of('\\') + 1) + "Velmora.exe";
}

// One run of a program in a console of its own (hidden), its standard output
// and error collected from one pipe.
class Program {
 public:
  Program(const std::string& path, const std::vector<std::string>& args) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE write = nullptr;
    // Large enough that the program never waits for the test to read.
    if (!CreatePipe(&read_, &write, &inherit, 1 << 20)) return;
    SetHandleInformation(read_, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    startup.hStdOutput = write;
    startup.hStdError = write;
    std::wstring commandLine = Wide(platform::ComposeCommandLine(path, args));
    PROCESS_INFORMATION info{};
    if (CreateProcessW(Wide(path).c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                       CREATE_NEW_CONSOLE, nullptr, nullptr, &startup, &info)) {
      process_ = info.hProcess;
      pid_ = info.dwProcessId;
      CloseHandle(info.hThread);
    } else {
      startError_ = GetLastError();
    }
    CloseHandle(write);
  }
  ~Program() {
    if (process_ != nullptr) {
      if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) TerminateProcess(process_, 99);
      CloseHandle(process_);
    }
    if (read_ != nullptr) CloseHandle(read_);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool Started() const { return process_ != nullptr; }
  DWORD StartError() const { return startError_; }
  DWORD Pid() const { return pid_; }

  // The output so far.
  std::string Output() {
    DWORD available = 0;
    while (read_ != nullptr && PeekNamedPipe(read_, nullptr, 0, nullptr, &available, nullptr) &&
           available > 0) {
      std::string chunk(available, '\0');
      DWORD got = 0;
      if (!ReadFile(read_, chunk.data(), available, &got, nullptr) || got == 0) break;
      output_.append(chunk, 0, got);
    }
    return output_;
  }
  bool OutputHas(std::string_view part) { return Output().find(part) != std::string::npos; }

  // The exit code, or -1 when it did not end within `limit`.
  int Wait(std::chrono::milliseconds limit) {
    if (process_ == nullptr) return -1;
    const bool ended = ::velmora::testing::WaitUntil(
        [&] {
          Output();
          return WaitForSingleObject(process_, 0) == WAIT_OBJECT_0;
        },
        limit);
    if (!ended) return -1;
    Output();
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    return static_cast<int>(code);
  }

 private:
  HANDLE process_ = nullptr;
  HANDLE read_ = nullptr;
  DWORD pid_ = 0;
  DWORD startError_ = 0;
  std::string output_;
};

TEST(WinVelmoraExe, HelperModesNeverTakeTheLockAndEndWithTheirCode) {
  // The lock is held, as by a running instance: a helper that reached the
  // single instance would hand over and end with 0 and "already runs".
  const HANDLE lock = CreateMutexW(nullptr, FALSE, Wide("Local\\" + std::string(kSingleInstanceId)).c_str());
  ASSERT_NE(lock, nullptr);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string printed;  // a GUI program still prints into the handles it was given
  };
  const std::vector<Case> cases = {
      {{"--velmora-private-autostart-v1=maybe"}, 2,
       "Velmora autostart helper: invalid private autostart helper command"},
      {{"--velmora-update-helper", "not-a-pid"}, 0, ""},
      {{"--corp-split-watchdog", "!!"}, 0, ""},
  };
  for (const Case& c : cases) {
    Program helper(velmoraExe(), c.args);
    ASSERT_TRUE(helper.Started()) << velmoraExe() << ": error " << helper.StartError();
    EXPECT_EQ(helper.Wait(kProgramWait), c.code) << c.args[0] << "\n" << helper.Output();
    EXPECT_TRUE(helper.OutputHas(c.printed)) << c.args[0] << "\n" << helper.Output();
    EXPECT_FALSE(helper.OutputHas("already runs")) << c.args[0];
    EXPECT_FALSE(helper.OutputHas(kHeadlessAddressLine)) << c.args[0];
  }
  CloseHandle(lock);
}

// The tray's window of the running program.
HWND trayWindow(Program& program) {
  HWND window = nullptr;
  (void)::velmora::testing::WaitUntil(
      [&] {
        return (window = win_shell::TopLevelWindow(program.Pid(), win_shell::kTrayWindowClass));
      },
      kProgramWait);
  return window;
}

size_t count(const std::string& text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The machine's App Paths entry of Edge names the browser's stand-in while
// this lives.
class EdgeRegistered {
 public:
  explicit EdgeRegistered(const std::string& program) {
    HKEY key = nullptr;
    const std::wstring path = Wide(program);
    registered_ = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kAppPath, 0, nullptr, 0,
                                  KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key,
                                  nullptr) == ERROR_SUCCESS &&
                  RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                                 static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t))) ==
                      ERROR_SUCCESS;
    if (key != nullptr) RegCloseKey(key);
  }
  ~EdgeRegistered() { RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kAppPath, KEY_WOW64_64KEY, 0); }
  EdgeRegistered(const EdgeRegistered&) = delete;
  EdgeRegistered& operator=(const EdgeRegistered&) = delete;
  bool registered() const { return registered_; }

 private:
  static constexpr wchar_t kAppPath[] =
      L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";
  bool registered_ = false;
};

// The address an app window was opened on: its --app= argument.
std::string appAddress(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg.rfind("--app=", 0) == 0) return arg.substr(6);
  }
  return "";
}

// The address holds a one-time code and no token: the page trades the code
// once for the token (into `traded`), which then opens /api/ as the token of
// the headless run does; the code opens nothing a second time.
void ExpectOpensOnceWithItsCode(const std::string& url, std::string* tradedToken = nullptr) {
  ASSERT_EQ(url.find(kTokenFragment), std::string::npos) << url;
  const size_t at = url.find(kCodeFragment);
  ASSERT_NE(at, std::string::npos) << url;
  const std::string base = url.substr(0, at - 1), code = url.substr(at + kCodeFragment.size());
  httplib::Client client(base);
  auto trade = [&] {
    return client.Post(std::string(kCodeExchangePath), {{std::string(kCodeHeader), code}}, "",
                       "text/plain");
  };
  auto traded = trade();
  ASSERT_TRUE(traded) << httplib::to_string(traded.error());
  ASSERT_EQ(traded->status, 200) << traded->body;
  const json::Value body = json::Value::parse(traded->body, nullptr, false);
  ASSERT_TRUE(body.is_object() && body.contains("token") && body.at("token").is_string())
      << traded->body;
  ASSERT_NO_FATAL_FAILURE(ExpectServesWithTheTokenOnly(
      base + "/" + std::string(kTokenFragment) + body.at("token").get<std::string>()));
  if (tradedToken != nullptr) *tradedToken = body.at("token").get<std::string>();
  auto again = trade();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 403);
}

constexpr std::wstring_view kDialogTitle = L"Выберите приложение";

// How a run is asked to end, by a message to the tray's window: the tray's
// "Выход", or the end of the session (which the system ends the process after).
struct QuitWay {
  const char* name;
  UINT message;
  WPARAM wParam;
};
constexpr QuitWay kQuitWays[] = {{"Выход", WM_COMMAND, kTrayQuitItem},
                                 {"session end", WM_ENDSESSION, TRUE}};

// The executable picker's dialog of the running program, once it shows one.
HWND pickerDialog(Program& program) {
  HWND dialog = nullptr;
  (void)::velmora::testing::WaitUntil(
      [&] { return (dialog = win_shell::TopLevelWindow(program.Pid(), L"", kDialogTitle)); },
      kProgramWait);
  return dialog;
}

TEST(WinVelmoraExe, WithoutARuntimeOpensThePageOnceInEdgeShowsItAgainAndQuitsWithTheDialogOpen) {
  if (!win_shell::WindowsCanBeMade()) GTEST_SKIP() << "wine has no display here: no tray, no window";
  // No WebView2 runtime (the fake the test build carries says so): the page
  // is served on 127.0.0.1 and shown in the browser's window.
  const win_shell::FakeWebView2 fake("missing");
  win_shell::BrowserStandIn edge;
  const EdgeRegistered registered(edge.program());
  ASSERT_TRUE(registered.registered());
  for (const QuitWay& c : kQuitWays) {
    SCOPED_TRACE(c.name);
    const size_t before = edge.Launches().size();
    const std::set<int> portsBefore = win_shell::ListeningTcpPorts();
    Program first(velmoraExe(), {});
    ASSERT_TRUE(first.Started()) << velmoraExe() << ": error " << first.StartError();
    // The page opens at start.
    ASSERT_TRUE(::velmora::testing::WaitUntil([&] { return edge.Launches().size() == before + 1; },
                                              kProgramWait))
        << first.Output();
    ASSERT_NO_FATAL_FAILURE(ExpectOpensOnceWithItsCode(appAddress(edge.Launches().back())));
    EXPECT_TRUE(first.OutputHas(std::string("window: no embedded web view (") +
                                (win_shell::HasWebView2() ? "no WebView2 runtime is installed"
                                                          : "this build has no WebView2 window")))
        << first.Output();
    // The page's server listens (and so the table shows the ports of wine's
    // processes, which it gives no owner here).
    const std::set<int> during = win_shell::ListeningTcpPorts();
    const int serverPort = std::stoi(appAddress(edge.Launches().back()).substr(17));
    EXPECT_TRUE(during.count(serverPort)) << serverPort;
    HWND window = nullptr;
    ASSERT_TRUE(::velmora::testing::WaitUntil([&] { return (window = edge.Window()) != nullptr; },
                                              kProgramWait));
    const HWND tray = trayWindow(first);
    ASSERT_NE(tray, nullptr) << first.Output();

    // The open window comes forward for the menu's item, a left click on the
    // icon and a second start.
    PostMessageW(tray, WM_COMMAND, kTrayOpenItem, 0);
    PostMessageW(tray, win_shell::kTrayIconMessage, win_shell::kTrayIconId, WM_LBUTTONUP);
    Program second(velmoraExe(), {});
    EXPECT_EQ(second.Wait(kProgramWait), 0) << second.Output();
    EXPECT_TRUE(second.OutputHas(kAlreadyRunsLine)) << second.Output();
    EXPECT_TRUE(::velmora::testing::WaitUntil(
        [&] { return count(first.Output(), "page window: brought forward") == 3; }, kProgramWait))
        << first.Output();
    EXPECT_EQ(edge.Launches().size(), before + 1);

    // Closed, it leaves the program in the tray, and opens again on a new code.
    PostMessageW(window, WM_CLOSE, 0, 0);
    ASSERT_TRUE(::velmora::testing::WaitUntil([&] { return !IsWindow(window); }, kProgramWait));
    PostMessageW(tray, WM_COMMAND, kTrayOpenItem, 0);
    ASSERT_TRUE(::velmora::testing::WaitUntil([&] { return edge.Launches().size() == before + 2; },
                                              kProgramWait))
        << first.Output();
    std::string token;
    const std::string url = appAddress(edge.Launches().back());
    ASSERT_NO_FATAL_FAILURE(ExpectOpensOnceWithItsCode(url, &token));

    // The executable picker's dialog is open as the program is asked to end:
    // the program ends all the same (the dialog would have held it).
    std::future<void> picking = std::async(std::launch::async, [&] {
      httplib::Client client(url.substr(0, url.find("/#")));
      client.set_read_timeout(std::chrono::seconds(120));
      (void)client.Post("/api/pick_exe", {{std::string(kTokenHeader), token}}, "{}",
                        "application/json");
    });
    const HWND dialog = pickerDialog(first);
    ASSERT_NE(dialog, nullptr) << first.Output();
    PostMessageW(tray, c.message, c.wParam, 0);
    EXPECT_EQ(first.Wait(kProgramWait), 0) << first.Output();
    EXPECT_FALSE(IsWindow(dialog));
    picking.wait();
    EXPECT_FALSE(portsBefore.count(serverPort));
    EXPECT_FALSE(win_shell::ListeningTcpPorts().count(serverPort));
    EXPECT_EQ(count(first.Output(), "network cleanup: started"), 1u) << first.Output();
    EXPECT_TRUE(first.OutputHas("network cleanup: finished in")) << first.Output();
    if (HWND open = edge.Window(); open != nullptr) PostMessageW(open, WM_CLOSE, 0, 0);
    ASSERT_TRUE(::velmora::testing::WaitUntil([&] { return edge.Window() == nullptr; }, kProgramWait));
  }
}

// The program's own window as a second start, the tray and the user see it:
// the page served in it through the fake runtime, and no port listened on.
TEST(WinVelmoraExe, ShowsThePageInItsOwnWindowListensOnNoPortAndQuitsWithTheDialogOpen) {
  if (!win_shell::WindowsCanBeMade()) GTEST_SKIP() << "wine has no display here: no tray, no window";
  if (!win_shell::HasWebView2()) GTEST_SKIP() << "this build has no WebView2 SDK (.tools/webview2)";
  for (const QuitWay& c : kQuitWays) {
    SCOPED_TRACE(c.name);
    // The page asks for the status at once, and for the executable picker
    // when the test says so.
    const win_shell::FakeWebView2 fake("", "status GET https://velmora.invalid/api/status",
                                       "pick POST https://velmora.invalid/api/pick_exe {}");
    const std::set<int> portsBefore = win_shell::ListeningTcpPorts();
    Program first(velmoraExe(), {});
    ASSERT_TRUE(first.Started()) << velmoraExe() << ": error " << first.StartError();
    HWND window = nullptr;
    ASSERT_TRUE(::velmora::testing::WaitUntil(
        [&] {
          window = win_shell::TopLevelWindow(first.Pid(), win_shell::kMainWindowClass, L"Velmora");
          return window != nullptr && IsWindowVisible(window);
        },
        kProgramWait))
        << first.Output();
    ASSERT_TRUE(::velmora::testing::WaitUntil([&] { return fake.Response("status").has_value(); },
                                              kProgramWait))
        << first.Output();
    const json::Value document = fake.Response("document").value_or(json::Value());
    EXPECT_EQ(document.value("status", 0), 200) << document.dump();
    EXPECT_NE(win_shell::Unhex(document.value("body", "")).find("<html"), std::string::npos);
    const json::Value status = *fake.Response("status");
    EXPECT_EQ(status.value("status", 0), 200) << status.dump();
    EXPECT_NE(win_shell::Unhex(status.value("body", "")).find("\"service\":"), std::string::npos)
        << status.dump();
    EXPECT_TRUE(first.OutputHas("window: the page opens in the embedded web view")) << first.Output();
    // Wine names no owner of a port: a port of the program's is one that came
    // with it and went with it.
    const std::set<int> portsDuring = win_shell::ListeningTcpPorts();

    // Closed, it hides; the tray's item, a left click and a second start show it.
    const HWND tray = trayWindow(first);
    ASSERT_NE(tray, nullptr) << first.Output();
    PostMessageW(window, WM_CLOSE, 0, 0);
    ASSERT_TRUE(::velmora::testing::WaitUntil([&] { return !IsWindowVisible(window); }, kProgramWait));
    PostMessageW(tray, WM_COMMAND, kTrayOpenItem, 0);
    EXPECT_TRUE(::velmora::testing::WaitUntil([&] { return IsWindowVisible(window) != FALSE; },
                                              kProgramWait));
    PostMessageW(window, WM_CLOSE, 0, 0);
    ASSERT_TRUE(::velmora::testing::WaitUntil([&] { return !IsWindowVisible(window); }, kProgramWait));
    PostMessageW(tray, win_shell::kTrayIconMessage, win_shell::kTrayIconId, WM_LBUTTONUP);
    EXPECT_TRUE(::velmora::testing::WaitUntil([&] { return IsWindowVisible(window) != FALSE; },
                                              kProgramWait));
    ShowWindow(window, SW_MINIMIZE);
    Program second(velmoraExe(), {});
    EXPECT_EQ(second.Wait(kProgramWait), 0) << second.Output();
    EXPECT_TRUE(second.OutputHas(kAlreadyRunsLine)) << second.Output();
    EXPECT_TRUE(::velmora::testing::WaitUntil(
        [&] { return IsWindowVisible(window) && !IsIconic(window); }, kProgramWait));
    EXPECT_EQ(win_shell::TopLevelWindows(first.Pid(), win_shell::kMainWindowClass, L"").size(), 1u);

    // The picker's dialog opens over the window; the program ends with it open.
    const HWND fakeView = FindWindowExW(window, nullptr, L"VelmoraFakeWebView", nullptr);
    ASSERT_NE(fakeView, nullptr);
    PostMessageW(fakeView, WM_APP + 5, 0, 0);
    const HWND dialog = pickerDialog(first);
    ASSERT_NE(dialog, nullptr) << first.Output();
    EXPECT_EQ(GetWindow(dialog, GW_OWNER), window);
    PostMessageW(tray, c.message, c.wParam, 0);
    EXPECT_EQ(first.Wait(kProgramWait), 0) << first.Output();
    EXPECT_FALSE(IsWindow(dialog));
    EXPECT_EQ(count(first.Output(), "network cleanup: started"), 1u) << first.Output();
    EXPECT_TRUE(first.OutputHas("network cleanup: finished in")) << first.Output();
    EXPECT_TRUE(fake.Calls("unexpected").empty()) << fake.Calls("unexpected").front().dump();
    const std::set<int> portsAfter = win_shell::ListeningTcpPorts();
    std::vector<int> programs;
    for (const int port : portsDuring) {
      if (!portsBefore.count(port) && !portsAfter.count(port)) programs.push_back(port);
    }
    EXPECT_TRUE(programs.empty()) << "the program listened on port " << programs.front();
  }
}

}  // namespace
}  // namespace velmora::app
