// The simulation's npcap-installer.exe: with the single argument
// "/winpcap_mode=yes" it records the Npcap driver as installed in the sim root
// (the folder Windows/System32/Npcap and the service "npcap") and ends with 0.
// Anything else ends it with 1 and says why; nothing is changed then.
//
// The sim root is found from the program's own place (below ProgramData or
// Program Files of the root), else VELMORA_SIM_ROOT.

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/folders.h"
#include "platform/sim/services.h"

namespace {

int fail(const std::string& message) {
  std::fprintf(stderr, "npcap-installer: %s\n", message.c_str());
  return 1;
}

std::string rootFromOwnPlace() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string path(buf, static_cast<size_t>(n));
  for (std::string_view marker : {"/ProgramData/", "/Program Files/"}) {
    if (auto at = path.rfind(marker); at != std::string::npos && at > 0) return path.substr(0, at);
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::string_view(argv[1]) != "/winpcap_mode=yes") {
    return fail("expected the single argument /winpcap_mode=yes");
  }
  if (std::string root = rootFromOwnPlace(); !root.empty()) {
    ::setenv("VELMORA_SIM_ROOT", root.c_str(), 1);
  } else if (const char* env = std::getenv("VELMORA_SIM_ROOT"); env == nullptr || *env == '\0') {
    return fail("cannot tell the sim root: run from <root>/ProgramData or set VELMORA_SIM_ROOT");
  }
  auto system32 = velmora::platform::System32Directory();
  if (!system32) return fail(system32.error().message());
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(*system32) / "Npcap", ec);
  if (ec) return fail("cannot create the Npcap folder: " + ec.message());
  if (auto ok = velmora::platform::sim::RegisterService("npcap"); !ok) {
    return fail(ok.error().message());
  }
  std::puts("Npcap installed");
  return 0;
}
