#include "updater/install.h"

#include <chrono>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "common/clock.h"
#include "common/log.h"
#include "updater/check.h"
#include "updater/download.h"
#include "updater/helper.h"

namespace velmora::updater {
namespace {

using namespace std::chrono_literals;

// The system quits through the done hook; the pause lets the page read the
// final state first.
constexpr clock::Duration kDoneHookDelay = 1200ms;

// Guards the progress record and the quitting flag. A leaf lock: nothing else
// is taken under it.
std::mutex progressMu;
// Guarded by progressMu.
InstallProgress progress;
// Guarded by progressMu: a run has ended in "done" and its done hook, which
// makes the system quit, is still to be called. No new run starts meanwhile:
// it would show "downloading" while the system quits under it.
bool quitting = false;

// The last worker started. A finished worker is joined when the next one
// starts (by that one) or when the process ends; a done hook that ends the
// process runs on the worker itself, which then cannot wait for itself.
struct WorkerSlot {
  std::jthread thread;
  ~WorkerSlot() {
    if (!thread.joinable()) return;
    thread.request_stop();
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
};

// Guards the worker slot.
std::mutex workerMu;
// Guarded by workerMu.
WorkerSlot worker;

void setProgress(int percent) {
  std::lock_guard lock(progressMu);
  progress.percent = percent;
}

void setPhase(std::string phase, int percent) {
  std::lock_guard lock(progressMu);
  progress.phase = std::move(phase);
  progress.percent = percent;
}

// Ends the run. `hookPending` (with "done" only) marks the system as quitting
// in the same step, so that no call sees the run ended but not the quit.
void finish(std::string phase, std::string error, bool hookPending = false) {
  std::lock_guard lock(progressMu);
  if (phase == "done") progress.percent = 100;
  progress.phase = std::move(phase);
  progress.error = std::move(error);
  progress.active = false;
  quitting = hookPending;
}

void hookDone() {
  std::lock_guard lock(progressMu);
  quitting = false;
}

void runInstall(const std::string& currentVersion, const std::function<void()>& done,
                std::stop_token stop) {
  const UpdateInfo info = Check(currentVersion, stop);
  if (!info.available) {
    finish("error", "обновление недоступно");
    return;
  }
  const auto onProgress = [](int64_t written, int64_t total) {
    setProgress(total > 0 ? static_cast<int>(written * 100 / total) : 0);
  };
  Result<std::string> path = Download(info.url, info.sha256, onProgress, stop);
  if (!path) {
    finish("error", path.error().message());
    return;
  }
  setPhase("launching", 100);
  if (Status handedOver = RunInstaller(*path, info.sha256); !handedOver) {
    finish("error", handedOver.error().message());
    return;
  }
  finish("done", "", static_cast<bool>(done));
  if (!done) return;
  // A stop drops the hook: then nothing quits either. (A hook that throws ends
  // in finish, which clears the flag too.)
  if (clock::SleepFor(kDoneHookDelay, stop)) done();
  hookDone();
}

}  // namespace

void StartInstall(std::string_view currentVersion, std::function<void()> done) {
  {
    std::lock_guard lock(progressMu);
    if (progress.active || quitting) return;
    progress = InstallProgress{true, 0, "downloading", ""};
  }
  std::lock_guard lock(workerMu);
  std::jthread previous = std::move(worker.thread);
  try {
    worker.thread =
        std::jthread([previous = std::move(previous), version = std::string(currentVersion),
                      done = std::move(done)](std::stop_token stop) mutable {
          try {
            // An earlier worker may still wait to call its done hook; a stop of
            // this one reaches it too.
            std::stop_callback forward(stop, [&previous] { previous.request_stop(); });
            if (previous.joinable()) previous.join();
            runInstall(version, done, stop);
          } catch (const std::exception& e) {
            log::Printf("update install failed: {}", e.what());
            finish("error", e.what());
          } catch (...) {
            log::Line("update install failed with an unknown exception");
            finish("error", "unexpected failure");
          }
        });
  } catch (const std::exception& e) {
    // No thread to run on. The earlier worker, moved into the lambda, was
    // stopped and joined when the lambda went away.
    log::Printf("update install could not start: {}", e.what());
    finish("error", e.what());
  }
}

InstallProgress Progress() {
  std::lock_guard lock(progressMu);
  return progress;
}

void ResetInstallForTest() {
  std::jthread last;
  {
    std::lock_guard lock(workerMu);
    last = std::move(worker.thread);
  }
  if (last.joinable()) {
    last.request_stop();
    last.join();
  }
  std::lock_guard lock(progressMu);
  progress = InstallProgress{};
  quitting = false;
}

}  // namespace velmora::updater
