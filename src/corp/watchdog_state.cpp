/*
 * Bytes from the command line or the state file pass through one decoder, which limits their size,
 * requires a JSON object and then checks the fields against each other. Stopping a watchdog reads
 * the state file to learn which event to set, then deletes the file. Only the stop takes the lock;
 * readers take none.
 */
#include "corp/watchdog_state.h"

#include <filesystem>
#include <limits>
#include <mutex>
#include <system_error>

#include "common/text.h"
#include "config/store.h"
#include "corp/validation.h"
#include "platform/files.h"
#include "platform/named_event.h"

namespace velmora::corp {
namespace {

constexpr size_t kGenerationDigits = 32;

std::mutex watchdogMu;  // held through a whole StopSplitWatchdog

bool hexDigits(std::string_view s, size_t count) {
  if (s.size() != count) return false;
  for (char c : s) {
    if (!text::IsHexDigit(c)) return false;
  }
  return true;
}

void removeStateFile(std::string_view name) {
  std::error_code ec;
  std::filesystem::remove(config::Path(name), ec);
}

}  // namespace

// The id is kept in 64 bits so that an oversized one is refused here rather than cut down later:
// 4294967296 would become 0 as a uint32_t. The event name must repeat the generation in the same
// letter case.
bool validWatchdogPayload(const splitWatchdogPayload& p) {
  return p.parent_pid > 0 && p.parent_pid <= std::numeric_limits<uint32_t>::max() &&
         p.parent_created != 0 && validateVPNProfileName(p.profile).has_value() &&
         hexDigits(p.generation, kGenerationDigits) &&
         p.stop_event == std::string(kWatchdogEventPrefix) + p.generation;
}

std::optional<splitWatchdogPayload> decodeWatchdogPayload(std::string_view bytes) {
  if (bytes.size() > kMaxWatchdogPayloadBytes) return std::nullopt;
  // The trimmed copy serves only to find the opening brace; the decoder gets the original bytes.
  const std::string trimmed = text::TrimSpace(bytes);
  if (trimmed.empty() || trimmed.front() != '{') return std::nullopt;
  splitWatchdogPayload payload;
  if (!json::Decode(bytes, payload)) return std::nullopt;
  if (!validWatchdogPayload(payload)) return std::nullopt;
  return payload;
}

std::optional<splitWatchdogPayload> readWatchdogState() {
  auto file = platform::ReadableFile::Open(config::Path(kWatchdogStateFile));
  if (!file) return std::nullopt;
  auto info = file->Stat();
  if (!info || !info->regular || info->size > kMaxWatchdogPayloadBytes) return std::nullopt;
  // One byte above the limit, so a file that grew after Stat is refused by the decoder instead of
  // being cut off unnoticed.
  auto bytes = file->ReadUpTo(kMaxWatchdogPayloadBytes + 1);
  if (!bytes) return std::nullopt;
  return decodeWatchdogPayload(*bytes);
}

void StopSplitWatchdog() {
  std::lock_guard lock(watchdogMu);
  // The event's name is known only from the file, so this must come before the deletion.
  if (auto state = readWatchdogState()) {
    if (auto event = platform::NamedEvent::Open(state->stop_event,
                                                platform::EventAccess::kModifyState)) {
      (void)event->Set();
    }
  }
  removeStateFile(kWatchdogStateFile);
  removeStateFile(kWatchdogLegacyScript);
}

}  // namespace velmora::corp
