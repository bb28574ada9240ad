#include "platform/named_event.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "platform/paths.h"
#include "platform/sim/named_event_state.h"
#include "platform/sim/sim.h"

namespace velmora::platform {
namespace {

constexpr std::string_view kSet = "set";
constexpr std::string_view kClear = "clear";

// The events folder of the current root, created owner-only when missing.
Result<std::string> eventsFolder() {
  auto state = sim::StateDir();
  if (!state) return Fail(state.error());
  std::string dir = JoinPath({*state, "events"});
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(sim::ErrnoError("mkdir", dir, errno));
  }
  return dir;
}

std::string hexName(std::string_view name) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(name.size() * 2);
  for (unsigned char c : name) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

Result<NamedEvent::State> locate(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) {
    return Fail(sim::ErrnoError("OpenEventW", "", EINVAL));
  }
  auto folder = eventsFolder();
  if (!folder) return Fail(folder.error());
  NamedEvent::State state;
  state.name = std::string(name);
  state.folder = *folder;
  state.path = JoinPath({*folder, hexName(name)});
  return state;
}

Error accessDenied(std::string_view op, std::string_view name) {
  return sim::ErrnoError(op, name, EACCES);
}

}  // namespace

NamedEvent::NamedEvent(std::unique_ptr<State> state) : state_(std::move(state)) {}
NamedEvent::NamedEvent(NamedEvent&& other) noexcept = default;
NamedEvent& NamedEvent::operator=(NamedEvent&& other) noexcept = default;
NamedEvent::~NamedEvent() = default;

Result<NamedEvent> NamedEvent::Open(std::string_view name, EventAccess access) {
  if (auto fault = sim::CheckFault("NamedEvent::Open"); !fault) return Fail(fault.error());
  auto state = locate(name);
  if (!state) return Fail(state.error());
  struct stat st {};
  if (::stat(state->path.c_str(), &st) != 0) {
    return Fail(sim::ErrnoError("OpenEventW", name, errno));
  }
  state->access = access;
  return NamedEvent(std::make_unique<State>(std::move(*state)));
}

const std::string& NamedEvent::name() const {
  return state_->name;
}

Result<bool> NamedEvent::IsSet() const {
  if (auto fault = sim::CheckFault("NamedEvent::IsSet"); !fault) return Fail(fault.error());
  if (state_->access != EventAccess::kSynchronize) {
    return Fail(accessDenied("WaitForSingleObject", state_->name));
  }
  return sim::NamedEventIsSet(*state_);
}

Status NamedEvent::Set() const {
  if (auto fault = sim::CheckFault("NamedEvent::Set"); !fault) return Fail(fault.error());
  if (state_->access != EventAccess::kModifyState) {
    return Fail(accessDenied("SetEvent", state_->name));
  }
  return sim::WriteStateFile(state_->path, kSet);
}

}  // namespace velmora::platform

namespace velmora::platform::sim {

Result<bool> NamedEventIsSet(const NamedEvent::State& event) {
  auto content = ReadStateFile(event.path);
  if (!content) return Fail(content.error());
  if (content->empty()) return Fail(ErrnoError("WaitForSingleObject", event.name, ENOENT));
  return *content == kSet;
}

Status CreateNamedEventForTest(std::string_view name) {
  auto state = locate(name);
  if (!state) return Fail(state.error());
  auto content = ReadStateFile(state->path);
  if (!content) return Fail(content.error());
  if (!content->empty()) return Ok();
  return WriteStateFile(state->path, kClear);
}

}  // namespace velmora::platform::sim
