/*
 * Reads per-application and custom routes, and cleans the former. Each process entry is reduced to
 * a bare lower-case file name and a known route, then merged into the result by name. One bad
 * entry rejects the whole list, which the getter turns into an empty one. Custom routes skip all
 * of this.
 */
#include "config/routes.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/text.h"
#include "config/store.h"

namespace velmora::config {
namespace {

constexpr size_t kMaxEntries = 256;
constexpr size_t kMaxRoutes = 128;
constexpr size_t kMaxNameBytes = 128;

// U+0000 to U+001F and U+007F to U+009F. In UTF-8 the C1 controls are exactly
// the two-byte sequences C2 80 to C2 9F.
bool hasControlChar(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // For example, C2 85 is refused, while C2 A9 is an ordinary character and passes.
    if (c == 0xC2 && i + 1 < s.size()) {
      auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// The executable's file name from whatever the user typed: a quoted path, either
// kind of slash, any letter case.
std::string processName(std::string_view given) {
  std::string name = text::TrimSpace(given);
  size_t first = name.find_first_not_of('"');
  if (first == std::string::npos) {
    name.clear();
  } else {
    name = name.substr(first, name.find_last_not_of('"') - first + 1);
  }
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  if (size_t slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  // The second trim removes spaces that stood inside the quotes or after the last slash.
  return text::ToLower(text::TrimSpace(name));
}

bool validRoute(std::string_view route) {
  return route == "home" || route == "bypass" || route == "corp" || route == "block";
}

}  // namespace

Result<std::vector<ProcessRoute>> NormalizeProcessRoutes(const std::vector<ProcessRoute>& routes) {
  // Limits the raw input, repeats included, which also bounds the linear search done for each
  // entry.
  if (routes.size() > kMaxEntries) return Fail("слишком много правил по приложениям");
  std::vector<ProcessRoute> result;
  for (const ProcessRoute& entry : routes) {
    std::string name = processName(entry.process);
    std::string route = text::ToLower(text::TrimSpace(entry.route));
    // The length limit counts UTF-8 bytes, not characters, so a Cyrillic name reaches it sooner.
    if (name.empty() || name.size() > kMaxNameBytes || !text::HasSuffix(name, ".exe") ||
        hasControlChar(name)) {
      return Fail("некорректное имя приложения: " + text::Quote(entry.process));
    }
    if (!validRoute(route)) {
      return Fail("некорректный маршрут приложения: " + text::Quote(entry.route));
    }
    auto same = std::find_if(result.begin(), result.end(),
                             [&](const ProcessRoute& r) { return r.process == name; });
    // A repeat overwrites the route but keeps the first position. This comes before the size
    // check, so a full list still accepts repeats.
    if (same != result.end()) {
      same->route = std::move(route);
      continue;
    }
    if (result.size() >= kMaxRoutes) {
      return Fail(fmt::format("допустимо не более {} правил по приложениям", kMaxRoutes));
    }
    result.push_back({std::move(name), std::move(route)});
  }
  return result;
}

std::vector<ProcessRoute> GetProcessRoutes() {
  std::vector<ProcessRoute> routes;
  (void)LoadJSON(kProcessRoutesFile, routes);
  auto normalized = NormalizeProcessRoutes(routes);
  if (!normalized) return {};
  return std::move(*normalized);
}

std::vector<CustomRoute> GetCustomRoutes() {
  std::vector<CustomRoute> routes;
  (void)LoadJSON(kCustomRoutesFile, routes);
  return routes;
}

}  // namespace velmora::config
