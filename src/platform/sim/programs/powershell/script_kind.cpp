#include "script_kind.h"

#include <unistd.h>

#include <climits>

#include "platform/sim/program_root.h"

namespace velmora::standin::powershell {

std::optional<std::string> SimRoot() {
  constexpr std::string_view kSelfSuffix =
      "/Windows/System32/WindowsPowerShell/v1.0/powershell.exe";
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  std::string self = n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  return velmora::platform::sim::ProgramRoot(self.c_str(), kSelfSuffix);
}

}  // namespace velmora::standin::powershell
