#include "config/corp.h"

#include <mutex>

#include "common/text.h"
#include "config/secrets.h"
#include "config/store.h"

namespace velmora::config {

namespace {

// Held through every read-modify-write of corp.json (UpdateCorp); single reads
// and saves need only the store's own lock.
std::mutex corpFileMu;

// What is stored is kept within the record's limits: a longer list of
// detected subnets, written by an older version, would make every corporate
// script refuse the record, so the first ones are kept. A record built in
// memory is not cut here; the corporate checks refuse it whole.
void clampStored(Corp& corp) {
  if (corp.detected_subnets.size() > kMaxDetectedSubnets) {
    corp.detected_subnets.resize(kMaxDetectedSubnets);
  }
}

}  // namespace

Corp GetCorp() {
  Corp corp;
  // Null lists decode as empty ones, so subnets is written back as [] later.
  (void)LoadJSON(kCorpFile, corp);
  UnprotectField(corp.pass, corp.kept_pass);
  clampStored(corp);
  return NormalizeCorp(std::move(corp));
}

Corp NormalizeCorp(Corp corp) {
  corp.vpn_name = text::TrimSpace(corp.vpn_name);
  corp.enabled = !corp.vpn_name.empty();
  if (!corp.enabled) corp.auto_connect = false;

  std::string mode = text::ToLower(text::TrimSpace(corp.reconnect_mode));
  if (mode != "off" && mode != "keepalive" && mode != "transition") mode = "transition";
  corp.reconnect_mode = std::move(mode);

  if (corp.reconnect_attempts < 1) corp.reconnect_attempts = 3;
  if (corp.reconnect_attempts > 10) corp.reconnect_attempts = 10;
  if (corp.reconnect_delay_seconds < 2) corp.reconnect_delay_seconds = 3;
  if (corp.reconnect_delay_seconds > 60) corp.reconnect_delay_seconds = 60;
  return corp;
}

Status SaveCorp(const Corp& corp) {
  Corp stored = NormalizeCorp(corp);
  clampStored(stored);
  if (auto p = ProtectField(stored.pass, stored.kept_pass); !p) return p;
  return SaveJSON(kCorpFile, stored);
}

Result<Corp> UpdateCorp(const std::function<Status(Corp&)>& change) {
  std::lock_guard lock(corpFileMu);
  Corp corp = GetCorp();
  if (auto changed = change(corp); !changed) return Fail(changed.error());
  corp = NormalizeCorp(std::move(corp));
  if (auto saved = SaveCorp(corp); !saved) return Fail(saved.error());
  return corp;
}

}  // namespace velmora::config
