/*
 * Declares the two switches, their JSON mapping and the getter that loads them.
 */
#pragma once

// The monitor switches (monitor.json).

#include <string_view>

#include "common/json.h"

namespace velmora::config {

inline constexpr std::string_view kMonitorFile = "monitor.json";

struct MonitorSettings {
  // Applies when the file or this key is missing.
  bool enabled = true;
  bool keep_corp = true;
  bool operator==(const MonitorSettings&) const = default;
};
VELMORA_JSON(MonitorSettings, F("enabled", &MonitorSettings::enabled),
             F("keep_corp", &MonitorSettings::keep_corp))

MonitorSettings GetMonitor();

}  // namespace velmora::config
