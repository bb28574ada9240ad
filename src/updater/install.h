#pragma once

// The install worker: one update install at a time, in the background. It asks
// the update server again, downloads and verifies the installer, hands it over
// to the update helper mode and then calls a hook that makes the system quit,
// so that the installer can run. Its progress is one record that the page
// polls.

#include <functional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace velmora::updater {

struct InstallProgress {
  bool active = false;  // a run is under way
  int percent = 0;      // 0 to 100
  // Empty before the first run, then "downloading", "launching", "done" or
  // "error".
  std::string phase;
  std::string error;  // the last run's failure text
  bool operator==(const InstallProgress&) const = default;
};
VELMORA_JSON(InstallProgress, F("active", &InstallProgress::active),
             F("percent", &InstallProgress::percent), F("phase", &InstallProgress::phase),
             F("error", &InstallProgress::error))

// Starts an install run for `currentVersion` unless one is active, or one has
// ended in "done" and its done hook is still to come (the system is about to
// quit); then nothing changes. Returns at once. `done`, when given, is called
// on the worker 1.2 seconds after the hand-off succeeded.
void StartInstall(std::string_view currentVersion, std::function<void()> done);

// The progress record, read as a whole.
InstallProgress Progress();

// Test-only: stops the last started worker (a pending done hook is dropped),
// waits for it to end and forgets the progress.
void ResetInstallForTest();

}  // namespace velmora::updater
