#include "platform/named_event.h"

#include <windows.h>

#include <utility>

#include "platform/win/named_event_state.h"
#include "platform/win/wide.h"
#include "platform/win/win_error.h"

namespace velmora::platform {

NamedEvent::NamedEvent(std::unique_ptr<State> state) : state_(std::move(state)) {}
NamedEvent::NamedEvent(NamedEvent&& other) noexcept = default;
NamedEvent& NamedEvent::operator=(NamedEvent&& other) noexcept = default;
NamedEvent::~NamedEvent() = default;

Result<NamedEvent> NamedEvent::Open(std::string_view name, EventAccess access) {
  auto wide = win::WideArgument(name);
  if (!wide) return Fail(wide.error());
  const DWORD rights = access == EventAccess::kSynchronize ? SYNCHRONIZE : EVENT_MODIFY_STATE;
  // Only the one right asked for, so that the event does what its user may do.
  HANDLE event = OpenEventW(rights, FALSE, wide->c_str());
  if (event == nullptr) return Fail(win::LastError("OpenEventW " + std::string(name)));
  auto state = std::make_unique<State>();
  state->name = std::string(name);
  state->access = access;
  state->handle.reset(event);
  return NamedEvent(std::move(state));
}

const std::string& NamedEvent::name() const {
  return state_->name;
}

Result<bool> NamedEvent::IsSet() const {
  switch (WaitForSingleObject(state_->handle.get(), 0)) {
    case WAIT_OBJECT_0:
      return true;
    case WAIT_TIMEOUT:
      return false;
    default:
      return Fail(win::LastError("WaitForSingleObject " + state_->name));
  }
}

Status NamedEvent::Set() const {
  if (!SetEvent(state_->handle.get())) return Fail(win::LastError("SetEvent " + state_->name));
  return Ok();
}

}  // namespace velmora::platform
