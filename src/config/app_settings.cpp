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
  // Whether the file is there and what it holds come from one look at it: a
  // save between two looks would not do, and no look finds the file missing
  // while a save replaces it.
  auto present = LoadJSONIfPresent(kAppSettingsFile, settings);
  if (present && !*present) {
    settings.use_managed_list = true;
    return settings;
  }
  // An unreadable file gives every switch off, the managed list included (as
  // far as the decoder got).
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
