/*
 * Loads the switches over a default-built record, so absent keys keep their defaults.
 */
#include "config/monitor_settings.h"

#include "config/store.h"

namespace velmora::config {

MonitorSettings GetMonitor() {
  MonitorSettings settings;
  (void)LoadJSON(kMonitorFile, settings);
  return settings;
}

}  // namespace velmora::config
