#pragma once

// The top of the process: the entry with its helper modes, the application
// object the window framework drives (start-up and shut-down), the start-up
// network orchestration, the tray task, the request middleware, and the quit
// path with its watchdog.

#include <string>
#include <string_view>
#include <vector>

#include "api/handler.h"
#include "app/window.h"

namespace velmora::app {

inline constexpr std::string_view kAppVersion = "0.3.0";
inline constexpr std::string_view kSingleInstanceId = "velmora-single-instance-lock-v1";
inline constexpr std::string_view kQuitWatchdogLine =
    "window framework did not acknowledge exit after cleanup; forcing process exit";

// The application object: the framework's start-up and shut-down callbacks.
struct App {
  WindowContextPtr context;
  // Brings the process into a known state, installs the hooks, starts the
  // tray, the monitor and the network orchestration; returns when its steps
  // are done (the tasks keep running).
  void startup(WindowContextPtr windowContext);
  // The clean-up (waiting for one under way), then finishShutdown.
  void shutdown(WindowContextPtr windowContext);
};

// The start-up network orchestration: the autostart, then the corporate
// recovery, each as one network change. Runs on the caller's thread.
void runStartupOrchestration();

// The paths that go to the control API: longer than four bytes and starting
// with "/api/", case-sensitive ("/api", "/API/x" and "/apix" are page files).
bool IsControlApiPath(std::string_view path);
// The handler of every request of the page: the control API for its paths,
// the framework's asset handler for the rest. Once the exit clean-up has run, a
// change the control API would make (a POST, or a change it refused under the
// network-change mutex) is answered ok false with session::kNetworkChangesStopped.
api::RequestHandler requestMiddleware(api::RequestHandler controlApi, api::RequestHandler assets);

// The window's options, with `app` for the callbacks and `controlApi` behind
// the middleware.
WindowOptions windowOptions(App& app, api::RequestHandler controlApi);

// Un-minimises the window, then shows it.
void showWindow(const WindowContextPtr& context);
// The tray task: runs the tray of `context` until stopTray (see tray.h).
void startTray(WindowContextPtr context);
// Once: asks the tray to quit.
void stopTray();
// Once: the clean-up, the framework asked to quit, and the quit watchdog.
void quitApp(WindowContextPtr context);
// Once: the tray stopped, then the exit acknowledged.
void finishShutdown();

// The process entry after the arguments were read: a helper mode, or the
// window application run by `framework`. The exit code.
int Main(const std::vector<std::string>& args, const WindowFramework& framework);

namespace detail {
// Test-only: every once-guard, flag and task of the shell as at process start.
void ResetAppForTest();
// Test-only: returns once the tasks started so far (the orchestration, the LAN
// waiter, the tray click loop, the quit watchdog) have ended.
void JoinAppTasksForTest();
}  // namespace detail

}  // namespace velmora::app
