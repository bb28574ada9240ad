#pragma once

// Waiting in tests: poll a condition in real time until it holds or a limit
// passes, in place of a bare sleep that hopes the other side was quick enough.
//
//   ASSERT_TRUE(WaitUntil([] { return !IsRunning(); }, 10s));
//
// The limit is only the point at which the test gives up; a test never
// asserts on how long the wait took. Real time, not the fake clock of
// common/clock.h, which a test may hold still.

#include <chrono>
#include <thread>

namespace velmora::testing {

// True as soon as `condition()` holds, false when it still does not after
// `limit` (it is asked once more at the end).
template <class Condition>
[[nodiscard]] bool WaitUntil(Condition&& condition, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace velmora::testing
