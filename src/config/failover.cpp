/*
 * Turns stored failover data into values the rest of the program can use directly. Settings pass
 * through one clamp on both load and save, so a hand-edited file and a caller's record obey the
 * same limits. The pool is saved as IDs and indexes together; reading prefers the IDs and resolves
 * them against the current server list, so an entry follows its profile when positions shift.
 */
#include "config/failover.h"

#include <algorithm>
#include <string>

#include "common/text.h"
#include "config/server.h"
#include "config/store.h"

namespace velmora::config {
namespace {

constexpr size_t kStableIDLength = 64;

// The stored IDs that name a current profile, cleaned, first occurrence only,
// at most kMaxPoolSize; answered as the index of the first profile with each ID.
std::vector<int> poolFromIDs(const std::vector<std::string>& storedIDs,
                             const std::vector<Server>& servers) {
  std::vector<std::string> currentIDs;
  currentIDs.reserve(servers.size());
  for (const Server& s : servers) currentIDs.push_back(ServerStableID(s));

  std::vector<std::string> kept;
  std::vector<int> indexes;
  for (const std::string& stored : storedIDs) {
    // Counts accepted entries, so unknown, malformed or repeated IDs take no slot.
    if (indexes.size() >= static_cast<size_t>(kMaxPoolSize)) break;
    std::string id = text::ToLower(text::TrimSpace(stored));
    if (id.size() != kStableIDLength) continue;
    if (std::find(kept.begin(), kept.end(), id) != kept.end()) continue;
    auto match = std::find(currentIDs.begin(), currentIDs.end(), id);
    if (match == currentIDs.end()) continue;
    kept.push_back(id);
    indexes.push_back(static_cast<int>(match - currentIDs.begin()));
  }
  return indexes;
}

std::vector<int> poolFor(const std::vector<Server>& servers) {
  std::vector<std::string> ids;
  // An ID file that loads decides even when it holds an empty list; otherwise a cleared pool would
  // come back from the index file.
  if (Exists(kFailoverPoolFile) && LoadJSON(kFailoverPoolFile, ids)) {
    return poolFromIDs(ids, servers);
  }
  std::vector<int> indexes;
  if (!LoadJSON(kSwitchPoolFile, indexes)) indexes.clear();
  return NormalizeSwitchPool(indexes, static_cast<int>(servers.size()));
}

}  // namespace

FailoverSettings NormalizeFailover(FailoverSettings s) {
  // A value below the minimum goes to the default, not to the minimum: 1 becomes 3, while 11
  // becomes 10.
  if (s.failure_threshold < 2) s.failure_threshold = 3;
  if (s.failure_threshold > 10) s.failure_threshold = 10;
  if (s.cooldown_seconds < 60) s.cooldown_seconds = 300;
  if (s.cooldown_seconds > 3600) s.cooldown_seconds = 3600;
  if (s.probe_candidates < 1) s.probe_candidates = 3;
  if (s.probe_candidates > 5) s.probe_candidates = 5;
  return s;
}

FailoverSettings GetFailover() {
  FailoverSettings settings;
  (void)LoadJSON(kFailoverFile, settings);
  return NormalizeFailover(settings);
}

Status SaveFailover(const FailoverSettings& settings) {
  return SaveJSON(kFailoverFile, NormalizeFailover(settings));
}

std::vector<int> NormalizeSwitchPool(const std::vector<int>& indexes, int serverCount) {
  std::vector<int> kept;
  for (int index : indexes) {
    if (kept.size() >= static_cast<size_t>(kMaxPoolSize)) break;
    if (index < 0 || index >= serverCount) continue;
    if (std::find(kept.begin(), kept.end(), index) != kept.end()) continue;
    kept.push_back(index);
  }
  return kept;
}

std::vector<int> GetSwitchPool() {
  return poolFor(GetServers());
}

Result<std::vector<int>> LoadSwitchPool() {
  auto servers = LoadServers();
  if (!servers) return Fail(servers.error());
  return poolFor(*servers);
}

Status SaveSwitchPool(const std::vector<int>& indexes) {
  // A list that could not be read must not turn into an empty pool on disk.
  auto servers = LoadServers();
  if (!servers) return Fail(servers.error());
  // Drops out-of-range indexes first, because the loop below uses each one as a subscript into the
  // list.
  std::vector<int> kept = NormalizeSwitchPool(indexes, static_cast<int>(servers->size()));
  std::vector<std::string> ids;
  ids.reserve(kept.size());
  for (int index : kept) ids.push_back(ServerStableID((*servers)[index]));
  // The ID file goes first because readers prefer it; if this write fails, the index file is not
  // touched.
  if (auto saved = SaveJSON(kFailoverPoolFile, ids); !saved) return saved;
  return SaveJSON(kSwitchPoolFile, kept);
}

}  // namespace velmora::config
