// Linked into every fuzz harness: the harness works in a simulated Windows of
// its own, a fresh temporary sim root made before main and removed at exit,
// never the user's (~/.velmora-sim, or a VELMORA_SIM_ROOT set outside). A
// harness may still give one input a root of its own (platform/sim's
// TestRoot), which takes the place of this one while it lasts.

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

// Written once, before main.
std::string& freshRoot() {
  static std::string path;
  return path;
}

void removeFreshRoot() {
  std::error_code ec;
  std::filesystem::remove_all(freshRoot(), ec);
}

// Runs before main, so before any input and any look at the sim root; the
// simulation reads the variable when it first needs its root.
const bool madeFreshRoot = [] {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/velmora-fuzz-sim-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr || setenv("VELMORA_SIM_ROOT", pattern.c_str(), 1) != 0) {
    std::fprintf(stderr, "fuzz: cannot make a fresh sim root from %s\n", pattern.c_str());
    std::abort();
  }
  freshRoot() = pattern;
  std::atexit(removeFreshRoot);
  return true;
}();

}  // namespace
