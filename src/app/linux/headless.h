#pragma once

// The headless run (app/headless.h) on Linux, when no display can be opened:
// the single instance of single_instance.h, and SIGINT, SIGTERM and SIGHUP
// (the terminal closed) quit the application, with its clean-up.

#include <atomic>
#include <functional>
#include <thread>

#include "app/window.h"
#include "common/error.h"

namespace velmora::app::linux_shell {

Status RunHeadless(const WindowOptions& options);

// SIGINT, SIGTERM and SIGHUP blocked on the calling thread (and on every thread
// it starts afterwards), so that one thread can wait for them.
void BlockQuitSignals();

// Calls `onSignal` on a thread of its own for every SIGINT, SIGTERM or SIGHUP
// until the object ends. BlockQuitSignals must have run before any thread started.
class QuitSignalWaiter {
 public:
  explicit QuitSignalWaiter(std::function<void()> onSignal);
  ~QuitSignalWaiter();
  QuitSignalWaiter(const QuitSignalWaiter&) = delete;
  QuitSignalWaiter& operator=(const QuitSignalWaiter&) = delete;

 private:
  std::atomic<bool> ending_ = false;
  std::thread thread_;
};

}  // namespace velmora::app::linux_shell
