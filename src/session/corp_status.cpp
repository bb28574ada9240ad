#include "session/corp_status.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "common/text.h"
#include "config/corp.h"
#include "corp/plane_cache.h"
#include "corp/status.h"

namespace velmora::session {

namespace {

using StatusReader = std::function<std::string(std::string_view)>;

// Guards the cache entry and the readers below; a leaf lock.
std::mutex corpStatusMu;
std::string cachedName;
std::optional<clock::Monotonic> cachedAt;  // none: no entry
bool cachedConnected = false;
uint64_t cacheGeneration = 0;
StatusReader fastReader;      // empty: corp::VPNStatus
StatusReader verifiedReader;  // empty: corp::VPNStatusVerified

std::string readFast(std::string_view name) {
  StatusReader reader;
  {
    std::lock_guard lock(corpStatusMu);
    reader = fastReader;
  }
  return reader ? reader(name) : corp::VPNStatus(name);
}

std::string readVerified(std::string_view name) {
  StatusReader reader;
  {
    std::lock_guard lock(corpStatusMu);
    reader = verifiedReader;
  }
  return reader ? reader(name) : corp::VPNStatusVerified(name);
}

}  // namespace

bool cachedCorpConnected(std::string_view name) {
  uint64_t generation = 0;
  {
    std::lock_guard lock(corpStatusMu);
    if (cachedAt && cachedName == name && clock::Now() - *cachedAt < kCorpStatusCacheAge) {
      return cachedConnected;
    }
    generation = cacheGeneration;
  }
  const bool connected =
      readFast(name) == corp::kStatusConnected || readVerified(name) == corp::kStatusConnected;
  std::lock_guard lock(corpStatusMu);
  // A store or an invalidation while the VPN was asked knows better.
  if (cacheGeneration == generation) {
    cachedName = std::string(name);
    cachedAt = clock::Now();
    cachedConnected = connected;
  }
  return connected;
}

void setCorpStatusCache(std::string_view name, bool connected) {
  std::string trimmed = text::TrimSpace(name);
  const bool stored = connected && !trimmed.empty();
  std::lock_guard lock(corpStatusMu);
  ++cacheGeneration;
  cachedName = std::move(trimmed);
  cachedAt = clock::Now();
  cachedConnected = stored;
}

void invalidateCorpStatus() {
  std::lock_guard lock(corpStatusMu);
  ++cacheGeneration;
  cachedName.clear();
  cachedAt.reset();
}

bool corpConnectedStatus() {
  const config::Corp corp = config::GetCorp();
  if (!corp.enabled || text::TrimSpace(corp.vpn_name).empty()) return false;
  const auto [plane, fresh] = corp::CachedPlane(corp.vpn_name, kCorpPlaneMaxAge);
  if (fresh && plane.Ready) return true;
  return cachedCorpConnected(corp.vpn_name);
}

std::string waitForCorpStatus(std::string_view name, std::string_view wanted,
                              clock::Duration limit) {
  const clock::Monotonic deadline = clock::Now() + limit;
  std::string last;
  for (;;) {
    last = readFast(name);
    if (last == wanted) return last;
    if (clock::Now() >= deadline) break;
    clock::SleepFor(kCorpStatusPollPause);
  }
  if (limit <= clock::Duration::zero()) return last;
  std::string verified = readVerified(name);
  if (verified == wanted || verified != corp::kStatusUnknown) return verified;
  return last;
}

namespace detail {

void SetCorpStatusReadersForTest(StatusReader fast, StatusReader verified) {
  std::lock_guard lock(corpStatusMu);
  fastReader = std::move(fast);
  verifiedReader = std::move(verified);
}

void ResetCorpStatusForTest() {
  std::lock_guard lock(corpStatusMu);
  ++cacheGeneration;
  cachedName.clear();
  cachedAt.reset();
  cachedConnected = false;
  fastReader = nullptr;
  verifiedReader = nullptr;
}

}  // namespace detail

}  // namespace velmora::session
