#include "common/clock.h"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace velmora::clock {
namespace {

using std::chrono::duration_cast;
using std::chrono::system_clock;

// Guards the fake-clock state below; gCv wakes sleepers whenever it changes.
std::mutex gMu;
std::condition_variable_any gCv;
bool gFake = false;         // guarded by gMu
bool gAutoAdvance = false;  // guarded by gMu
Duration gFakeWall{};       // guarded by gMu: fake time since the Unix epoch
Monotonic gFakeMono{};      // guarded by gMu: fake monotonic time
uint64_t gGeneration = 0;   // guarded by gMu: bumped on every change of the state
size_t gSleepers = 0;       // guarded by gMu: sleepers blocked right now

// A thread blocked on the fake clock and the deadline it waits for.
struct FakeSleep {
  std::thread::id thread;
  Monotonic deadline;
};
std::vector<FakeSleep> gFakeSleeps;  // guarded by gMu

Duration wallNowLocked() {
  if (gFake) return gFakeWall;
  return duration_cast<Duration>(system_clock::now().time_since_epoch());
}

Monotonic monoNowLocked() {
  return gFake ? gFakeMono : std::chrono::steady_clock::now();
}

void advanceLocked(Duration d) {
  gFakeWall += d;
  gFakeMono += d;
  ++gGeneration;
}

// `from` plus `d`, held at the clock's end instead of wrapping around.
Monotonic addSaturated(Monotonic from, Duration d) {
  if (d > Monotonic::max() - from) return Monotonic::max();
  return from + d;
}

bool sleepUntilLocked(std::unique_lock<std::mutex>& lock, Monotonic deadline,
                      const std::stop_token& stop) {
  while (true) {
    if (stop.stop_requested()) return false;
    const uint64_t generation = gGeneration;
    const bool wasFake = gFake;
    if (monoNowLocked() >= deadline) return true;
    if (wasFake && gAutoAdvance) {
      advanceLocked(deadline - gFakeMono);
      gCv.notify_all();
      return true;
    }
    const auto changed = [&] { return gGeneration != generation; };
    // Counted while blocked, for WaitForSleepersForTest (whose waiter listens on
    // the same condition variable).
    ++gSleepers;
    if (wasFake) gFakeSleeps.push_back({std::this_thread::get_id(), deadline});
    gCv.notify_all();
    struct Uncount {
      bool fake;
      ~Uncount() {
        --gSleepers;
        if (!fake) return;
        // This thread's entry (a thread blocks in one sleep at a time).
        std::erase_if(gFakeSleeps, [self = std::this_thread::get_id()](const FakeSleep& s) {
          return s.thread == self;
        });
      }
    } uncount{wasFake};
    if (wasFake) {
      gCv.wait(lock, stop, changed);
      // The fake clock was switched off: its deadlines mean nothing any more, so
      // the sleep counts as over.
      if (!stop.stop_requested() && !gFake) return true;
    } else {
      gCv.wait_until(lock, stop, deadline, changed);
    }
  }
}

}  // namespace

int64_t UnixNow() {
  std::lock_guard lock(gMu);
  return duration_cast<std::chrono::seconds>(wallNowLocked()).count();
}

int64_t UnixMillisNow() {
  std::lock_guard lock(gMu);
  return duration_cast<std::chrono::milliseconds>(wallNowLocked()).count();
}

Monotonic Now() {
  std::lock_guard lock(gMu);
  return monoNowLocked();
}

bool SleepFor(Duration d, std::stop_token stop) {
  std::unique_lock lock(gMu);
  const Monotonic now = monoNowLocked();
  const Monotonic deadline = d <= Duration::zero() ? now : addSaturated(now, d);
  return sleepUntilLocked(lock, deadline, stop);
}

bool SleepUntil(Monotonic deadline, std::stop_token stop) {
  std::unique_lock lock(gMu);
  return sleepUntilLocked(lock, deadline, stop);
}

void UseFakeForTest(int64_t unixSeconds, bool autoAdvance) {
  std::lock_guard lock(gMu);
  if (!gFake) gFakeMono = std::chrono::steady_clock::now();
  gFake = true;
  gAutoAdvance = autoAdvance;
  gFakeWall = std::chrono::seconds(unixSeconds);
  ++gGeneration;
  gCv.notify_all();
}

void AdvanceFakeForTest(Duration d) {
  std::lock_guard lock(gMu);
  if (!gFake || d <= Duration::zero()) return;
  advanceLocked(d);
  gCv.notify_all();
}

void UseRealForTest() {
  std::lock_guard lock(gMu);
  gFake = false;
  gAutoAdvance = false;
  ++gGeneration;
  gCv.notify_all();
}

bool WaitForSleepersForTest(size_t count, Duration timeout) {
  std::unique_lock lock(gMu);
  return gCv.wait_for(lock, timeout, [&] { return gSleepers >= count; });
}

bool WaitForFakeSleepForTest(std::thread::id sleeper, Duration timeout) {
  std::unique_lock lock(gMu);
  return gCv.wait_for(lock, timeout, [&] {
    if (!gFake) return false;
    for (const FakeSleep& s : gFakeSleeps) {
      if (s.thread == sleeper && s.deadline > gFakeMono) return true;
    }
    return false;
  });
}

}  // namespace velmora::clock
