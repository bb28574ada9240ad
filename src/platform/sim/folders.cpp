#include "platform/folders.h"

#include "platform/paths.h"
#include "platform/sim/sim.h"

// The simulated known folders all lie inside the sim root, which plays the part
// of the system volume. ExecutablePath lives in sim.cpp beside its test override.

namespace velmora::platform {

Result<std::string> GetKnownFolder(KnownFolder folder) {
  if (auto fault = sim::CheckFault("GetKnownFolder"); !fault) return Fail(fault.error());
  const std::string root = sim::Root();
  switch (folder) {
    case KnownFolder::ProgramData:
      return JoinPath({root, "ProgramData"});
    case KnownFolder::ProgramFiles:
      return JoinPath({root, "Program Files"});
    case KnownFolder::LocalAppData:
      return JoinPath({root, "Users", sim::CurrentUser(), "AppData/Local"});
  }
  return Fail("unknown known folder");
}

Result<std::string> WindowsDirectory() {
  if (auto fault = sim::CheckFault("WindowsDirectory"); !fault) return Fail(fault.error());
  return JoinPath({sim::Root(), "Windows"});
}

Result<std::string> System32Directory() {
  if (auto fault = sim::CheckFault("System32Directory"); !fault) return Fail(fault.error());
  return JoinPath({sim::Root(), "Windows", "System32"});
}

Result<std::string> TempDirectory() {
  if (auto fault = sim::CheckFault("TempDirectory"); !fault) return Fail(fault.error());
  return JoinPath({sim::Root(), "Users", sim::CurrentUser(), "AppData/Local/Temp"});
}

std::string VolumeName(std::string_view path) {
  const std::string root = sim::Root();
  const std::string cleaned = CleanPath(path);
  if (cleaned == root) return root;
  // Only whole path elements count: <root>x is not inside <root>.
  const std::string prefix = root.ends_with('/') ? root : root + '/';
  if (cleaned.starts_with(prefix)) return root;
  return "";
}

std::string DefaultVolume() {
  return sim::Root();
}

}  // namespace velmora::platform
