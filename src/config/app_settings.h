#pragma once

// The application switches (app_settings.json). There is no saver: callers change
// the record and write it with SaveJSON(kAppSettingsFile, ...).

#include <string_view>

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

}  // namespace velmora::config
