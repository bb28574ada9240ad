#include "app/linux/headless.h"

#include <pthread.h>
#include <signal.h>

#include <memory>
#include <string>
#include <utility>

#include "app/headless.h"
#include "app/linux/single_instance.h"
#include "common/log.h"

namespace velmora::app::linux_shell {

namespace {

sigset_t quitSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Closing the terminal of a run must not leave the system proxy pointing at
  // a program that is gone.
  sigaddset(&set, SIGHUP);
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
  HeadlessSystem system;
  system.watchQuitEvents = [](std::function<void()> onQuit) -> Held {
    BlockQuitSignals();
    return std::make_shared<QuitSignalWaiter>(std::move(onQuit));
  };
  system.acquireSingleInstance = AcquireHeld<SingleInstance>;
  return app::RunHeadless(options, system);
}

}  // namespace velmora::app::linux_shell
