#include "app/win/shell.h"

#include <windows.h>
#include <shellapi.h>

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

#include "app/headless.h"
#include "app/local_server.h"
#include "app/tray.h"
#include "app/win/console.h"
#include "app/win/file_dialog.h"
#include "app/win/page_window.h"
#include "app/win/single_instance.h"
#include "app/win/tray.h"
#include "common/log.h"
#include "platform/win/wide.h"

namespace velmora::app::win_shell {

namespace {

// Guards quitRequested: the context's quit sets it, the run waits for it.
struct RunState {
  std::mutex mu;
  std::condition_variable changed;
  bool quitRequested = false;

  void quit() {
    std::lock_guard lock(mu);
    quitRequested = true;
    changed.notify_all();
  }
};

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

  auto state = std::make_shared<RunState>();
  std::stop_source done;
  auto context = std::make_shared<WindowContext>();
  context->done = done.get_token();
  context->quit = [state] { state->quit(); };
  context->openFile = OpenFile;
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

  {
    std::unique_lock lock(state->mu);
    state->changed.wait(lock, [&] { return state->quitRequested; });
  }
  done.request_stop();
  options.shutdown(context);
  server->Stop();
  return Ok();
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

}  // namespace velmora::app::win_shell
