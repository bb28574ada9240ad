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
// Guarded by planeMu: the last plane check, and the counter that every store
// and every invalidation raises.
PlaneEntry planeEntry;
uint64_t planeEntryGeneration = 0;

}  // namespace

uint64_t planeGeneration() {
  std::shared_lock lock(planeMu);
  return planeEntryGeneration;
}

void storePlaneState(std::string_view name, const PlaneState& state) {
  PlaneEntry entry{text::TrimSpace(name), state, clock::Now()};
  std::unique_lock lock(planeMu);
  planeEntry = std::move(entry);
  ++planeEntryGeneration;
}

bool storePlaneStateSince(uint64_t generation, std::string_view name, const PlaneState& state) {
  PlaneEntry entry{text::TrimSpace(name), state, clock::Now()};
  std::unique_lock lock(planeMu);
  if (planeEntryGeneration != generation) return false;
  planeEntry = std::move(entry);
  ++planeEntryGeneration;
  return true;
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
  // Raised whichever profile is named: a check of the named one may be under
  // way while another profile's state is stored.
  ++planeEntryGeneration;
  if (trimmed.empty() || text::EqualFold(planeEntry.name, trimmed)) planeEntry = PlaneEntry{};
}

}  // namespace velmora::corp
