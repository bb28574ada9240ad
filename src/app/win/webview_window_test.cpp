// The program's window with the fake WebView2 runtime (fake_webview2/), run in
// this process through the shell's own run, as Velmora.exe runs it: the window
// made with the program's window options and the web view in it,
// the page loaded only after the start-up, closing that hides, requests of
// the page through the request middleware to the right handler and their
// answers back, twenty at once, the quit that closes an open dialog first,
// and the fall-back to the browser's window when no runtime is installed, the
// environment or the controller fails, or never comes.

#include "app/win/webview_window.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/local_server.h"
#include "app/win/fake_webview2_test_util.h"
#include "app/win/file_dialog.h"
#include "app/win/page_window.h"
#include "app/win/shell.h"
#include "app/win/webview_loader.h"
#include "app/win/window_test_util.h"
#include "common/crypto.h"
#include "common/log.h"
#include "platform/folders.h"
#include "testing/wait.h"

namespace velmora::app::win_shell {
namespace {

using namespace std::chrono_literals;
using ::velmora::testing::WaitUntil;

// Each wait with this limit ends as soon as its condition holds, so the full minute is spent only
// when something fails to happen.
constexpr auto kWait = 60s;

// GTEST_SKIP returns from the function it stands in, so the macro belongs in the test's own body,
// ahead of the fake runtime and the run. It expands to two separate if statements and so cannot be
// the single statement of another if.
#define SKIP_WITHOUT_WEBVIEW2()                                                   \
  if (!HasWebView2()) GTEST_SKIP() << "this build has no WebView2 SDK (.tools/webview2)"; \
  if (!WindowsCanBeMade()) GTEST_SKIP() << "wine has no display here: no window"

// The log's lines while this lives.
class LogLines {
 public:
  // The sink captures `this`, so the object must stay where it is until the destructor takes the
  // sink away. Lines are joined exactly as they come, with no separator added, and Has searches
  // the joined text.
  LogLines() {
    log::SetSinkForTest([this](std::string_view line) {
      std::lock_guard lock(mu_);
      text_ += line;
    });
  }
  // The sink goes first, while mu_ and text_ still exist: a line logged after them would write
  // into destroyed members.
  ~LogLines() { log::SetSinkForTest(nullptr); }
  bool Has(std::string_view part) {
    std::lock_guard lock(mu_);
    return text_.find(part) != std::string::npos;
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// One run of the window application through win_shell::Run, on a thread of
// its own (which becomes the window's), with the options Velmora gives it
// (app::windowOptions) and the control API `control` behind the request
// middleware. The start-up only hands the context over and waits until
// ReleaseStartup (at once when `holdStartup` is false).
class WindowRun {
 public:
  // The loader path and the options are complete before the thread starts, because Run reads them
  // from that thread.
  explicit WindowRun(api::RequestHandler control, bool holdStartup = false,
                     std::string loader = FakeWebView2::Loader())
      : holdStartup_(holdStartup) {
    detail::ReopenFileDialogsForTest();
    detail::SetWebView2LoaderForTest(std::move(loader));
    // The counter is shared by all runs of the process, so each gets a single-instance id of its
    // own. In process 4120 the third run is "velmora-webview-test-4120-3" and is not taken for a
    // second launch of the one before it.
    static std::atomic<int> runs{0};
    options_ = windowOptions(app_, std::move(control));
    options_.singleInstanceId = "velmora-webview-test-" + std::to_string(GetCurrentProcessId()) +
                                "-" + std::to_string(++runs);
    options_.onSecondLaunch = nullptr;
    options_.onQuitSignal = nullptr;
    // The wait releases mu_ while it blocks, so Context and ReleaseStartup can take the lock
    // during a held start-up. With holdStartup_ already false the condition is true at once and
    // the callback returns without blocking.
    options_.startup = [this](WindowContextPtr context) {
      std::unique_lock lock(mu_);
      context_ = std::move(context);
      ++startups_;
      startupThread_ = GetCurrentThreadId();
      changed_.notify_all();
      // This wait has no time limit. Only ReleaseStartup ends it, which is why the destructor
      // calls that before anything else.
      changed_.wait(lock, [&] { return !holdStartup_; });
    };
    options_.shutdown = [this](WindowContextPtr) {
      std::lock_guard lock(mu_);
      ++shutdowns_;
    };
    // Started last, when the options are filled in and the other members exist, since the new
    // thread uses them straight away.
    runner_ = std::thread([this] {
      // Run is called without mu_ held: the start-up and shutdown callbacks lock it while Run is
      // going, and holding it here would deadlock. The result goes through a local and is stored
      // under the lock afterwards.
      Status ran = Run(options_);
      std::lock_guard lock(mu_);
      result_ = std::move(ran);
      ended_ = true;
      // Wakes QuitAndWait, and also a Context call whose run ended without ever reaching the
      // start-up.
      changed_.notify_all();
    });
  }
  // The order matters. A held start-up is let go first so that its callback can return, then the
  // run is asked to quit, then the thread is joined. The test hooks are put back only after the
  // join, when this run no longer uses them. After a QuitAndWait the quit is simply asked for a
  // second time.
  ~WindowRun() {
    ReleaseStartup();
    if (WindowContextPtr context = Context(); context && context->quit) context->quit();
    runner_.join();
    detail::SetWebView2LoaderForTest(std::nullopt);
    detail::ReopenFileDialogsForTest();
  }
  WindowRun(const WindowRun&) = delete;
  WindowRun& operator=(const WindowRun&) = delete;

  // The context the start-up was given, once it was.
  WindowContextPtr Context() {
    std::unique_lock lock(mu_);
    // `ended_` is part of the condition so that a run that fails before its start-up gives a null
    // context at once, not after the whole minute. Callers therefore check for null.
    changed_.wait_for(lock, kWait, [&] { return context_ != nullptr || ended_; });
    return context_;
  }
  void ReleaseStartup() {
    std::lock_guard lock(mu_);
    holdStartup_ = false;
    changed_.notify_all();
  }
  // Asks the run to quit; whether it ended within the wait.
  bool QuitAndWait() {
    // Quit is called before mu_ is taken: Context locks it itself, and the shutdown callback needs
    // it while the run ends.
    if (WindowContextPtr context = Context(); context && context->quit) context->quit();
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kWait, [&] { return ended_; });
  }
  bool Ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }
  Status Result() {
    std::lock_guard lock(mu_);
    return result_;
  }
  int Startups() {
    std::lock_guard lock(mu_);
    return startups_;
  }
  int Shutdowns() {
    std::lock_guard lock(mu_);
    return shutdowns_;
  }

