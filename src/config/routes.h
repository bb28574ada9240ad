#pragma once

// Per-application routes (process_routes.json) and custom domain routes
// (custom_routes.json).

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace velmora::config {

inline constexpr std::string_view kProcessRoutesFile = "process_routes.json";
inline constexpr std::string_view kCustomRoutesFile = "custom_routes.json";

struct ProcessRoute {
  std::string process;  // lower-case executable name ending in .exe
  std::string route;    // "home", "bypass", "corp" or "block"
  bool operator==(const ProcessRoute&) const = default;
};
VELMORA_JSON(ProcessRoute, F("process", &ProcessRoute::process), F("route", &ProcessRoute::route))

struct CustomRoute {
  std::string domain;
  std::string route;
  std::string ip;
  bool operator==(const CustomRoute&) const = default;
};
VELMORA_JSON(CustomRoute, F("domain", &CustomRoute::domain), F("route", &CustomRoute::route),
             Opt("ip", &CustomRoute::ip))

// Normalised; empty when the stored list is invalid.
std::vector<ProcessRoute> GetProcessRoutes();
// The error texts are Russian and shown to the user.
Result<std::vector<ProcessRoute>> NormalizeProcessRoutes(const std::vector<ProcessRoute>& routes);
// As stored; empty when missing.
std::vector<CustomRoute> GetCustomRoutes();

}  // namespace velmora::config
