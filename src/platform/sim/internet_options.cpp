#include "platform/internet_options.h"

#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/paths.h"
#include "platform/sim/sim.h"

// The simulation has no programs that cache Internet settings, so an
// announcement only counts itself in <root>/sim-state/internet-options.json
// ({"<option>": <count>}), where tests look for it.

namespace velmora::platform {
namespace {

// Serialises the read-modify-write of the counter file between threads.
std::mutex g_optionsMu;

Result<std::string> countersPath() {
  auto dir = sim::StateDir();
  if (!dir) return Fail(dir.error());
  return JoinPath({*dir, "internet-options.json"});
}

nlohmann::json readCounters(const std::string& path) {
  auto text = sim::ReadStateFile(path);
  if (!text || text->empty()) return nlohmann::json::object();
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  return doc.is_object() ? doc : nlohmann::json::object();
}

}  // namespace

Status InternetSetOption(uint32_t option) {
  if (auto fault = sim::CheckFault("InternetSetOption"); !fault) return fault;
  if (auto fault = sim::CheckFault("InternetSetOption " + std::to_string(option)); !fault) {
    return fault;
  }
  std::lock_guard lock(g_optionsMu);
  auto path = countersPath();
  if (!path) return Fail(path.error());
  nlohmann::json counters = readCounters(*path);
  const std::string key = std::to_string(option);
  const auto it = counters.find(key);
  const uint64_t count = it != counters.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
  counters[key] = count + 1;
  return sim::WriteStateFile(*path, counters.dump(2));
}

}  // namespace velmora::platform

namespace velmora::platform::sim {

uint64_t InternetOptionCountForTest(uint32_t option) {
  std::lock_guard lock(g_optionsMu);
  auto path = countersPath();
  if (!path) return 0;
  nlohmann::json counters = readCounters(*path);
  const auto it = counters.find(std::to_string(option));
  return it != counters.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

}  // namespace velmora::platform::sim
