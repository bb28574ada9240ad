#include "winutil/exit_watcher.h"

#include <atomic>
#include <exception>
#include <thread>
#include <utility>

#include "common/log.h"

namespace velmora::winutil {
namespace {

// Watcher tasks that have not yet finished (their handler included).
std::atomic<int> runningWatchers = 0;

}  // namespace

bool ExitSignal::WaitFor(clock::Duration limit) const {
  if (Fired()) return true;
  clock::SleepFor(limit, source_.get_token());
  return Fired();
}

void WatchProcess(std::string owner, platform::Process process, std::shared_ptr<ExitSignal> exited,
                  ExitHandler onExit) {
  // The watcher lives exactly as long as its process.
  ++runningWatchers;
  std::thread([owner = std::move(owner), process, exited = std::move(exited),
               onExit = std::move(onExit)]() mutable {
    auto failed = [&](std::string_view text) {
      log::Printf("{} process watcher (pid {}): {}", owner, process.Pid(), text);
    };
    std::optional<platform::ExitStatus> status;
    try {
      for (;;) {
        auto ended = process.Wait();
        if (!ended) {
          failed(ended.error().message());
          break;
        }
        if (*ended) {
          status = **ended;
          break;
        }
      }
    } catch (const std::exception& e) {
      failed(e.what());
    } catch (...) {
      failed("unknown failure");
    }
    // The end is signalled before the slot is touched: a start that holds the
    // slot mutex may be waiting for exactly this signal.
    exited->Fire();
    try {
      if (onExit) onExit(status);
    } catch (const std::exception& e) {
      failed(e.what());
    } catch (...) {
      failed("unknown failure");
    }
    --runningWatchers;
  }).detach();
}

int RunningWatchersForTest() {
  return runningWatchers.load();
}

void waitForProcessExit(const std::shared_ptr<ExitSignal>& exited, clock::Duration limit) {
  if (exited) exited->WaitFor(limit);
}

}  // namespace velmora::winutil
