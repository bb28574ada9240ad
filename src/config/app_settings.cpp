#include "config/app_settings.h"

#include <mutex>

#include "config/store.h"

namespace velmora::config {

namespace {

// Guards every read-modify-write of app_settings.json (UpdateAppSettings); held
// across one load and one save of the file.
std::mutex appSettingsMu;

}  // namespace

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

Status UpdateAppSettings(const std::function<void(AppSettings&)>& change) {
  std::lock_guard lock(appSettingsMu);
  AppSettings settings = GetAppSettings();
  change(settings);
  return SaveJSON(kAppSettingsFile, settings);
}

}  // namespace velmora::config
