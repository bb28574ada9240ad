#include "app/linux/headless.h"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

#include "app/linux/single_instance.h"
#include "app/local_server.h"
#include "common/log.h"

namespace velmora::app::linux_shell {

namespace {

sigset_t quitSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockQuitSignals() {
  const sigset_t set = quitSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

QuitSignalWaiter::QuitSignalWaiter(std::function<void()> onSignal)
    : thread_([this, onSignal = std::move(onSignal)] {
        const sigset_t set = quitSignals();
        for (;;) {
          int signal = 0;
          if (sigwait(&set, &signal) != 0) continue;
          if (ending_) return;
          log::Printf("received signal {}; quitting", signal);
          try {
            onSignal();
          } catch (...) {
            log::Line("quitting on a signal failed");
          }
        }
      }) {}

QuitSignalWaiter::~QuitSignalWaiter() {
  ending_ = true;
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

Status RunHeadless(const WindowOptions& options) {
  BlockQuitSignals();
  // Guards quitRequested: set by the context's quit, waited for below.
  struct QuitState {
    std::mutex mu;
    std::condition_variable changed;
    bool quitRequested = false;
    std::string pageUrl;
  };
  auto state = std::make_shared<QuitState>();

  Result<std::unique_ptr<SingleInstance>> instance =
      SingleInstance::Acquire(options.singleInstanceId, [&options] {
        if (options.onSecondLaunch) options.onSecondLaunch();
      });
  if (!instance) return Fail(instance.error());
  if (!*instance) {
    std::printf("Velmora already runs: its window was asked to show itself\n");
    return Ok();
  }

  Result<std::string> token = NewToken();
  if (!token) return Fail(token.error());
  LocalServer server(options.middleware(PageFiles("")), *token);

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
    log::Printf("show window: there is no display; the page is at {}", state->pageUrl);
  };
  QuitSignalWaiter signals([&options, context] {
    if (options.onQuitSignal) options.onQuitSignal();
    // Also before the start-up has stored the window: the run ends either way.
    context->quit();
  });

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

}  // namespace velmora::app::linux_shell
