#include "app/win/console_quit.h"

#include <windows.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "common/log.h"

namespace velmora::app::win_shell {

namespace {

// Guards onQuitEvent and callsUnderWay: set by the watcher, used by the
// system's handler threads.
std::mutex consoleMu;
std::condition_variable callsEnded;
std::shared_ptr<const std::function<void()>> onQuitEvent;
int callsUnderWay = 0;

BOOL WINAPI onConsoleControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  std::shared_ptr<const std::function<void()>> onQuit;
  {
    std::lock_guard lock(consoleMu);
    onQuit = onQuitEvent;
    if (!onQuit) return FALSE;
    ++callsUnderWay;
  }
  log::Printf("console control event {}; quitting", event);
  try {
    (*onQuit)();
  } catch (...) {
    log::Line("quitting on a console control event failed");
  }
  std::lock_guard lock(consoleMu);
  --callsUnderWay;
  callsEnded.notify_all();
  return TRUE;
}

}  // namespace

ConsoleQuitWatcher::ConsoleQuitWatcher(std::function<void()> onQuit) {
  {
    std::lock_guard lock(consoleMu);
    onQuitEvent = std::make_shared<const std::function<void()>>(std::move(onQuit));
  }
  if (!SetConsoleCtrlHandler(onConsoleControl, TRUE)) {
    log::Printf("console control events will not quit the application (error {})",
                GetLastError());
  }
}

ConsoleQuitWatcher::~ConsoleQuitWatcher() {
  SetConsoleCtrlHandler(onConsoleControl, FALSE);
  std::unique_lock lock(consoleMu);
  onQuitEvent.reset();
  callsEnded.wait(lock, [] { return callsUnderWay == 0; });
}

}  // namespace velmora::app::win_shell
