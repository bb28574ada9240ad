// The wait for a process's end or a named event's setting. A file of its own,
// so that a program that never waits for an event does not need the event
// facility.

#include <windows.h>

#include "platform/named_event.h"
#include "platform/process_identity.h"
#include "platform/win/handle.h"
#include "platform/win/process_handle_state.h"
#include "platform/win/wide.h"
#include "platform/win/win_error.h"

namespace velmora::platform {

Result<bool> ProcessHandle::WaitForExitOrEvent(const NamedEvent& event) const {
  if (!state_) return Fail("WaitForMultipleObjects: invalid handle");
  // Also refuses an event opened only to be set, as a wait on its handle would.
  auto set = event.IsSet();
  if (!set) return Fail(set.error());
  // A handle of our own to the same event: the caller's stays open meanwhile,
  // so the name still names that one event.
  win::UniqueHandle own(OpenEventW(SYNCHRONIZE, FALSE, win::Wide(event.name()).c_str()));
  if (!own.valid()) return Fail(win::LastError("OpenEvent " + event.name()));
  // With both set, the lower index wins: the process is looked at first.
  const HANDLE both[2] = {state_->process.get(), own.get()};
  const DWORD rc = WaitForMultipleObjects(2, both, FALSE, INFINITE);
  if (rc == WAIT_FAILED) return Fail(win::LastError("WaitForMultipleObjects"));
  return rc == WAIT_OBJECT_0;
}

}  // namespace velmora::platform
