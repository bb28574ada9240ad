#pragma once

// One instance per user without a session bus: a lock file taken with flock in
// the user's runtime folder, and a Unix socket beside it through which a second
// start asks the first to show its window. Folder, lock file and socket are
// owner-only and their owner is checked; the socket serves only peers of the
// same user.

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/error.h"

namespace velmora::app::linux_shell {

// The folder of the lock and the socket: "velmora" in $XDG_RUNTIME_DIR, or
// "velmora-<uid>" in /tmp without one; created owner-only and refused when it
// is a link, another user's, or open to others.
Result<std::string> RuntimeFolder();

class SingleInstance {
 public:
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Takes the lock named `id`. When this is the first instance: the lock held,
  // and `onShow` called, on a thread of its own, for every later start that
  // asks. When another instance holds it: that instance is asked to show its
  // window, and the answer is nullptr (the caller ends with exit code 0).
  static Result<std::unique_ptr<SingleInstance>> Acquire(const std::string& id,
                                                         std::function<void()> onShow);

 private:
  SingleInstance() = default;
  void serve();

  std::function<void()> onShow_;
  std::string socketPath_;
  int lockFd_ = -1;
  int listenFd_ = -1;
  int wakeFd_[2] = {-1, -1};
  std::unique_ptr<std::thread> listener_;
};

}  // namespace velmora::app::linux_shell