 private:
  // Declared before options_, which are made from it, so it is destroyed after them.
  App app_;
  WindowOptions options_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool holdStartup_;
  WindowContextPtr context_;
  int startups_ = 0, shutdowns_ = 0;
  DWORD startupThread_ = 0;
  bool ended_ = false;
  Status result_ = Ok();
  std::thread runner_;
};

// Looks the window up afresh by process and class. The tests use it both to find the window and,
// by a null result, to show that it is gone.
HWND mainWindow() {
  return TopLevelWindow(GetCurrentProcessId(), kMainWindowClass);
}

// The control API of the tests: what reached it, in order, and its answers:
// the path and method in JSON, with a header of its own.
class ControlApi {
 public:
  // The handler captures `this`, so a ControlApi must outlive the run that uses it. The tests
  // declare it before their WindowRun, whose destructor joins the run's thread first.
  api::RequestHandler Handler() {
    return [this](const api::Request& request) {
      {
        // The lock covers only the record and is released before answer_ runs. Held longer, it
        // would let one request in at a time, and the answers that wait for twenty requests
        // together would never see the second.
        std::lock_guard lock(mu_);
        seen_.push_back(request);
      }
      // Read without a lock and possibly called by several requests at once, so a test's answer_
      // must guard whatever it shares.
      if (answer_) return answer_(request);
      api::Reply reply;
      api::SetHeader(reply, "Content-Type", "application/json; charset=utf-8");
      api::SetHeader(reply, "X-Velmora-Test", "control");
      reply.body = json::Value{{"method", request.method}, {"path", request.path}}.dump();
      return reply;
    };
  }
  std::vector<api::Request> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::function<api::Reply(const api::Request&)> answer_;  // set before the run

