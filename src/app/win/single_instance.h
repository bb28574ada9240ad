#pragma once

// One instance per user session: a named mutex in the session's namespace
// ("Local\<id>") marks the running instance, and a named event beside it
// ("Local\<id>-show") is how a second start asks it to show its window. The
// event exists before the mutex does, so a second start that finds the mutex
// always finds someone waiting on the event.

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/error.h"

namespace velmora::app::win_shell {

class SingleInstance {
 public:
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Takes the lock named `id`. When this is the first instance: the lock held,
  // and `onShow` called, on a thread of its own, when later starts ask (starts
  // close together may be answered by one call). When another instance holds
  // it: that instance is asked to show its window, and the answer is nullptr
  // (the caller ends with exit code 0).
  static Result<std::unique_ptr<SingleInstance>> Acquire(const std::string& id,
                                                         std::function<void()> onShow);

 private:
  SingleInstance() = default;
  void serve();

  std::function<void()> onShow_;
  // Windows handles, kept as void* so that this header needs no <windows.h>.
  void* mutex_ = nullptr;
  void* showEvent_ = nullptr;
  void* stopEvent_ = nullptr;
  std::thread listener_;
};

}  // namespace velmora::app::win_shell
