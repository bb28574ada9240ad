#include "app/linux/window_program.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "common/log.h"

namespace velmora::app::linux_shell {

bool DisplayNamed() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') return true;
  }
  return false;
}

void HandOverToWindowProgram(std::string_view name, char** argv) {
  if (!DisplayNamed()) return;
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    log::Printf("window program: this program's path: {}; running without a window", ec.message());
    return;
  }
  const std::string path = (self.parent_path() / name).string();
  execv(path.c_str(), argv);
  log::Printf("window program {}: {}; running without a window", path, std::strerror(errno));
}

}  // namespace velmora::app::linux_shell
