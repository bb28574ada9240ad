#pragma once

// What says which split watchdog is in force: its payload, kept as the state
// file corp-watchdog.json of the data folder, and the stop event it names. A
// watchdog acts only while the file holds exactly its own payload, so deleting
// the file disarms every watchdog. The system itself never starts one; it only
// stops what may be running (StopSplitWatchdog).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace velmora::corp {

inline constexpr std::string_view kWatchdogStateFile = "corp-watchdog.json";
inline constexpr std::string_view kWatchdogLegacyScript = "corp-watchdog.ps1";
// The stop event's name: this prefix and the generation.
inline constexpr std::string_view kWatchdogEventPrefix = "Local\\VelmoraCorpWatchdog-";
// The largest payload or state file read, in bytes.
inline constexpr size_t kMaxWatchdogPayloadBytes = 4096;

// The watchdog's payload, in the command line and in the state file alike.
struct splitWatchdogPayload {
  int64_t parent_pid = 0;       // the watched process
  uint64_t parent_created = 0;  // its creation time as a FILETIME value
  std::string profile;          // the VPN profile to put back to full tunnel
  std::string stop_event;       // kWatchdogEventPrefix + generation
  std::string generation;       // 32 hexadecimal digits
  bool operator==(const splitWatchdogPayload&) const = default;
};
VELMORA_JSON(splitWatchdogPayload, F("parent_pid", &splitWatchdogPayload::parent_pid),
             F("parent_created", &splitWatchdogPayload::parent_created),
             F("profile", &splitWatchdogPayload::profile),
             F("stop_event", &splitWatchdogPayload::stop_event),
             F("generation", &splitWatchdogPayload::generation))

// Whether all five fields hold: a process id above 0 (and within 32 bits), a
// creation time, a valid profile name, 32 hexadecimal digits of generation and
// the stop event named after exactly that generation.
bool validWatchdogPayload(const splitWatchdogPayload& payload);

// The payload of JSON bytes (at most 4096, an object; other keys ignored) when
// it is valid.
std::optional<splitWatchdogPayload> decodeWatchdogPayload(std::string_view bytes);

// The state file read from disk (not through the settings store); nullopt when
// it is missing, unreadable, larger than 4096 bytes or not valid.
std::optional<splitWatchdogPayload> readWatchdogState();

// Sets the stop event of the watchdog the state file names (failures ignored),
// then deletes the state file and the legacy script file (absent files are no
// failure). Serialised by the watchdog lock.
void StopSplitWatchdog();

}  // namespace velmora::corp
