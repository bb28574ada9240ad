#include "corp/plane_cache.h"

#include <mutex>
#include <optional>
#include <shared_mutex>

#include "common/text.h"

namespace velmora::corp {
namespace {

struct PlaneEntry {
  std::string name;
  PlaneState state;
  std::optional<clock::Monotonic> at;  // none: empty
};

std::shared_mutex planeMu;
// Guarded by planeMu: the last plane check.
PlaneEntry planeEntry;

}  // namespace

void storePlaneState(std::string_view name, const PlaneState& state) {
  PlaneEntry entry{text::TrimSpace(name), state, clock::Now()};
  std::unique_lock lock(planeMu);
  planeEntry = std::move(entry);
}

std::pair<PlaneState, bool> CachedPlane(std::string_view name, clock::Duration maxAge) {
  const std::string trimmed = text::TrimSpace(name);
  if (trimmed.empty() || maxAge <= clock::Duration::zero()) return {PlaneState{}, false};
  PlaneEntry entry;
  {
    std::shared_lock lock(planeMu);
    entry = planeEntry;
  }
  const bool fresh = entry.at && text::EqualFold(entry.name, trimmed) &&
                     clock::Now() - *entry.at <= maxAge;
  return {std::move(entry.state), fresh};
}

void invalidatePlaneState(std::string_view name) {
  const std::string trimmed = text::TrimSpace(name);
  std::unique_lock lock(planeMu);
  if (trimmed.empty() || text::EqualFold(planeEntry.name, trimmed)) planeEntry = PlaneEntry{};
}

}  // namespace velmora::corp
