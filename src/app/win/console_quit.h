#pragma once

// The console's control events that ask the process to end (Ctrl+C,
// Ctrl+Break, the console window closed, log-off, shut-down) quit the
// application, as SIGINT and SIGTERM do on Linux.

#include <functional>

namespace velmora::app::win_shell {

// While it lives, `onQuit` is called for each such event, on the thread the
// system starts for it; the event counts as handled once `onQuit` returns.
// (After a close, log-off or shut-down event the system ends the process when
// the call returns, so `onQuit` does the clean-up itself.) The
// destructor waits for a call under way. One watcher at a time.
class ConsoleQuitWatcher {
 public:
  explicit ConsoleQuitWatcher(std::function<void()> onQuit);
  ~ConsoleQuitWatcher();
  ConsoleQuitWatcher(const ConsoleQuitWatcher&) = delete;
  ConsoleQuitWatcher& operator=(const ConsoleQuitWatcher&) = delete;
};

}  // namespace velmora::app::win_shell
