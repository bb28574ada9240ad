#pragma once

// The sim root of a stand-in program installed below <root>/Windows/System32.

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::platform::sim {

// The root of a stand-in started as `argv0`, its path ending in `suffix`
// ("/Windows/System32/schtasks.exe"), else VELMORA_SIM_ROOT.
inline std::optional<std::string> ProgramRoot(const char* argv0, std::string_view suffix) {
  std::string self = argv0 != nullptr ? argv0 : "";
  if (self.size() > suffix.size() && self.ends_with(suffix)) {
    return self.substr(0, self.size() - suffix.size());
  }
  if (const char* env = std::getenv("VELMORA_SIM_ROOT"); env != nullptr && *env != '\0') {
    return std::string(env);
  }
  return std::nullopt;
}

}  // namespace velmora::platform::sim
