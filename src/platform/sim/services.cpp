#include "platform/services.h"

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "platform/paths.h"
#include "platform/sim/services.h"
#include "platform/sim/sim.h"

namespace velmora::platform {
namespace {

// Serialises the read-modify-write of the service list within this process;
// the list itself lives only in the state file.
std::mutex g_servicesMu;

Result<std::string> statePath() {
  auto dir = sim::StateDir();
  if (!dir) return Fail(dir.error());
  return JoinPath({*dir, "services.json"});
}

// The installed service names; an unreadable state file reads as none, the
// way a damaged registry hive shows no services.
Result<std::vector<std::string>> readServicesLocked() {
  auto path = statePath();
  if (!path) return Fail(path.error());
  auto data = sim::ReadStateFile(*path);
  if (!data) return Fail(data.error());
  std::vector<std::string> names;
  if (data->empty()) return names;
  auto doc = nlohmann::json::parse(*data, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return names;
  auto it = doc.find("services");
  if (it == doc.end() || !it->is_array()) return names;
  for (const auto& entry : *it) {
    if (entry.is_string()) names.push_back(entry.get<std::string>());
  }
  return names;
}

}  // namespace

Result<bool> ServiceInstalled(std::string_view name) {
  if (auto fault = sim::CheckFault("OpenSCManager"); !fault) {
    return Fail("OpenSCManager", fault.error());
  }
  std::lock_guard lock(g_servicesMu);
  auto names = readServicesLocked();
  if (!names) return Fail("OpenSCManager", names.error());
  for (const auto& n : *names) {
    if (text::EqualFold(n, name)) return true;
  }
  return false;
}

namespace sim {

Status RegisterService(std::string_view name) {
  std::lock_guard lock(g_servicesMu);
  auto names = readServicesLocked();
  if (!names) return Fail(names.error());
  for (const auto& n : *names) {
    if (text::EqualFold(n, name)) return Ok();
  }
  names->emplace_back(name);
  auto path = statePath();
  if (!path) return Fail(path.error());
  nlohmann::json doc = {{"services", *names}};
  return WriteStateFile(*path, doc.dump(2));
}

}  // namespace sim
}  // namespace velmora::platform
