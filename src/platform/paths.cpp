#include "platform/paths.h"

// What every backend does alike with paths; cleaning, separators and
// prefixes are each backend's own (sim/paths.cpp, win/paths.cpp).

namespace velmora::platform {

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool any = false;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (any) joined += PathSeparator();
    joined += part;
    any = true;
  }
  if (!any) return "";
  return CleanPath(joined);
}

}  // namespace velmora::platform
