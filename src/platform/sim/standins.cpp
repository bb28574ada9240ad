#include "platform/sim/standins.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/paths.h"
#include "platform/sim/errno_error.h"

#ifndef VELMORA_SIM_PROGRAMS_DIR
#define VELMORA_SIM_PROGRAMS_DIR ""
#endif

namespace velmora::platform::sim {
namespace {

struct StandIn {
  const char* built;  // the program's name in the build's programs folder
  const char* place;  // its path below Windows/System32
};

// The Windows tools the simulation provides.
constexpr StandIn kStandIns[] = {
    {"powershell.exe", "WindowsPowerShell/v1.0/powershell.exe"},
    {"netsh.exe", "netsh.exe"},
    {"schtasks.exe", "schtasks.exe"},
    {"rasdial.exe", "rasdial.exe"},
    {"route.exe", "route.exe"},
};

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Puts `from` at `to` in one step: a hard link where the folders share a file
// system, a copy otherwise.
Status install(const std::string& from, const std::string& to) {
  std::error_code ec;
  std::filesystem::create_directories(DirName(to), ec);
  if (ec) return Fail(ErrnoError("mkdir", DirName(to), ec.value()));
  if (sameFile(from, to)) return Ok();
  const std::string temp = to + ".new-" + std::to_string(::getpid());
  ::unlink(temp.c_str());
  if (::link(from.c_str(), temp.c_str()) != 0) {
    std::filesystem::copy_file(from, temp, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) {
      ::unlink(temp.c_str());
      return Fail(ErrnoError("copy " + from, temp, ec.value()));
    }
    ::chmod(temp.c_str(), 0755);
  }
  if (::rename(temp.c_str(), to.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return Fail(ErrnoError("rename " + temp, to, err));
  }
  return Ok();
}

}  // namespace

std::string StandInProgramPath(std::string_view name) {
  return JoinPath({VELMORA_SIM_PROGRAMS_DIR, name});
}

Status InstallStandInsForRoot(const std::string& root) {
  if (std::string_view(VELMORA_SIM_PROGRAMS_DIR).empty()) return Ok();
  const std::string system32 = JoinPath({root, "Windows", "System32"});
  for (const StandIn& s : kStandIns) {
    const std::string from = StandInProgramPath(s.built);
    struct stat st {};
    if (::stat(from.c_str(), &st) != 0) continue;  // not built
    if (auto ok = install(from, JoinPath({system32, s.place})); !ok) return ok;
  }
  return Ok();
}

}  // namespace velmora::platform::sim
