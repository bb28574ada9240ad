#include "app/win/shell.h"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "app/headless.h"
#include "app/local_server.h"
#include "app/tray.h"
#include "app/win/console.h"
#include "app/win/file_dialog.h"
#include "app/win/page_window.h"
#include "app/win/single_instance.h"
#include "app/win/tray.h"
#include "app/win/webview_loader.h"
#include "app/win/webview_window.h"
#include "common/log.h"
#include "platform/folders.h"
#include "platform/paths.h"
#include "platform/win/wide.h"

namespace velmora::app::win_shell {

namespace {

// How long the end of a run waits for the open-file dialogs to close and for
// the local server to stop, before it ends all the same (the process then
// ends with it): well within the quit watchdog's 8 seconds.
constexpr auto kEndLimit = std::chrono::seconds(3);

// Guards startLimitOverride.
std::mutex limitMu;
std::optional<std::chrono::milliseconds> startLimitOverride;

std::chrono::milliseconds webViewStartLimit() {
  std::lock_guard lock(limitMu);
  return startLimitOverride.value_or(kWebViewStartLimit);
}

// Set by the context's quit; the run waits for it.
struct RunState {
  RunState() : quitRequested(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~RunState() {
    if (quitRequested != nullptr) CloseHandle(quitRequested);
  }
  RunState(const RunState&) = delete;
  RunState& operator=(const RunState&) = delete;

  void quit() { SetEvent(quitRequested); }
  // Waits for the quit, serving this thread's messages meanwhile: the thread
  // is in a single-threaded apartment, where a web view that gave up may still
  // have left something that is sent messages.
  void wait() {
    for (;;) {
      const DWORD woke =
          MsgWaitForMultipleObjectsEx(1, &quitRequested, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
      if (woke != WAIT_OBJECT_0 + 1) return;  // the quit, or a failed wait
      MSG message;
      while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
      }
    }
  }

  HANDLE quitRequested;
};

// The open-file dialogs closed, waiting up to kEndLimit.
void closeFileDialogs() {
  const auto deadline = std::chrono::steady_clock::now() + kEndLimit;
  while (CloseFileDialogs() != 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      log::Line("window: an open-file dialog did not close; the run ends all the same");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The web view's profile: below the local application data of the user the
// program runs as.
Result<std::string> userDataFolder() {
  Result<std::string> local = platform::GetKnownFolder(platform::KnownFolder::LocalAppData);
  if (!local) return Fail("no local application data folder", local.error());
  return platform::JoinPath({*local, "Velmora", "WebView2"});
}

// The program's window with the embedded web view, or why there is none.
Result<std::unique_ptr<EmbeddedWindow>> openEmbeddedWindow(const WindowOptions& options) {
  if (!HasWebView2()) return Fail("this build has no WebView2 window");
  Result<std::string> loader = PlaceWebView2Loader();
  if (!loader) return Fail(loader.error());
  Result<std::string> profile = userDataFolder();
  if (!profile) return Fail(profile.error());
  return EmbeddedWindow::Open(EmbeddedWindowOptions{
      .title = options.title,
      .width = options.width,
      .height = options.height,
      .minWidth = options.minWidth,
      .minHeight = options.minHeight,
      .hideOnClose = options.hideOnClose,
      .background = options.background,
      .loaderPath = *loader,
      .userDataFolder = *profile,
      .startLimit = webViewStartLimit(),
  });
}

// The embedded window as the context's functions reach it: from any thread,
// and only while it exists (a second start or the tray may ask it to show as
// the run ends).
class WindowLink {
 public:
  explicit WindowLink(EmbeddedWindow* window) : window_(window) {}
  void show() {
    std::lock_guard lock(mu_);
    if (window_ != nullptr) window_->Show();
  }
  void quit() {
    std::lock_guard lock(mu_);
    if (window_ != nullptr) window_->Quit();
  }
  void* handle() {
    std::lock_guard lock(mu_);
    return window_ != nullptr ? window_->Handle() : nullptr;
  }
  void cut() {
    std::lock_guard lock(mu_);
    window_ = nullptr;
  }

 private:
  std::mutex mu_;
  EmbeddedWindow* window_;
};

// The run in the embedded window, on this thread (the window's).
Status runEmbedded(const WindowOptions& options, EmbeddedWindow& window) {
  log::Line("window: the page opens in the embedded web view");
  auto link = std::make_shared<WindowLink>(&window);
  std::stop_source done;
  auto context = std::make_shared<WindowContext>();
  context->done = done.get_token();
  context->show = [link] { link->show(); };
  context->quit = [link] { link->quit(); };
  context->openFile = [link](const api::OpenFileDialog& settings) {
    return OpenFile(settings, link->handle());
  };
  context->tray = MakeTray(TrayOptions{
      .leftClickItem = kTrayOpenItem,
      // Windows ends the process once this returns: the clean-up runs first.
      .onSessionEnd =
          [&options, link] {
            log::Line("the session ends; quitting");
            if (options.onQuitSignal) options.onQuitSignal();
            link->quit();
          },
  });
  const api::RequestHandler handler = options.middleware(PageFiles(""));

  // The start-up runs off the window's thread, so the window paints
  // meanwhile; the page loads only once it has returned and the hooks are in
  // place.
  std::thread starting([&options, context, &window, handler] {
    options.startup(context);
    window.Load(handler);
  });
  window.Run();
  done.request_stop();
  starting.join();
  options.shutdown(context);
  closeFileDialogs();
  link->cut();
  return Ok();
}

// The run in the browser's window, with the page on 127.0.0.1.
Status runInBrowser(const WindowOptions& options) {
  auto state = std::make_shared<RunState>();
  std::stop_source done;
  auto context = std::make_shared<WindowContext>();
  context->done = done.get_token();
  context->quit = [state] { state->quit(); };
  context->openFile = [](const api::OpenFileDialog& settings) { return OpenFile(settings); };
  context->tray = MakeTray(TrayOptions{
      .leftClickItem = kTrayOpenItem,
      // Windows ends the process once this returns: the clean-up runs first.
      .onSessionEnd =
          [&options, state] {
            log::Line("the session ends; quitting");
            if (options.onQuitSignal) options.onQuitSignal();
            state->quit();
          },
  });

  Result<std::string> token = NewToken();
  if (!token) return Fail(token.error());
  auto server = std::make_shared<LocalServer>(options.middleware(PageFiles("")), *token);
  // The browser is given an address that opens the page once: its command
  // line, which other processes can read, opens nothing later. (A show that
  // comes as the run ends, from a second start, finds no server.)
  auto page = std::make_shared<PageWindow>(PageWindowOptions{
      .title = options.title,
      .width = options.width,
      .height = options.height,
      .pageAddress = [weak = std::weak_ptr<LocalServer>(server)]() -> Result<std::string> {
        const std::shared_ptr<LocalServer> serving = weak.lock();
        if (!serving) return Fail("the application has ended");
        return serving->OneTimePageUrl();
      },
  });
  context->show = [page] { page->Show(); };

  // The page may send requests only once the start-up has installed the hooks.
  options.startup(context);
  if (Status started = server->Start(); !started) {
    done.request_stop();
    options.shutdown(context);
    return started;
  }
  page->Show();

  state->wait();
  done.request_stop();
  options.shutdown(context);
  // A request still waiting for a dialog would hold the server's stop: the
  // dialogs close first, and the server gets a few seconds, after which the
  // process ends with it still stopping.
  closeFileDialogs();
  std::packaged_task<void()> stop([server = std::move(server)] { server->Stop(); });
  std::future<void> stopped = stop.get_future();
  std::thread(std::move(stop)).detach();
  if (stopped.wait_for(kEndLimit) != std::future_status::ready) {
    log::Line("window: the local server did not stop in time; the run ends all the same");
  }
  return Ok();
}

}  // namespace

Status Run(const WindowOptions& options) {
  Result<std::unique_ptr<SingleInstance>> instance =
      SingleInstance::Acquire(options.singleInstanceId, [&options] {
        if (options.onSecondLaunch) options.onSecondLaunch();
      });
  if (!instance) return Fail(instance.error());
  if (!*instance) {
    std::printf("%s\n", std::string(kAlreadyRunsLine).c_str());
    std::fflush(stdout);
    return Ok();
  }
  // From here on the application runs on its own, in the tray.
  DetachParentConsole();

  // This thread is the window's: the web view needs a single-threaded
  // apartment on it.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  Result<std::unique_ptr<EmbeddedWindow>> window =
      SUCCEEDED(com) ? openEmbeddedWindow(options)
                     : Result<std::unique_ptr<EmbeddedWindow>>(
                           Fail("COM could not be initialised on the window's thread"));
  if (window) {
    Status ran = runEmbedded(options, **window);
    window->reset();
    return ran;
  }
  log::Printf("window: no embedded web view ({}); the page opens in the browser's window",
              window.error().message());
  return runInBrowser(options);
}

std::vector<std::string> ProcessArguments() {
  std::vector<std::string> args;
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
  if (argv == nullptr) return args;
  for (int i = 0; i < count; ++i) args.push_back(platform::win::Narrow(argv[i]));
  LocalFree(argv);
  return args;
}

namespace detail {

void SetWebViewStartLimitForTest(std::optional<std::chrono::milliseconds> limit) {
  std::lock_guard lock(limitMu);
  startLimitOverride = limit;
}

}  // namespace detail

}  // namespace velmora::app::win_shell
