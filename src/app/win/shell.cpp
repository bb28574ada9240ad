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
#include "app/win/single_instance.h"
#include "app/win/tray.h"
#include "common/log.h"
#include "platform/win/wide.h"

namespace velmora::app::win_shell {

namespace {

// Guards quitRequested and pageUrl: the context's quit sets the one and the
// run waits for it; the address is known once the server runs.
struct RunState {
  std::mutex mu;
  std::condition_variable changed;
  bool quitRequested = false;
  std::string pageUrl;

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
  context->show = [state] {
    std::lock_guard lock(state->mu);
    log::Printf("show window: the page is at {}", state->pageUrl);
  };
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
  LocalServer server(options.middleware(PageFiles("")), *token);

  // The page may send requests only once the start-up has installed the hooks.
  options.startup(context);
  if (Status started = server.Start(); !started) {
    done.request_stop();
    options.shutdown(context);
    return started;
  }
  {
    std::lock_guard lock(state->mu);
    state->pageUrl = server.PageUrl();
  }
  std::printf("%s%s\n", std::string(kHeadlessAddressLine).c_str(), server.PageUrl().c_str());
  std::fflush(stdout);

  {
    std::unique_lock lock(state->mu);
    state->changed.wait(lock, [&] { return state->quitRequested; });
  }
  done.request_stop();
  options.shutdown(context);
  server.Stop();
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
