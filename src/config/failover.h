#pragma once

// Failover policy (failover.json) and its reserve pool, stored as stable IDs
// (failover_pool.json) and, in the older form, as indexes (switch_pool.json).

#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace velmora::config {

inline constexpr int kMaxPoolSize = 12;

inline constexpr std::string_view kFailoverFile = "failover.json";
// The pool as stable IDs.
inline constexpr std::string_view kFailoverPoolFile = "failover_pool.json";
// The pool as server indexes: the older form, still written, read only when the
// ID file is missing or unreadable.
inline constexpr std::string_view kSwitchPoolFile = "switch_pool.json";

struct FailoverSettings {
  bool enabled = false;
  int failure_threshold = 3;
  int cooldown_seconds = 300;
  int probe_candidates = 3;
  bool operator==(const FailoverSettings&) const = default;
};
VELMORA_JSON(FailoverSettings, F("enabled", &FailoverSettings::enabled),
             F("failure_threshold", &FailoverSettings::failure_threshold),
             F("cooldown_seconds", &FailoverSettings::cooldown_seconds),
             F("probe_candidates", &FailoverSettings::probe_candidates))

FailoverSettings GetFailover();
Status SaveFailover(const FailoverSettings& settings);
FailoverSettings NormalizeFailover(FailoverSettings settings);

// Current positions of the pool's profiles; never fails.
std::vector<int> GetSwitchPool();
// The pool, or the error when the profile list could not be read (so that a
// read-modify-write never works on an empty list by mistake).
Result<std::vector<int>> LoadSwitchPool();
// Writes both pool files; nothing is written when the profiles cannot be read.
Status SaveSwitchPool(const std::vector<int>& indexes);
// In range, first occurrence only, at most 12.
std::vector<int> NormalizeSwitchPool(const std::vector<int>& indexes, int serverCount);

}  // namespace velmora::config
