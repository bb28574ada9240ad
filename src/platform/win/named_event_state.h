#pragma once

// The open event behind a NamedEvent, shared by the event facility and the
// process wait that also waits for one.

#include <string>

#include "platform/named_event.h"
#include "platform/win/unique_handle.h"

namespace velmora::platform {

struct NamedEvent::State {
  std::string name;
  EventAccess access = EventAccess::kSynchronize;
  win::UniqueHandle handle;
};

}  // namespace velmora::platform