 private:
  std::mutex mu_;
  std::vector<api::Request> seen_;
};

// Finds a header in text made of "Name: value" lines parted by CRLF. The name is matched with its
// case, the first match wins, and an absent header gives an empty string. For "Content-Type:
// text/html" the 14 characters of "Content-Type: " are cut off and "text/html" is left.
std::string headerOf(const json::Value& response, std::string_view name) {
  const std::string headers = response.value("headers", "");
  const std::string prefix = std::string(name) + ": ";
  for (size_t at = 0; at < headers.size();) {
    size_t end = headers.find("\r\n", at);
    // The last line may have no CRLF after it. It then runs to the end of the text, and adding 2
    // to that position ends the loop.
    if (end == std::string::npos) end = headers.size();
    const std::string line = headers.substr(at, end - at);
    if (line.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size());
    at = end + 2;
  }
  return "";
}

// The start-up is held so that the finished window and web view can be examined at rest, before
// any navigation can begin. Releasing it then lets the page load, and the second half checks the
// document and the orderly end.
TEST(WinWebViewWindow, OpensWithTheWindowOptionsAndLoadsThePageOnlyAfterTheStartUp) {
  SKIP_WITHOUT_WEBVIEW2();
  FakeWebView2 fake;
  ControlApi control;
  WindowRun run(control.Handler(), /*holdStartup=*/true);
  ASSERT_NE(run.Context(), nullptr) << "the start-up was not called";
  const HWND window = mainWindow();
  ASSERT_NE(window, nullptr);

  // The program's window: its title, frame, size and minimum size.
  wchar_t title[64] = {};
  GetWindowTextW(window, title, 64);
  EXPECT_EQ(std::wstring(title), L"Velmora");
  EXPECT_TRUE(IsWindowVisible(window));
  const LONG_PTR style = GetWindowLongPtrW(window, GWL_STYLE);
  EXPECT_EQ(style & WS_OVERLAPPEDWINDOW, WS_OVERLAPPEDWINDOW) << "framed and resizable";
  EXPECT_EQ(GetMenu(window), nullptr) << "no menu";
  EXPECT_EQ(GetWindow(window, GW_OWNER), nullptr);
  // The window options count in units of 96 DPI and are scaled to the window's own. At 144 DPI a
  // width of 1100 becomes 1650 and the minimum of 900 becomes 1350.
  const int dpi = static_cast<int>(GetDpiForWindow(window));
  RECT frame{};
  GetWindowRect(window, &frame);
  // On a screen too small for it (wine's own desktop may be 1024 by 768), no
  // larger than the work area.
  RECT work{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  EXPECT_EQ(frame.right - frame.left,
            std::min<LONG>(MulDiv(1100, dpi, 96), work.right - work.left));
  EXPECT_EQ(frame.bottom - frame.top,
            std::min<LONG>(MulDiv(760, dpi, 96), work.bottom - work.top));
  MINMAXINFO limits{};
  // Sent from the test's thread, this returns only once the window's thread has handled it, so it
  // also needs that thread to serve messages while the start-up is held.
  SendMessageW(window, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
  EXPECT_EQ(limits.ptMinTrackSize.x, MulDiv(900, dpi, 96));
  EXPECT_EQ(limits.ptMinTrackSize.y, MulDiv(600, dpi, 96));
  // Smaller than the minimum, it stays at the minimum.
  SetWindowPos(window, nullptr, 0, 0, 300, 200, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  GetWindowRect(window, &frame);
  EXPECT_GE(frame.right - frame.left, MulDiv(900, dpi, 96));
  EXPECT_GE(frame.bottom - frame.top, MulDiv(600, dpi, 96));

  // The runtime was asked as the loader's functions are, on the window's
  // thread, for a controller in this window, with the profile of Velmora's own.
  EXPECT_EQ(fake.Calls("GetAvailableCoreWebView2BrowserVersionString").size(), 1u);
  const std::vector<json::Value> environment = fake.Calls("CreateCoreWebView2EnvironmentWithOptions");
  ASSERT_EQ(environment.size(), 1u);
  // A null browser folder asks WebView2 for the runtime installed on the machine, not for a fixed
  // version from a folder.
  EXPECT_TRUE(environment[0].at("browserFolder").is_null());
  EXPECT_EQ(environment[0].at("options"), false);
  const std::string local = platform::GetKnownFolder(platform::KnownFolder::LocalAppData).value_or("?");
  EXPECT_EQ(environment[0].at("userDataFolder"), local + "\\Velmora\\WebView2");
  // GetWindowThreadProcessId returns the thread that made the window, and the environment must
  // have been asked for on that same thread.
  EXPECT_EQ(environment[0].at("thread"), GetWindowThreadProcessId(window, nullptr));
  const std::vector<json::Value> controller = fake.Calls("CreateCoreWebView2Controller");
  ASSERT_EQ(controller.size(), 1u);
  EXPECT_EQ(controller[0].at("parent"), reinterpret_cast<uintptr_t>(window));
  const std::vector<json::Value> colour = fake.Calls("put_DefaultBackgroundColor");
  ASSERT_EQ(colour.size(), 1u);
  EXPECT_EQ(colour[0], (json::Value{{"call", "put_DefaultBackgroundColor"},
                                    {"a", 255}, {"r", 10}, {"g", 11}, {"b", 18}}));
  // The page's one confirmation is the web view's own box; no other way in.
  auto setting = [&](const char* name) -> json::Value {
    const std::vector<json::Value> calls = fake.Calls(name);
    return calls.size() == 1 ? calls[0].at("value") : json::Value("not set once");
  };
  EXPECT_EQ(setting("put_AreDefaultScriptDialogsEnabled"), true);
  EXPECT_EQ(setting("put_AreHostObjectsAllowed"), false);
  EXPECT_EQ(setting("put_IsWebMessageEnabled"), false);
  EXPECT_EQ(setting("put_AreDevToolsEnabled"), false);
  const std::vector<json::Value> filters = fake.Calls("AddWebResourceRequestedFilter");
  ASSERT_EQ(filters.size(), 1u);
  EXPECT_EQ(filters[0].at("uri"), "https://velmora.invalid/*");
  EXPECT_EQ(filters[0].at("context"), 0) << "every kind of request";
  const std::vector<json::Value> bounds = fake.Calls("put_Bounds");
  ASSERT_FALSE(bounds.empty());
  RECT client{};
  GetClientRect(window, &client);
  // The last bounds are compared, since the window was resized above and the web view has to
  // follow. A client rectangle starts at 0,0, so right and bottom are its size.
  EXPECT_EQ(bounds.back().at("right"), client.right);
  EXPECT_EQ(bounds.back().at("bottom"), client.bottom);
  // Nothing is loaded while the start-up runs.
  EXPECT_TRUE(fake.Calls("Navigate").empty());

  // Until this call the start-up cannot return, so the empty Navigate list above is no accident of
  // timing.
  run.ReleaseStartup();
  ASSERT_TRUE(WaitUntil([&] { return !fake.Events("navigation-completed").empty(); }, kWait));
  const std::vector<json::Value> navigate = fake.Calls("Navigate");
  ASSERT_EQ(navigate.size(), 1u);
  EXPECT_EQ(navigate[0].at("uri"), "https://velmora.invalid/");
  // The document came from the carried page, through the asset handler.
  const std::optional<json::Value> document = fake.Response("document");
  ASSERT_TRUE(document);
  EXPECT_EQ(document->at("status"), 200);
  // rfind with position 0 tests for a prefix, so a charset after "text/html" is accepted.
  EXPECT_EQ(headerOf(*document, "Content-Type").rfind("text/html", 0), 0u) << document->dump();
  // The expected document comes from calling the page file handler directly, so the test holds
  // whatever page the build carries.
  const api::Reply carried = PageFiles("")(api::Request{.method = "GET", .path = "/"});
  EXPECT_EQ(Unhex(document->at("body").get<std::string>()), carried.body);
  EXPECT_EQ(fake.Events("navigation-completed").front().at("success"), true);
  EXPECT_TRUE(control.Seen().empty());
  // The message after << is evaluated only when the expectation fails, which is when the list has
  // a front element to show.
  EXPECT_TRUE(fake.Calls("unexpected").empty()) << fake.Calls("unexpected").front().dump();

  // The counts below are read after the run has ended, when no further start-up, shutdown or Close
  // can be added.
  EXPECT_TRUE(run.QuitAndWait());
  EXPECT_TRUE(run.Result());
  EXPECT_EQ(run.Startups(), 1);
  EXPECT_EQ(run.Shutdowns(), 1);
  EXPECT_EQ(fake.Calls("Close").size(), 1u);
  EXPECT_EQ(mainWindow(), nullptr);
}

// Each step compares the whole history of visibility calls, so a repeated or missing call fails
// just as a wrong value does.
TEST(WinWebViewWindow, CloseHidesTheWindowAndShowBringsItBack) {
  SKIP_WITHOUT_WEBVIEW2();
  FakeWebView2 fake;
  ControlApi control;
  WindowRun run(control.Handler());
  const WindowContextPtr context = run.Context();
  ASSERT_NE(context, nullptr);
  const HWND window = mainWindow();
  ASSERT_NE(window, nullptr);
  auto visibility = [&] {
    std::vector<bool> values;
    for (const json::Value& call : fake.Calls("put_IsVisible")) values.push_back(call.at("value"));
    return values;
  };
  ASSERT_TRUE(WaitUntil([&] { return visibility() == std::vector<bool>{true}; }, kWait));

  // Posted, not sent: the call returns before the window has handled it, and the result has to be
  // waited for.
  PostMessageW(window, WM_CLOSE, 0, 0);
  ASSERT_TRUE(WaitUntil([&] { return !IsWindowVisible(window); }, kWait));
  EXPECT_TRUE(WaitUntil([&] { return visibility() == std::vector<bool>{true, false}; }, kWait));
  // The close must leave the window in existence and the run going, with no shutdown called, or
  // the later show would have nothing to bring back.
  EXPECT_TRUE(IsWindow(window));
  EXPECT_FALSE(run.Ended());
  EXPECT_EQ(run.Shutdowns(), 0);

  context->show();
  ASSERT_TRUE(WaitUntil([&] { return IsWindowVisible(window) != FALSE; }, kWait));
  EXPECT_TRUE(WaitUntil([&] { return visibility() == std::vector<bool>{true, false, true}; }, kWait));
  // Minimised, it comes back un-minimised.
  ShowWindow(window, SW_MINIMIZE);
  // A minimised window still counts as visible, so being minimised is checked by itself. It must
  // have taken effect before show is called, or the wait after show could pass without any
  // restoring.
  ASSERT_TRUE(WaitUntil([&] { return IsIconic(window) != FALSE; }, kWait));
  context->show();
  EXPECT_TRUE(WaitUntil([&] { return !IsIconic(window) && IsWindowVisible(window); }, kWait));
  EXPECT_TRUE(run.QuitAndWait());
}

// Sends a scripted list of requests through the web view and compares both ends: what the handler
// received and what came back to the page.
TEST(WinWebViewWindow, EachRequestReachesItsHandlerIntactAndItsAnswerComesBack) {
  SKIP_WITHOUT_WEBVIEW2();
  // A body with bytes of every kind: UTF-8, a NUL, a byte that is no UTF-8.
  const std::string body = std::string("{\"name\":\"Сервер\",\"raw\":\"") + '\0' + "\xff\"}";
  struct Case {
    const char* tag;
    const char* method;
    const char* uri;
    std::string body;   // hex
    bool control;       // reaches the control API
    const char* path;   // as the handler sees it
  };
  // The cases lie around the edge of "/api/": the match needs the trailing slash and the exact
  // case, so "/api", "/API/status" and "/apix" go to the page files. The handler sees a decoded
  // path without query or fragment: "/api/a%20b" arrives as "/api/a b" and
  // "/api/status?x=1&y=2#top" as "/api/status".
  const std::vector<Case> cases = {
      {"status", "GET", "https://velmora.invalid/api/status", "", true, "/api/status"},
      {"api-slash", "GET", "https://velmora.invalid/api/", "", true, "/api/"},
      {"query", "GET", "https://velmora.invalid/api/status?x=1&y=2#top", "", true, "/api/status"},
      {"encoded", "GET", "https://velmora.invalid/api/a%20b", "", true, "/api/a b"},
      {"post", "POST", "https://velmora.invalid/api/servers/add", crypto::HexEncode(body), true,
       "/api/servers/add"},
      {"empty-post", "POST", "https://velmora.invalid/api/tun", "", true, "/api/tun"},
      {"api-bare", "GET", "https://velmora.invalid/api", "", false, "/api"},
      {"api-caps", "GET", "https://velmora.invalid/API/status", "", false, "/API/status"},
      {"apix", "GET", "https://velmora.invalid/apix", "", false, "/apix"},
      {"asset", "GET", "https://velmora.invalid/index.html", "", false, "/index.html"},
  };
  std::string requests;
  for (const Case& c : cases) {
    // An entry is "tag METHOD uri", with the body in hex as a fourth field, and ends in "|". A
    // POST without a body keeps the space before the empty field, while a GET without one has
    // neither.
    requests += std::string(c.tag) + " " + c.method + " " + c.uri +
                (c.body.empty() && std::string(c.method) != "POST" ? "" : " " + c.body) + "|";
  }
  // Not the page's: the web view keeps them (no handler sees them), and a
  // navigation or a new window elsewhere is refused.
  requests += "other GET https://example.com/api/status|"
              "away NAVIGATE https://example.com/|"
              "popup NEWWINDOW https://example.com/";
  FakeWebView2 fake("", requests);
  ControlApi control;
  // One answer of the control API's own: status, headers and bytes.
  control.answer_ = [](const api::Request& request) {
    api::Reply reply;
    reply.status = request.path == "/api/status" ? 200 : 404;
    api::SetHeader(reply, "Content-Type", "application/json; charset=utf-8");
    api::SetHeader(reply, "X-Velmora-Test", "control");
    reply.body = json::Value{{"method", request.method}, {"path", request.path},
                             {"bodyHex", crypto::HexEncode(request.body)}}
                     .dump() +
                 std::string("\0\x01", 2);
    return reply;
  };
  WindowRun run(control.Handler());
  // Eleven responses are awaited: the ten cases and the page's own document. The request to
  // example.com is not counted, as it gets no response here.
  ASSERT_TRUE(WaitUntil(
      [&] { return fake.Events("response").size() >= cases.size() + 1; }, kWait))
      << fake.Records().size();
  ASSERT_TRUE(WaitUntil([&] { return fake.Events("new-window").size() == 1; }, kWait));

  const std::vector<api::Request> seen = control.Seen();
  const api::RequestHandler assets = PageFiles("");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    const std::optional<json::Value> response = fake.Response(c.tag);
    ASSERT_TRUE(response);
    // Finds the first request with this path. "status" and "query" share one path and find the
    // same entry, so the total of six below is what shows that both arrived.
    const auto reached = std::find_if(seen.begin(), seen.end(),
                                      [&](const api::Request& r) { return r.path == c.path; });
    if (!c.control) {
      EXPECT_EQ(reached, seen.end()) << "an asset request reached the control API";
      // The expected answer is whatever the page file handler gives for this path when called
      // directly, so the test fixes no status of its own for paths such as "/apix".
      const api::Reply expected = assets(api::Request{.method = c.method, .path = c.path});
      EXPECT_EQ(response->at("status"), expected.status);
      EXPECT_EQ(Unhex(response->at("body").get<std::string>()), expected.body);
      if (const std::string* type = api::HeaderValue(expected, "Content-Type")) {
        EXPECT_EQ(headerOf(*response, "Content-Type"), *type);
      }
      continue;
    }
    ASSERT_NE(reached, seen.end()) << "did not reach the control API";
    EXPECT_EQ(reached->method, c.method);
    EXPECT_EQ(reached->body, Unhex(c.body));
    EXPECT_FALSE(reached->bodyTooLarge);
    EXPECT_EQ(response->at("status"), c.path == std::string("/api/status") ? 200 : 404);
    EXPECT_EQ(response->at("reason"), c.path == std::string("/api/status") ? "OK" : "Not Found");
    EXPECT_EQ(headerOf(*response, "Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(headerOf(*response, "X-Velmora-Test"), "control");
    const std::string bytes = Unhex(response->at("body").get<std::string>());
    // Without at least two bytes, size() - 2 would wrap around and substr would throw.
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes.substr(bytes.size() - 2), std::string("\0\x01", 2));
    // The two bytes added after the JSON are cut off first, since they would make the text
    // invalid.
    const json::Value echoed = json::Value::parse(bytes.substr(0, bytes.size() - 2), nullptr, false);
    EXPECT_EQ(echoed.value("bodyHex", ""), c.body);
  }
  // Six cases are marked for the control API. A seventh entry would mean a request delivered twice
  // or one that belonged elsewhere.
  EXPECT_EQ(seen.size(), 6u) << "each control request once";
  // The filter covers only the page's origin, so this request is recorded once as unfiltered and
  // has no response from the window.
  EXPECT_EQ(fake.Events("unfiltered", "other").size(), 1u);
  EXPECT_FALSE(fake.Response("other"));
  const std::vector<json::Value> cancelled = fake.Events("navigation-cancelled");
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0].at("uri"), "https://example.com/");
  // Marking the event as handled keeps the web view from opening a window of its own for it.
  EXPECT_EQ(fake.Events("new-window").front().at("handled"), true);
  EXPECT_TRUE(fake.Calls("unexpected").empty()) << fake.Calls("unexpected").front().dump();
  EXPECT_TRUE(run.QuitAndWait());
}

// The answers hold one another back until all twenty are in progress, so the test passes only if
// they truly overlap.
TEST(WinWebViewWindow, TwentyRequestsAtOnceAreAllAnsweredEachOnATaskOfItsOwn) {
  SKIP_WITHOUT_WEBVIEW2();
  constexpr int kRequests = 20;
  std::string requests;
  for (int i = 0; i < kRequests; ++i) {
    requests += "r" + std::to_string(i) + " GET https://velmora.invalid/api/slow/" +
                std::to_string(i) + "|";
  }
  FakeWebView2 fake("", requests);
  ControlApi control;
  // Each answer waits until all twenty are being answered at once: only
  // requests on tasks of their own can all get there.
  auto gate = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  // Guarded by the gate's mutex. Both objects are captured by value as shared pointers, so the
  // handler keeps them alive itself.
  auto inside = std::make_shared<int>(0);
  control.answer_ = [gate, inside](const api::Request& request) {
    std::unique_lock lock(gate->first);
    ++*inside;
    gate->second.notify_all();
    // Waiting releases the mutex, which lets the next request in. Served one after another, the
    // first would find a count of 1 until the limit ran out and answer 500.
    const bool together =
        gate->second.wait_for(lock, kWait, [&] { return *inside >= kRequests; });
    api::Reply reply;
    reply.status = together ? 200 : 500;
    reply.body = request.path;
    return reply;
  };
  WindowRun run(control.Handler());
  // Twenty answers and the page's document make 21.
  ASSERT_TRUE(WaitUntil([&] { return fake.Events("response").size() >= kRequests + 1; }, kWait))
      << fake.Events("response").size();
  for (int i = 0; i < kRequests; ++i) {
    const std::optional<json::Value> response = fake.Response("r" + std::to_string(i));
    ASSERT_TRUE(response) << i;
    EXPECT_EQ(response->at("status"), 200) << i;
    // Each answer carries its own path, so an answer delivered to the wrong request would show
    // here.
    EXPECT_EQ(Unhex(response->at("body").get<std::string>()), "/api/slow/" + std::to_string(i));
  }
  EXPECT_TRUE(run.QuitAndWait());
}

// The request's handler blocks inside the file dialog while the test's thread asks for the quit.
// The run has to end all the same, and the handler has to get its answer.
TEST(WinWebViewWindow, AQuitClosesTheOpenFileDialogOverTheWindowFirst) {
  SKIP_WITHOUT_WEBVIEW2();
  FakeWebView2 fake("", "pick POST https://velmora.invalid/api/pick");
  ControlApi control;
  // The handler needs the run, but the run is built from the handler. The pointer closes the
  // circle: the start-up is held until it is set, so no page request can arrive while it is still
  // null.
  std::atomic<WindowRun*> running = nullptr;
  std::atomic<bool> answered = false;
  // Starts as a text no dialog returns, so that a handler that never answered is told apart from a
  // cancelled dialog, which gives an empty string.
  std::string picked = "not answered";
  std::mutex pickedMu;
  control.answer_ = [&](const api::Request&) {
    const WindowContextPtr context = running.load()->Context();
    Result<std::string> chosen = context->openFile(api::OpenFileDialog{
        .title = "Выберите приложение", .filterName = "Программы (*.exe)", .filterPattern = "*.exe"});
    {
      std::lock_guard lock(pickedMu);
      picked = chosen ? *chosen : "error: " + chosen.error().message();
    }
    // Set after `picked` is stored, so a test that sees true finds the final text.
    answered = true;
    return api::Reply{};
  };
  WindowRun run(control.Handler(), /*holdStartup=*/true);
  running = &run;
  ASSERT_NE(run.Context(), nullptr);
  run.ReleaseStartup();
  HWND dialog = nullptr;
  ASSERT_TRUE(WaitUntil(
      [&] { return (dialog = TopLevelWindow(GetCurrentProcessId(), L"", L"Выберите приложение")); },
      kWait));
  // Shown over the program's window, which it holds disabled meanwhile.
  EXPECT_EQ(GetWindow(dialog, GW_OWNER), mainWindow());
  // A modal dialog disables its owner, which shows that it really belongs to the program's window.
  EXPECT_TRUE(WaitUntil([&] { return !IsWindowEnabled(mainWindow()); }, kWait));

  ASSERT_TRUE(run.QuitAndWait()) << "the run did not end with the dialog open";
  EXPECT_TRUE(run.Result());
  EXPECT_FALSE(IsWindow(dialog));
  // The request is answered on a task of its own, which may finish a little after Run has
  // returned.
  ASSERT_TRUE(WaitUntil([&] { return answered.load(); }, kWait));
  std::lock_guard lock(pickedMu);
  EXPECT_EQ(picked, "") << "a dialog closed by the quit answers as cancelled";
}

// The browser's window the fall-back opens: its address, for the default
// browser (Edge is "not installed" here).
class BrowserFallback {
 public:
  // The hook records each address in place of opening a browser. It captures `this`, so the
  // destructor must remove it before the list goes.
  BrowserFallback() {
    detail::SetBrowserProgramForTest("");
    detail::SetDefaultBrowserForTest([this](const std::string& address) {
      std::lock_guard lock(mu_);
      addresses_.push_back(address);
    });
  }
  ~BrowserFallback() {
    detail::SetDefaultBrowserForTest(nullptr);
    detail::SetBrowserProgramForTest(std::nullopt);
  }
  std::vector<std::string> Addresses() {
    std::lock_guard lock(mu_);
    return addresses_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> addresses_;
};

TEST(WinWebViewWindow, FallsBackToTheBrowsersWindowSayingWhy) {
  SKIP_WITHOUT_WEBVIEW2();
  // Shortens the limit from its usual 20 seconds for the two cases that never answer. The "1.5 s"
  // in their expected messages comes from this value.
  detail::SetWebViewStartLimitForTest(1500ms);
  struct Case {
    const char* mode;
    std::string loader;
    const char* why;
  };
  // Each row breaks the start at a different point: loader, runtime, environment or controller,
  // the last two both by an error and by never coming. `mode` goes to the fake runtime, and `why`
  // is the beginning of the reason expected in the log.
  const std::vector<Case> cases = {
      {"missing", FakeWebView2::Loader(), "no WebView2 runtime is installed (0x80070002)"},
      // The SDK's own loader, on a machine without a runtime.
      {"", BesideTests(VELMORA_WIN_SDK_WEBVIEW2), "no WebView2 runtime is installed"},
      {"environment-fails", FakeWebView2::Loader(),
       "the web view's environment failed (0x80070005)"},
      {"environment-never", FakeWebView2::Loader(),
       "the web view's environment did not come within 1.5 s"},
      {"controller-fails", FakeWebView2::Loader(), "the web view's controller failed (0x80004005)"},
      {"controller-never", FakeWebView2::Loader(),
       "the web view's controller did not come within 1.5 s"},
      {"", "C:\\nowhere\\WebView2Loader.dll", "the WebView2 loader C:\\nowhere\\WebView2Loader.dll "
                                              "could not be loaded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.loader);
    LogLines log;
    FakeWebView2 fake(c.mode);
    BrowserFallback browser;
    ControlApi control;
    {
      // The inner block ends the run, and joins its thread, while the log, the fake runtime and
      // the browser hook are still in place.
      WindowRun run(control.Handler(), false, c.loader);
      ASSERT_NE(run.Context(), nullptr);
      ASSERT_TRUE(WaitUntil([&] { return browser.Addresses().size() == 1; }, kWait)) << log.Text();
      const std::string address = browser.Addresses().front();
      // The port differs from run to run, so only the loopback address before it is compared.
      EXPECT_EQ(address.rfind("http://127.0.0.1:", 0), 0u) << address;
      EXPECT_NE(address.find(kCodeFragment), std::string::npos) << address;
      // The closing bracket is left out, so `why` need only be how the reason begins. That lets
      // the SDK loader's row give the message without an error code.
      EXPECT_TRUE(log.Has("window: no embedded web view (" + std::string(c.why)))
          << log.Text();
      EXPECT_TRUE(log.Has("; the page opens in the browser's window")) << log.Text();
      EXPECT_EQ(mainWindow(), nullptr) << "the embedded window is gone";
      EXPECT_TRUE(run.QuitAndWait());
      EXPECT_TRUE(run.Result());
      // Falling back must not call the start-up again: one run has one start-up and one shutdown,
      // whichever window it ends up with.
      EXPECT_EQ(run.Startups(), 1);
      EXPECT_EQ(run.Shutdowns(), 1);
    }
  }
  // Gives the tests that follow in this process the ordinary limit again.
  detail::SetWebViewStartLimitForTest(std::nullopt);
}

}  // namespace
}  // namespace velmora::app::win_shell
