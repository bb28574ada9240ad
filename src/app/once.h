#pragma once

// A once-guard: the first caller runs the work; a caller that arrives while it
// runs waits until it has finished; every later caller returns at once.

#include <functional>
#include <mutex>

namespace velmora::app {

class OnceGuard {
 public:
  // True when this call ran the work.
  bool Run(const std::function<void()>& work) {
    std::lock_guard lock(mu_);
    if (done_) return false;
    done_ = true;
    work();
    return true;
  }
  // Test-only: the work may run again.
  void ResetForTest() {
    std::lock_guard lock(mu_);
    done_ = false;
  }

 private:
  // Held for the whole work, so later callers wait for it; guards done_.
  std::mutex mu_;
  bool done_ = false;
};

}  // namespace velmora::app
