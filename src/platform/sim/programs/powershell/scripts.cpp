#include "scripts.h"

// The script kinds the stand-in knows, one row each. A script is recognised by
// a fixed line fragment that only scripts of its kind hold; the first row whose
// marker occurs answers. A new kind is a new row and its answer function.

namespace velmora::standin::powershell {
namespace {

// The TUN route clean-up removes the default routes left on the "Velmora"
// adapter. The simulation has no such routes, so there is nothing to remove and
// the script succeeds without output.
ScriptAnswer answerTunRouteCleanup(std::string_view /*script*/) {
  return ScriptAnswer{0, ""};
}

struct ScriptKind {
  const char* name;
  const char* marker;
  ScriptAnswer (*answer)(std::string_view script);
};

constexpr ScriptKind kKinds[] = {
    {"TUN route clean-up", "маршрут 0.0.0.0/0 интерфейса Velmora остался в ActiveStore",
     answerTunRouteCleanup},
};

}  // namespace

std::optional<ScriptAnswer> AnswerScript(std::string_view script) {
  for (const ScriptKind& kind : kKinds) {
    if (script.find(kind.marker) != std::string_view::npos) return kind.answer(script);
  }
  return std::nullopt;
}

}  // namespace velmora::standin::powershell
