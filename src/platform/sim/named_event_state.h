#pragma once

// The simulation's named events, shared by the event facility and the process
// wait that also waits for one. An event is a state file of the sim root,
// <root>/sim-state/events/<the name's bytes in hexadecimal>, holding "set" or
// "clear"; it exists while the file does, and a change replaces the file whole,
// so a waiter watches the folder for files moved into it.

#include <string>

#include "common/error.h"
#include "platform/named_event.h"

namespace velmora::platform {

struct NamedEvent::State {
  std::string name;
  EventAccess access = EventAccess::kSynchronize;
  std::string folder;  // the events folder
  std::string path;    // the event's state file
};

}  // namespace velmora::platform

namespace velmora::platform::sim {

// Whether the event is set now; fails when its file went away or cannot be read.
Result<bool> NamedEventIsSet(const NamedEvent::State& event);

}  // namespace velmora::platform::sim
