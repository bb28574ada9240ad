#include "platform/environment.h"

#include <map>
#include <mutex>

#include "common/text.h"
#include "platform/paths.h"
#include "platform/sim/sim.h"

// The simulated environment block holds the variables of a Windows session
// whose folders lie inside the sim root; the real process environment of the
// Linux host is not consulted.

namespace velmora::platform {
namespace {

std::mutex envOverridesMu;
// Guarded by envOverridesMu: the values tests set, by upper-cased name.
std::map<std::string, std::string, std::less<>> envOverrides;

std::string simulatedValue(const std::string& upper) {
  const std::string root = sim::Root();
  const std::string profile = JoinPath({root, "Users", sim::CurrentUser()});
  if (upper == "APPDATA") return JoinPath({profile, "AppData", "Roaming"});
  if (upper == "LOCALAPPDATA") return JoinPath({profile, "AppData", "Local"});
  if (upper == "USERPROFILE") return profile;
  if (upper == "PROGRAMDATA" || upper == "ALLUSERSPROFILE") return JoinPath({root, "ProgramData"});
  if (upper == "SYSTEMROOT" || upper == "WINDIR") return JoinPath({root, "Windows"});
  if (upper == "USERNAME") return sim::CurrentUser();
  return "";
}

}  // namespace

std::string EnvironmentValue(std::string_view name) {
  const std::string upper = text::ToUpper(name);
  {
    std::lock_guard lock(envOverridesMu);
    if (auto it = envOverrides.find(upper); it != envOverrides.end()) return it->second;
  }
  return simulatedValue(upper);
}

}  // namespace velmora::platform

namespace velmora::platform::sim {

void SetEnvironmentValueForTest(std::string_view name, std::string value) {
  std::lock_guard lock(envOverridesMu);
  envOverrides[text::ToUpper(name)] = std::move(value);
}

void ClearEnvironmentForTest() {
  std::lock_guard lock(envOverridesMu);
  envOverrides.clear();
}

}  // namespace velmora::platform::sim
