// sim-corp-watchdog: the executable's split-routing watchdog mode in a process
// of its own, for the tests that must see the mode run as the process entry
// runs it: the whole command line goes to the mode, and the process exits with
// code 0 whatever the mode did. A command line that does not select the mode
// exits with code 2, so a test never mistakes it for a run. The sim root comes
// from VELMORA_SIM_ROOT.

#include <string>
#include <vector>

#include "corp/watchdog.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  return velmora::corp::RunSplitWatchdogFromArgs(args) ? 0 : 2;
}
