#pragma once

// The window framework when no window can be had (no display on Linux, no
// WebView2 in the Windows build): the same start-up, monitor and exit without
// a window, the tray a no-op, and the page with its /api/ on 127.0.0.1 and a
// free port, behind a random token of this run that the printed address
// carries. Each system gives it its single-instance lock and its quit events.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "app/window.h"
#include "common/error.h"

namespace velmora::app {

// The line printed on standard output once the page is served, before the
// address.
inline constexpr std::string_view kHeadlessAddressLine = "Velmora (no display): the page is at ";
// The line a second start prints before it ends.
inline constexpr std::string_view kAlreadyRunsLine =
    "Velmora already runs: its window was asked to show itself";

// Something the run holds while it lasts (a lock, a watcher); let go when the
// last copy is destroyed.
using Held = std::shared_ptr<void>;

// What a system gives the headless run.
struct HeadlessSystem {
  // Calls `onQuit`, on a thread of its own, for every request of the system to
  // end the process (a signal, a console event) while the answer is held.
  // Called first, before the run starts any thread.
  std::function<Held(std::function<void()> onQuit)> watchQuitEvents;
  // Takes the single-instance lock `id`. The first instance holds the answer,
  // and `onShow` is called for every later start; nullptr when another
  // instance holds the lock and was asked to show its window.
  std::function<Result<Held>(const std::string& id, std::function<void()> onShow)>
      acquireSingleInstance;
};

Status RunHeadless(const WindowOptions& options, const HeadlessSystem& system);

// A system's single-instance lock as the run holds it: `Lock::Acquire(id,
// onShow)` answers Result<std::unique_ptr<Lock>>, nullptr for a second start.
template <class Lock>
Result<Held> AcquireHeld(const std::string& id, std::function<void()> onShow) {
  Result<std::unique_ptr<Lock>> lock = Lock::Acquire(id, std::move(onShow));
  if (!lock) return Fail(lock.error());
  return Held(std::move(*lock));
}

}  // namespace velmora::app
