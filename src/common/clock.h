#pragma once

// Time for the whole system: wall-clock Unix seconds, a monotonic clock, and
// sleeps that a stop token ends early. Tests switch to a fake clock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <thread>

namespace velmora::clock {

using Duration = std::chrono::nanoseconds;
using Monotonic = std::chrono::steady_clock::time_point;

// Seconds since the Unix epoch.
int64_t UnixNow();
// Milliseconds since the Unix epoch.
int64_t UnixMillisNow();
// The monotonic clock (for ages and deadlines).
Monotonic Now();

// Sleeps for `d`; returns false when `stop` was requested before it ended.
bool SleepFor(Duration d, std::stop_token stop = {});
// Sleeps until `deadline` on the monotonic clock; false when stopped early.
bool SleepUntil(Monotonic deadline, std::stop_token stop = {});

// Test-only fake clock. While it is on, UnixNow and Now read the fake time, and
// sleepers wait until AdvanceFake moves the fake time past their deadline (or,
// with auto-advance on, a sleep moves the fake time forward itself and returns
// at once). Switching the fake off wakes every sleeper; a sleep that was waiting
// on the fake time then counts as ended.
void UseFakeForTest(int64_t unixSeconds, bool autoAdvance);
void AdvanceFakeForTest(Duration d);
void UseRealForTest();
// Test-only: waits, in real time and at most `timeout`, until at least `count`
// threads are blocked in SleepFor or SleepUntil, so a test can advance the fake
// clock knowing the sleepers have taken their deadlines. False on timeout. The
// default is generous: what runs before the sleep may start child processes,
// which take seconds each on a loaded machine under sanitizers.
bool WaitForSleepersForTest(size_t count, Duration timeout = std::chrono::seconds(90));
// Test-only: waits, in real time and at most `timeout`, until the thread
// `sleeper` is blocked in SleepFor or SleepUntil on the fake clock with its
// deadline still ahead of the fake time. A sleep whose deadline the fake time
// has passed no longer counts, even before its thread has woken, so a test that
// advances once per true answer moves time once per sleep of that one thread,
// however slowly it is scheduled. False on timeout.
bool WaitForFakeSleepForTest(std::thread::id sleeper, Duration timeout);

}  // namespace velmora::clock
