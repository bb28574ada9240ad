#pragma once

// The exit watcher of a long-running child process (a core instance, the
// forwarder) and the slot that holds the one running child of its kind.
//
// Every started child gets one watcher task: it waits for the child to end,
// fires the child's exit signal and only then takes the slot's mutex to empty
// the slot, and only when the slot still holds that same child; a newer child
// in the slot is left alone. Firing before taking the mutex lets a start that
// holds the mutex wait for the end of the child it replaces. Nothing restarts a
// child that ended by itself.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>

#include "common/clock.h"
#include "platform/process.h"

namespace velmora::winutil {

// A one-shot notification that one started process has ended. Fired by that
// process's watcher; may be waited for with a limit or tested without waiting.
class ExitSignal {
 public:
  void Fire() { source_.request_stop(); }
  bool Fired() const { return source_.stop_requested(); }
  // True when the signal has fired, at the latest when `limit` passes.
  bool WaitFor(clock::Duration limit) const;

 private:
  std::stop_source source_;
};

// How a watched process ended; nullopt when waiting for it failed.
using ExitHandler = std::function<void(const std::optional<platform::ExitStatus>& status)>;

// Starts the watcher task of a started process: it waits for the process to
// end, fires `exited`, and only then calls `onExit` (when set). The task holds
// no lock while it waits; a failed wait and anything `onExit` throws are logged
// as "<owner> process watcher (pid N): <text>".
void WatchProcess(std::string owner, platform::Process process, std::shared_ptr<ExitSignal> exited,
                  ExitHandler onExit);

// Returns when the signal has fired or `limit` has passed; at once without a
// signal.
void waitForProcessExit(const std::shared_ptr<ExitSignal>& exited, clock::Duration limit);

// Test only: the watcher tasks of this process that have not finished yet, so
// a test can wait until the watcher of a stopped child has done its work.
int RunningWatchersForTest();

// The slot of one kind of long-running child: empty, or one started process
// with its exit signal and what the owner records about it (`Info`). The slot
// is guarded by its owner's mutex, given at construction; members ending in
// Locked expect the caller to hold it, the others take it themselves. A slot
// must outlive the watchers of its processes (module-level slots do).
template <typename Info = std::monostate>
class ProcessSlot {
 public:
  struct Entry {
    platform::Process process;
    std::shared_ptr<ExitSignal> exited;
    Info info{};
  };

  // `owner` names the slot's children in the watcher's log lines.
  ProcessSlot(std::mutex& mu, std::string owner) : mu_(mu), owner_(std::move(owner)) {}
  ProcessSlot(const ProcessSlot&) = delete;
  ProcessSlot& operator=(const ProcessSlot&) = delete;

  bool FilledLocked() const { return entry_.has_value(); }
  // The running child, or nullptr when the slot is empty.
  const Entry* GetLocked() const { return entry_ ? &*entry_ : nullptr; }
  // The running child's process id, 0 when the slot is empty.
  platform::ProcessId PidLocked() const { return entry_ ? entry_->process.Pid() : 0; }

  // Puts a started process into the slot with a new exit signal; the slot must
  // be empty (take or replace what it held first). The copy returned is for
  // Watch, which the caller starts once it is ready to (with or without the
  // mutex held).
  Entry FillLocked(platform::Process process, Info info = {}) {
    entry_ = Entry{std::move(process), std::make_shared<ExitSignal>(), std::move(info)};
    filled_ = true;
    return *entry_;
  }

  // Starts the watcher of a filled entry. When its process ends, the signal
  // fires; then, under the mutex, the slot is emptied if it still holds that
  // process, and `onEnded` (when set) runs, still under the mutex, for a
  // process that thus ended by itself (a taken or replaced one does not count).
  void Watch(const Entry& entry, ExitHandler onEnded = {}) {
    WatchProcess(owner_, entry.process, entry.exited,
                 [this, exited = entry.exited,
                  onEnded = std::move(onEnded)](const std::optional<platform::ExitStatus>& status) {
                   std::lock_guard lock(mu_);
                   if (!holdsLocked(exited)) return;
                   clearLocked();
                   if (onEnded) onEnded(status);
                 });
  }

  // Empties the slot and returns what it held.
  std::optional<Entry> TakeLocked() {
    std::optional<Entry> taken = std::exchange(entry_, std::nullopt);
    filled_ = false;
    return taken;
  }

  // Empties the slot when it still holds the process of `exited`.
  void ClearIfSameLocked(const std::shared_ptr<ExitSignal>& exited) {
    if (holdsLocked(exited)) clearLocked();
  }

  // Kills the child the slot holds (if any), empties the slot and waits up to
  // `limit` for that child's end, all with the mutex held: the child's watcher
  // fires the signal before it takes the mutex, so the wait ends with the child.
  void ReplaceLocked(clock::Duration limit) {
    std::optional<Entry> old = TakeLocked();
    if (!old) return;
    (void)old->process.Kill();
    waitForProcessExit(old->exited, limit);
  }

  // Takes the child out of the slot under the mutex and, after releasing it,
  // kills it; what the slot held, or nullopt when it was empty.
  std::optional<Entry> TakeAndKill() {
    std::optional<Entry> taken;
    {
      std::lock_guard lock(mu_);
      taken = TakeLocked();
    }
    if (taken) (void)taken->process.Kill();
    return taken;
  }

  // TakeAndKill, then a wait of up to `limit` for the child's end.
  void Stop(clock::Duration limit) {
    if (std::optional<Entry> taken = TakeAndKill()) waitForProcessExit(taken->exited, limit);
  }

  // Whether the slot holds a child (under the mutex).
  bool Filled() const {
    std::lock_guard lock(mu_);
    return FilledLocked();
  }
  // Whether the slot holds a child, without the mutex: the value of the last
  // change, so it never waits for a start that holds the mutex. For readers
  // that must answer at once (status replies); decisions use Filled.
  bool FilledNow() const { return filled_.load(); }
  // The running child's process id, 0 when the slot is empty (under the mutex).
  platform::ProcessId Pid() const {
    std::lock_guard lock(mu_);
    return PidLocked();
  }

 private:
  // The exit signal tells two processes of one slot apart.
  bool holdsLocked(const std::shared_ptr<ExitSignal>& exited) const {
    return entry_ && entry_->exited == exited;
  }
  void clearLocked() {
    entry_.reset();
    filled_ = false;
  }

  std::mutex& mu_;
  const std::string owner_;
  // Guarded by mu_.
  std::optional<Entry> entry_;
  // Mirrors entry_.has_value(); written under mu_, read without it.
  std::atomic<bool> filled_{false};
};

}  // namespace velmora::winutil
