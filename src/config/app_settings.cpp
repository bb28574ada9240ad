#include "config/app_settings.h"

#include "config/store.h"

namespace velmora::config {

AppSettings GetAppSettings() {
  AppSettings settings;
  if (!Exists(kAppSettingsFile)) {
    settings.use_managed_list = true;
    return settings;
  }
  // An unreadable file gives every switch off, the managed list included.
  (void)LoadJSON(kAppSettingsFile, settings);
  settings.lan_share = false;
  return settings;
}

}  // namespace velmora::config
