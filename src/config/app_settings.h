#pragma once

// The application switches (app_settings.json). The file is changed by many
// callers at once (the settings page, the mode switches, the start-up and exit
// work), each touching a few switches; every change goes through
// UpdateAppSettings, so that no change is lost to another made at the same time.

#include <functional>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace velmora::config {

inline constexpr std::string_view kAppSettingsFile = "app_settings.json";

struct AppSettings {
  bool autostart_app = false;
  bool autoconnect_proxy = false;
  bool autosmart_pc = false;
  bool autoshare_devices = false;
  bool lan_share = false;  // legacy, always read as false
  bool use_managed_list = false;
  bool block_ads = false;
  bool tun_mode = false;    // Smart PC is running
  bool share_mode = false;  // device sharing is running
  bool onboarding_done = false;

  bool operator==(const AppSettings&) const = default;
};

VELMORA_JSON(AppSettings, F("autostart_app", &AppSettings::autostart_app),
             F("autoconnect_proxy", &AppSettings::autoconnect_proxy),
             F("autosmart_pc", &AppSettings::autosmart_pc),
             F("autoshare_devices", &AppSettings::autoshare_devices),
             F("lan_share", &AppSettings::lan_share),
             F("use_managed_list", &AppSettings::use_managed_list),
             F("block_ads", &AppSettings::block_ads), F("tun_mode", &AppSettings::tun_mode),
             F("share_mode", &AppSettings::share_mode),
             F("onboarding_done", &AppSettings::onboarding_done))

// Never fails: no file gives every switch off but use_managed_list.
AppSettings GetAppSettings();

// Reads the switches as GetAppSettings does, lets `change` edit them and saves
// the result, all under the app-settings lock, which every read-modify-write of
// the file holds; the answer is the save's. `change` only edits the record: it
// must not call back into this file. The lock is taken inside the
// network-change mutex where a caller holds that, never the other way round.
[[nodiscard]] Status UpdateAppSettings(const std::function<void(AppSettings&)>& change);

}  // namespace velmora::config
