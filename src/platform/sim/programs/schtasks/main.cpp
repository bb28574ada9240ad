// The simulation's schtasks.exe: the one command the system runs, the deletion
// of a task of the scheduler's root folder (task_state.h).
//
//   schtasks /Delete /TN <name> /F
//
// The switches compare ignoring case, the name may start with the root folder's
// backslash ("\VelmoraAutostart"). A missing task exits 1 with the message
// Windows gives. Every other command line exits 1 with a message that says what
// was not understood, and changes nothing.
//
// The sim root is the folder the program was started from
// (<root>/Windows/System32/schtasks.exe), else VELMORA_SIM_ROOT.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "platform/sim/programs/schtasks/task_state.h"

namespace {

namespace tasks = velmora::platform::sim::tasks;

constexpr std::string_view kProgramSuffix = "/Windows/System32/schtasks.exe";

using velmora::text::AsciiEqualFold;

int fail(const std::string& message) {
  std::fputs(("ERROR: " + message + "\n").c_str(), stderr);
  return 1;
}

int unsupported(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& a : args) line += (line.empty() ? "" : " ") + a;
  return fail("This schtasks only deletes a task (/Delete /TN <name> /F); not understood: '" +
              line + "'.");
}

bool isDefinitionFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int deleteTask(const std::string& root, std::string name) {
  if (!name.empty() && name.front() == '\\') name.erase(0, 1);
  if (!tasks::ValidName(name)) return fail("The task name '" + name + "' is not valid.");
  tasks::Lock lock(root);
  if (!lock.locked()) return fail("The task state of " + root + " cannot be locked.");
  const std::string definition = tasks::DefinitionPath(root, name);
  if (!isDefinitionFile(definition)) return fail("The system cannot find the file specified.");
  auto all = tasks::Load(root);
  if (!all) return fail("The task state " + tasks::StatePath(root) + " cannot be read.");
  all->erase(name);
  if (!tasks::Save(root, *all)) {
    return fail("The task state " + tasks::StatePath(root) + " cannot be written.");
  }
  if (::unlink(definition.c_str()) != 0) return fail("Access is denied.");
  std::printf("SUCCESS: The scheduled task \"%s\" was successfully deleted.\n", name.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  bool del = false, force = false;
  std::string name;
  bool haveName = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (AsciiEqualFold(args[i], "/Delete") && !del) {
      del = true;
    } else if (AsciiEqualFold(args[i], "/F") && !force) {
      force = true;
    } else if (AsciiEqualFold(args[i], "/TN") && !haveName && i + 1 < args.size()) {
      name = args[++i];
      haveName = true;
    } else {
      return unsupported(args);
    }
  }
  // Without /F Windows would ask for a confirmation, which nobody can give here.
  if (!del || !force || !haveName) return unsupported(args);
  auto root = tasks::RootOf(argc > 0 ? argv[0] : nullptr, kProgramSuffix);
  if (!root) {
    return fail(
        "This schtasks cannot tell the simulated Windows root: start it from "
        "<root>/Windows/System32/schtasks.exe or set VELMORA_SIM_ROOT.");
  }
  return deleteTask(*root, name);
}
