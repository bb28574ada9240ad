#include "app/headless.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <utility>

#include "app/local_server.h"
#include "common/log.h"

namespace velmora::app {

Status RunHeadless(const WindowOptions& options, const HeadlessSystem& system) {
  struct QuitState {
    // Guards quitRequested and baseUrl: the context's quit sets the one, the
    // run waits for it; the address is known once the server runs.
    std::mutex mu;
    std::condition_variable changed;
    bool quitRequested = false;
    std::string baseUrl;
  };
  auto state = std::make_shared<QuitState>();
  std::stop_source done;
  auto context = std::make_shared<WindowContext>();
  context->done = done.get_token();
  context->quit = [state] {
    std::lock_guard lock(state->mu);
    state->quitRequested = true;
    state->changed.notify_all();
  };
  context->show = [state] {
    std::lock_guard lock(state->mu);
    // The log is no place for the token: the address that opens the page was
    // printed once, on standard output.
    log::Printf(
        "show window: this run has no window; the page is at {}/ (the address "
        "printed at start carries its token)",
        state->baseUrl);
  };
  const Held quitEvents = system.watchQuitEvents([&options, context] {
    if (options.onQuitSignal) options.onQuitSignal();
    // Also before the start-up has stored the window: the run ends either way.
    context->quit();
  });

  Result<Held> instance = system.acquireSingleInstance(options.singleInstanceId, [&options] {
    if (options.onSecondLaunch) options.onSecondLaunch();
  });
  if (!instance) return Fail(instance.error());
  if (!*instance) {
    std::printf("%s\n", std::string(kAlreadyRunsLine).c_str());
    std::fflush(stdout);
    return Ok();
  }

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
    state->baseUrl = server.BaseUrl();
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

}  // namespace velmora::app
