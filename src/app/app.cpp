#include "app/app.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include "api/endpoints.h"
#include "api/helpers.h"
#include "api/hooks.h"
#include "app/autostart.h"
#include "app/cleanup.h"
#include "app/once.h"
#include "app/shell_ops.h"
#include "app/tray.h"
#include "common/clock.h"
#include "common/log.h"
#include "corp/watchdog.h"
#include "monitor/state.h"
#include "session/network_change.h"
#include "session/share_runtime.h"
#include "updater/helper.h"
#include "winutil/autostart.h"

// The host of the product's update server, a setting of the build; without one
// the self-updater has no server.
#ifndef VELMORA_UPDATE_HOST
#define VELMORA_UPDATE_HOST ""
#endif

namespace velmora::app {

namespace {

using namespace std::chrono_literals;

constexpr clock::Duration kQuitWatchdogLimit = 8s;

OnceGuard quitOnce;
OnceGuard finishShutdownOnce;
OnceGuard trayStopOnce;

// Guards exitAck: closed once by finishShutdown, waited for by the quit
// watchdog.
std::mutex exitAckMu;
std::stop_source exitAck;

std::stop_token exitAcknowledged() {
  std::lock_guard lock(exitAckMu);
  return exitAck.get_token();
}

// Guards tasks: the shell's background tasks (orchestration, LAN waiter, tray
// and its click loop, quit watchdog), joined only by tests.
std::mutex tasksMu;
std::list<std::thread> tasks;

// Runs `task` on a thread of its own; what it throws is logged.
void spawnTask(const char* name, std::function<void()> task) {
  std::lock_guard lock(tasksMu);
  tasks.emplace_back([name, task = std::move(task)] {
    try {
      task();
    } catch (const std::exception& e) {
      log::Printf("{}: unexpected failure: {}", name, e.what());
    } catch (...) {
      log::Printf("{}: unexpected failure", name);
    }
  });
}

// Guards the tray's clicks, its stop and the facility in use.
std::mutex trayMu;
std::condition_variable trayChanged;
std::deque<int> trayClicks;
bool trayStopped = false;
std::shared_ptr<TrayFacility> runningTray;

// Waits for the next click; -1 once the tray is stopped.
int nextTrayClick() {
  std::unique_lock lock(trayMu);
  trayChanged.wait(lock, [] { return trayStopped || !trayClicks.empty(); });
  if (trayStopped) return -1;
  const int id = trayClicks.front();
  trayClicks.pop_front();
  return id;
}

void trayClickLoop(WindowContextPtr context) {
  for (;;) {
    const int id = nextTrayClick();
    if (id < 0) return;
    if (id == kTrayOpenItem) showWindow(context);
    if (id == kTrayQuitItem) {
      quitApp(context);
      return;
    }
  }
}

// The update server base: https, the build's host, path /api/v1.
std::string updateServerBase() {
  const std::string host = VELMORA_UPDATE_HOST;
  return host.empty() ? "" : "https://" + host + "/api/v1";
}

// The reply to a changing request once the exit clean-up has run.
api::Reply stoppedReply(const api::Request& request) {
  api::RouteTable table;
  api::AddRoute(table, request.path, [](const api::Request&, api::Reply& reply) {
    api::writeJSON(reply, 200,
                   json::Value{{"ok", false}, {"msg", std::string(session::kNetworkChangesStopped)}});
  });
  return api::MakeHandler(std::move(table))(request);
}

}  // namespace

void App::startup(WindowContextPtr windowContext) {
  // 1. The window context.
  context = windowContext;
  storeWindowContext(windowContext);
  // 2. The flags.
  clearStartFlags();
  // 3. The job object.
  if (Status job = ops().initJobObject(); !job) {
    log::Printf("Job Object unavailable; tracked child cleanup will be used: {}",
                job.error().message());
  }
  // 4. The control service's hooks.
  api::AppContext appContext;
  if (windowContext) {
    appContext.quit = windowContext->quit;
    appContext.openFile = windowContext->openFile;
  }
  api::SetAppContext(std::move(appContext));
  api::SetAppVersion(std::string(kAppVersion));
  api::SetCleanupNetwork(cleanupNetwork);
  session::SetNetworkAutostartCanceler(cancelNetworkAutostart);
  session::SetShareAutostartCanceler(cancelShareAutostart);
  api::SetQuitApp([windowContext] { quitApp(windowContext); });
  // 5. The update server.
  ops().setUpdateServer(updateServerBase());
  // 6-8. Folders, the autostart entry, the legacy corporate task.
  if (Status dirs = ops().ensureDirs(); !dirs) {
    log::Printf("ensure dirs: {}", dirs.error().message());
  }
  if (Status migrated = ops().migrateAutostart(); !migrated) {
    log::Printf("app autostart migration: {}", migrated.error().message());
  }
  if (Status legacy = ops().cleanupLegacyCorpTask(); !legacy) {
    log::Printf("legacy Corp task cleanup: {}", legacy.error().message());
  }
  // 9-13. What an earlier run may have left, without the network-change mutex.
  (void)ops().setSystemProxy(false, "");
  (void)ops().unblockQUIC();
  (void)ops().disableLANShare();
  if (Status stopped = ops().stopCore(); !stopped) {
    log::Printf("startup stale Xray/TUN cleanup: {}", stopped.error().message());
  }
  if (Status bypass = ops().removeTunBypass(); !bypass) {
    log::Printf("stale Corp TUN bypass cleanup: {}", bypass.error().message());
  }
  ops().disableForwarder();
  // 14. The carried runtime files.
  if (!ops().extractAssets()) {
    log::Line("embedded runtime asset verification failed; reinstall Velmora before connecting");
  }
  // 15. The tray.
  spawnTask("tray", [windowContext] { startTray(windowContext); });
  // 16-17. The monitor's runners, then the monitor.
  monitor::SetNetworkChangeRunner(
      [](const monitor::NetworkStep& step) { session::RunNetworkChange(step); });
  if (ops().failoverSwitch) monitor::SetFailoverSwitchRunner(ops().failoverSwitch);
  ops().startMonitor();
  // 18. Sharing shows as waiting from the first status read.
  if (ops().appSettings().autoshare_devices) session::SetShareAutostartWaiting(true);
  // 19. The network orchestration.
  spawnTask("startup network orchestration", runStartupOrchestration);
}

void App::shutdown(WindowContextPtr) {
  cleanupNetwork();
  finishShutdown();
}

void runStartupOrchestration() {
  try {
    const config::AppSettings settings = ops().appSettings();
    bool shareContinues = false;
    if (!isNetworkAutostartCancelled() && !isAppStopping()) {
      session::RunNetworkChange([&] {
        if (isNetworkAutostartCancelled() || isAppStopping()) return;
        shareContinues = startNetworkAutostart(settings);
      });
    }
    if (shareContinues && !finishShareAutostartImmediatelyIfReady()) {
      spawnTask("share autostart", finishShareAutostartWhenLANReady);
    }
    if (!isAppStopping()) {
      session::RunNetworkChange([] {
        if (!isAppStopping()) recoverCorpAtStartup();
      });
    }
  } catch (const std::exception& e) {
    log::Printf("startup network orchestration panic recovered: {}", e.what());
  } catch (...) {
    log::Line("startup network orchestration panic recovered: unknown failure");
  }
}

bool IsControlApiPath(std::string_view path) {
  return path.size() > 4 && path.substr(0, 5) == "/api/";
}

api::RequestHandler requestMiddleware(api::RequestHandler controlApi, api::RequestHandler assets) {
  return [controlApi = std::move(controlApi),
          assets = std::move(assets)](const api::Request& request) {
    if (!IsControlApiPath(request.path)) return assets(request);
    // Once the exit clean-up has run, nothing may change the system again: the
    // page's changes (POST) are refused outright; reads are still served.
    if (request.method == "POST" && session::NetworkChangesStopped()) {
      return stoppedReply(request);
    }
    api::Reply reply = controlApi(request);
    // A change refused under the network-change mutex (it waited while the
    // clean-up ran, or an endpoint that changes on every method) leaves its
    // reply unwritten: it answers the same error.
    if (reply.body.empty() && session::NetworkChangesStopped()) return stoppedReply(request);
    return reply;
  };
}

WindowOptions windowOptions(App& app, api::RequestHandler controlApi) {
  WindowOptions o;
  o.title = "Velmora";
  o.width = 1100;
  o.height = 760;
  o.minWidth = 900;
  o.minHeight = 600;
  o.hideOnClose = true;
  o.background = Rgba{10, 11, 18, 255};
  o.singleInstanceId = std::string(kSingleInstanceId);
  // A second start: its command line and folder are ignored; the window comes
  // forward.
  o.onSecondLaunch = [] {
    if (WindowContextPtr context = storedWindowContext(); context && context->show) {
      context->show();
    }
  };
  o.middleware = [controlApi = std::move(controlApi)](api::RequestHandler assets) {
    return requestMiddleware(controlApi, std::move(assets));
  };
  o.startup = [&app](WindowContextPtr context) { app.startup(std::move(context)); };
  o.shutdown = [&app](WindowContextPtr context) { app.shutdown(std::move(context)); };
  o.onQuitSignal = [] { quitApp(storedWindowContext()); };
  return o;
}

void showWindow(const WindowContextPtr& context) {
  if (context && context->show) context->show();
}

void startTray(WindowContextPtr context) {
  std::shared_ptr<TrayFacility> tray = context ? context->tray : nullptr;
  if (!tray || !tray->run) return;
  {
    std::lock_guard lock(trayMu);
    if (trayStopped) return;
    runningTray = tray;
  }
  auto onReady = [tray, context] {
    if (tray->setTooltip) tray->setTooltip(std::string(kTrayTooltip));
    if (const std::string_view icon = TrayIcon(); !icon.empty() && tray->setIcon) {
      tray->setIcon(icon);
    }
    if (tray->addItem) {
      tray->addItem(kTrayOpenItem, std::string(kTrayOpenTitle), std::string(kTrayOpenTooltip));
    }
    if (tray->addSeparator) tray->addSeparator();
    if (tray->addItem) {
      tray->addItem(kTrayQuitItem, std::string(kTrayQuitTitle), std::string(kTrayQuitTooltip));
    }
    spawnTask("tray click loop", [context] { trayClickLoop(context); });
  };
  auto onClick = [](int id) {
    std::lock_guard lock(trayMu);
    trayClicks.push_back(id);
    trayChanged.notify_all();
  };
  tray->run(onReady, onClick);
}

void stopTray() {
  trayStopOnce.Run([] {
    std::shared_ptr<TrayFacility> tray;
    {
      std::lock_guard lock(trayMu);
      trayStopped = true;
      tray = std::move(runningTray);
      trayChanged.notify_all();
    }
    if (tray && tray->quit) tray->quit();
  });
}

void quitApp(WindowContextPtr context) {
  quitOnce.Run([&] {
    cleanupNetwork();
    if (context && context->quit) context->quit();
    const std::stop_token acknowledged = exitAcknowledged();
    spawnTask("quit watchdog", [acknowledged] {
      if (!clock::SleepFor(kQuitWatchdogLimit, acknowledged)) return;
      log::Line(kQuitWatchdogLine);
      stopTray();
      ops().exitProcess(0);
    });
  });
}

void finishShutdown() {
  finishShutdownOnce.Run([] {
    stopTray();
    std::lock_guard lock(exitAckMu);
    exitAck.request_stop();
  });
}

int Main(const std::vector<std::string>& args, const WindowFramework& framework) {
  // The helper modes run without a window, before anything else.
  if (updater::RunHelperFromArgs(args)) return 0;
  if (const winutil::AutostartHelperOutcome helper = winutil::RunAutostartHelperFromArgs(args);
      helper.handled) {
    return helper.exitCode;
  }
  if (corp::RunSplitWatchdogFromArgs(args)) return 0;

  App app;
  const WindowOptions options = windowOptions(app, api::Handler());
  if (Status ran = framework(options); !ran) {
    // The launcher must see that the program did not run.
    std::printf("Error: %s\n", ran.error().message().c_str());
    std::fflush(stdout);
    return 1;
  }
  return 0;
}

namespace detail {

void JoinAppTasksForTest() {
  for (;;) {
    std::thread task;
    {
      std::lock_guard lock(tasksMu);
      if (tasks.empty()) return;
      task = std::move(tasks.front());
      tasks.pop_front();
    }
    if (task.joinable()) task.join();
  }
}

void ResetAppForTest() {
  JoinAppTasksForTest();
  quitOnce.ResetForTest();
  finishShutdownOnce.ResetForTest();
  trayStopOnce.ResetForTest();
  {
    std::lock_guard lock(exitAckMu);
    exitAck = std::stop_source();
  }
  {
    std::lock_guard lock(trayMu);
    trayClicks.clear();
    trayStopped = false;
    runningTray.reset();
  }
  storeWindowContext(nullptr);
  clearStartFlags();
  ResetCleanupForTest();
}

}  // namespace detail

}  // namespace velmora::app
