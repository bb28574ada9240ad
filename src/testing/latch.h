#pragma once

// A single-use count-down for tests, as std::latch but on a mutex and a
// condition variable: the Windows build's standard library waits on atomics
// without futexes and can lose a wake-up, which left a test waiting forever.

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace velmora::testing {

class Latch {
 public:
  explicit Latch(std::ptrdiff_t count) : count_(count) {}
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  void count_down(std::ptrdiff_t n = 1) {
    std::lock_guard lock(mu_);
    count_ -= n;
    if (count_ <= 0) reached_.notify_all();
  }

  bool try_wait() const {
    std::lock_guard lock(mu_);
    return count_ <= 0;
  }

  void wait() const {
    std::unique_lock lock(mu_);
    reached_.wait(lock, [this] { return count_ <= 0; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable reached_;
  std::ptrdiff_t count_;  // guarded by mu_
};

}  // namespace velmora::testing
