#pragma once

// The corporate VPN settings (corp.json).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace velmora::config {

inline constexpr std::string_view kCorpFile = "corp.json";

// The most subnets discovery keeps (`detected_subnets`); a record that holds
// more keeps the first ones.
inline constexpr size_t kMaxDetectedSubnets = 1024;

struct HostEntry {
  std::string domain;
  std::string ip;
  bool operator==(const HostEntry&) const = default;
};
VELMORA_JSON(HostEntry, F("domain", &HostEntry::domain), F("ip", &HostEntry::ip))

struct Corp {
  bool enabled = false;
  std::string vpn_name;
  std::string user;
  std::string pass;  // secret
  std::vector<std::string> subnets;
  std::vector<HostEntry> hosts;
  bool auto_connect = false;
  std::string reconnect_mode;
  int reconnect_attempts = 0;
  int reconnect_delay_seconds = 0;
  bool auto_discovery_disabled = false;
  std::vector<std::string> detected_subnets;
  std::vector<std::string> detected_dns;
  std::vector<std::string> detected_suffixes;
  int64_t discovered_at = 0;

  // The stored form of `pass` when it could not be unprotected (see KeptSecrets).
  std::string kept_pass;

  bool operator==(const Corp&) const = default;
};

VELMORA_JSON(Corp, F("enabled", &Corp::enabled), Opt("vpn_name", &Corp::vpn_name),
             Opt("user", &Corp::user), Opt("pass", &Corp::pass), F("subnets", &Corp::subnets),
             Opt("hosts", &Corp::hosts), Opt("auto_connect", &Corp::auto_connect),
             Opt("reconnect_mode", &Corp::reconnect_mode),
             Opt("reconnect_attempts", &Corp::reconnect_attempts),
             Opt("reconnect_delay_seconds", &Corp::reconnect_delay_seconds),
             Opt("auto_discovery_disabled", &Corp::auto_discovery_disabled),
             Opt("detected_subnets", &Corp::detected_subnets),
             Opt("detected_dns", &Corp::detected_dns),
             Opt("detected_suffixes", &Corp::detected_suffixes),
             Opt("discovered_at", &Corp::discovered_at))

// Normalised, password unprotected, the detected subnets cut to the first
// kMaxDetectedSubnets; never fails.
Corp GetCorp();
Corp NormalizeCorp(Corp corp);
// Normalises, cuts the detected subnets as GetCorp does, protects the password
// and writes corp.json. A change that depends on what is stored goes through
// UpdateCorp instead.
Status SaveCorp(const Corp& corp);

// The one way to change corp.json from what it holds: reads the stored record,
// lets `change` edit it and saves the result, all under one lock that every
// such change takes, so that two changes made at the same time never undo each
// other. A failure of `change` saves nothing and is returned unchanged; a
// failed save leaves the file as it was. The answer is the record as saved
// (normalised, password in plain text). `change` must not call UpdateCorp.
Result<Corp> UpdateCorp(const std::function<Status(Corp&)>& change);

}  // namespace velmora::config
