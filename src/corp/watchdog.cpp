#include "corp/watchdog.h"

#include <filesystem>
#include <system_error>

#include "common/base64.h"
#include "config/store.h"
#include "corp/split_tunnel.h"
#include "platform/named_event.h"
#include "platform/process_identity.h"

namespace velmora::corp {
namespace {

Error invalidArguments() {
  return Error("invalid split watchdog arguments");
}

// Deletes the state file when it still names this generation, whatever state
// it is in otherwise.
struct StateFileCleanup {
  const std::string& generation;
  ~StateFileCleanup() {
    auto state = readWatchdogState();
    if (!state || state->generation != generation) return;
    std::error_code ec;
    std::filesystem::remove(config::Path(kWatchdogStateFile), ec);
  }
};

enum class Parent { kGone, kStays };

// Whether the parent of `payload` is gone, or has ended while it was watched;
// kStays also for the stop event and for every failed check.
Parent watchParent(const splitWatchdogPayload& payload, const platform::NamedEvent& stop) {
  auto parent = platform::ProcessHandle::Open(static_cast<uint32_t>(payload.parent_pid));
  if (!parent) {
    return parent.error().Is(std::errc::no_such_process) ? Parent::kGone : Parent::kStays;
  }
  auto created = parent->CreationTime();
  if (!created) return Parent::kStays;
  // The id now belongs to another process: the parent has ended.
  if (*created != payload.parent_created) return Parent::kGone;
  auto ended = parent->WaitForExitOrEvent(stop);
  return ended && *ended ? Parent::kGone : Parent::kStays;
}

}  // namespace

std::optional<Result<splitWatchdogPayload>> parseWatchdogArgs(
    const std::vector<std::string>& args) {
  if (args.size() < 2 || args[1] != kWatchdogFlag) return std::nullopt;
  if (args.size() != 3) return Fail(invalidArguments());
  auto bytes = base64::Decode(args[2], base64::Alphabet::kUrlSafe, base64::Padding::kWithout);
  if (!bytes) return Fail(invalidArguments());
  auto payload = decodeWatchdogPayload(*bytes);
  if (!payload) return Fail(invalidArguments());
  return *payload;
}

void runSplitWatchdog(const splitWatchdogPayload& payload) {
  auto state = readWatchdogState();
  if (!state || *state != payload) return;
  StateFileCleanup cleanup{payload.generation};

  auto stop = platform::NamedEvent::Open(payload.stop_event, platform::EventAccess::kSynchronize);
  if (!stop) return;
  auto set = stop->IsSet();
  if (!set || *set) return;
  if (watchParent(payload, *stop) != Parent::kGone) return;

  state = readWatchdogState();
  if (!state || *state != payload) return;
  config::Corp corp;
  corp.vpn_name = payload.profile;
  SetFullTunnel(corp);
}

bool RunSplitWatchdogFromArgs(const std::vector<std::string>& args) {
  auto parsed = parseWatchdogArgs(args);
  if (!parsed) return false;
  if (*parsed) runSplitWatchdog(**parsed);
  return true;
}

void SetFullTunnel(const config::Corp& corp) {
  (void)SetFullTunnelChecked(corp);
}

}  // namespace velmora::corp
