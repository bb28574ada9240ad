#include "app/win/single_instance.h"

#include <windows.h>

#include <utility>

#include "common/log.h"
#include "platform/win/wide.h"
#include "platform/win/win_error.h"

namespace velmora::app::win_shell {

namespace {

void closeHandle(void*& handle) {
  if (handle != nullptr) CloseHandle(handle);
  handle = nullptr;
}

}  // namespace

Result<std::unique_ptr<SingleInstance>> SingleInstance::Acquire(const std::string& id,
                                                                std::function<void()> onShow) {
  using platform::win::LastError;
  using platform::win::Wide;
  std::unique_ptr<SingleInstance> self(new SingleInstance());
  self->onShow_ = std::move(onShow);

  // Auto-reset: each wait takes one request to show.
  self->showEvent_ = CreateEventW(nullptr, FALSE, FALSE, Wide("Local\\" + id + "-show").c_str());
  if (self->showEvent_ == nullptr) return Fail(LastError("single-instance event " + id));
  // The event's own creation may have left ERROR_ALREADY_EXISTS behind.
  SetLastError(ERROR_SUCCESS);
  self->mutex_ = CreateMutexW(nullptr, FALSE, Wide("Local\\" + id).c_str());
  const DWORD created = GetLastError();
  if (self->mutex_ == nullptr) return Fail(LastError("single-instance lock " + id));
  if (created == ERROR_ALREADY_EXISTS) {
    // This start is what the user just launched, so it may hand the right to
    // come to the front on to the running instance.
    AllowSetForegroundWindow(ASFW_ANY);
    if (!SetEvent(self->showEvent_)) {
      return Fail("another instance runs", LastError("asking it to show its window"));
    }
    return std::unique_ptr<SingleInstance>();
  }

  self->stopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (self->stopEvent_ == nullptr) return Fail(LastError("single-instance stop event"));
  self->listener_ = std::thread([raw = self.get()] { raw->serve(); });
  return self;
}

void SingleInstance::serve() {
  const HANDLE events[2] = {stopEvent_, showEvent_};
  for (;;) {
    const DWORD woke = WaitForMultipleObjects(2, events, FALSE, INFINITE);
    if (woke != WAIT_OBJECT_0 + 1) return;  // stopped, or the wait failed
    try {
      if (onShow_) onShow_();
    } catch (...) {
      log::Line("second launch: showing the window failed");
    }
  }
}

SingleInstance::~SingleInstance() {
  if (listener_.joinable()) {
    SetEvent(stopEvent_);
    listener_.join();
  }
  // The lock goes first: while it exists, so does the event.
  closeHandle(mutex_);
  closeHandle(showEvent_);
  closeHandle(stopEvent_);
}

}  // namespace velmora::app::win_shell
