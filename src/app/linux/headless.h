#pragma once

// The window framework when no display can be opened: the same start-up,
// monitor and exit without a window, the tray a no-op, and the page with its
// /api/ on 127.0.0.1 and a free port, behind a random token of this run that
// the printed address carries. SIGINT and SIGTERM quit the application.

#include <atomic>
#include <functional>
#include <string_view>
#include <thread>

#include "app/window.h"
#include "common/error.h"

namespace velmora::app::linux_shell {

// The line printed on standard output once the page is served, before the
// address.
inline constexpr std::string_view kHeadlessAddressLine = "Velmora (no display): the page is at ";

Status RunHeadless(const WindowOptions& options);

// SIGINT and SIGTERM blocked on the calling thread (and on every thread it
// starts afterwards), so that one thread can wait for them.
void BlockQuitSignals();

// Calls `onSignal` on a thread of its own for every SIGINT or SIGTERM until the
// object ends. BlockQuitSignals must have run before any thread started.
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
