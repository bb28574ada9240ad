#pragma once

// Named events of the session's object namespace ("Local\..."), opened by name
// (OpenEventW) with the one right a caller needs: to wait for it or to set it.
// The system never creates one; another process does, and names it to us.

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace velmora::platform {

enum class EventAccess {
  kSynchronize,  // SYNCHRONIZE: wait for it (see ProcessHandle::WaitForExitOrEvent)
  kModifyState,  // EVENT_MODIFY_STATE: set it
};

// An open named event. Move-only; closes itself when destroyed.
class NamedEvent {
 public:
  // Opens the existing event `name`; fails when there is none (or access is
  // refused). A name holding a NUL character is refused.
  static Result<NamedEvent> Open(std::string_view name, EventAccess access);

  NamedEvent(NamedEvent&& other) noexcept;
  NamedEvent& operator=(NamedEvent&& other) noexcept;
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;
  ~NamedEvent();

  const std::string& name() const;
  // Whether the event is set now (a wait of 0 ms); needs kSynchronize.
  Result<bool> IsSet() const;
  // Sets the event (SetEvent); needs kModifyState.
  Status Set() const;

  struct State;

 private:
  friend class ProcessHandle;  // waits for an event together with a process
  explicit NamedEvent(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace velmora::platform

namespace velmora::platform::sim {

// Test-only: creates the named event `name`, not set, as the process that hands
// its name over would (CreateEventW with manual reset); an existing one is kept
// as it is.
Status CreateNamedEventForTest(std::string_view name);

}  // namespace velmora::platform::sim
