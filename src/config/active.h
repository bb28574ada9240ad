#pragma once

// The active server index (active.json): the chosen profile's position, -1 when
// none is chosen.

#include <string_view>

#include "common/error.h"

namespace velmora::config {

inline constexpr std::string_view kActiveFile = "active.json";

// -1 when active.json is missing; not range-checked.
int GetActiveIndex();
Status SetActiveIndex(int index);

}  // namespace velmora::config
