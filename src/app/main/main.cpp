// The Velmora executable: the helper modes, else the window application, in
// the GTK window when a display can be opened and headless otherwise. Built
// twice: `velmora` without the toolkit, which hands a run with a display to
// the window program beside it, and that window program.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/linux/headless.h"
#ifdef VELMORA_WITH_GTK
#include "app/gtk/gtk_window.h"
#endif
#ifdef VELMORA_WINDOW_PROGRAM
#include "app/linux/window_program.h"
#endif

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  const velmora::app::WindowFramework framework = [argv](const velmora::app::WindowOptions& options) {
#ifdef VELMORA_WITH_GTK
    if (velmora::app::gtk::DisplayAvailable()) return velmora::app::gtk::Run(options);
#endif
#ifdef VELMORA_WINDOW_PROGRAM
    // Nothing has started yet: the window program begins the run afresh.
    velmora::app::linux_shell::HandOverToWindowProgram(VELMORA_WINDOW_PROGRAM, argv);
#endif
    (void)argv;
    return velmora::app::linux_shell::RunHeadless(options);
  };
  const int code = velmora::app::Main(args, framework);
  // Background tasks (a corporate dial, a probe) may still be on their way out;
  // the process ends here without running static destructors under them.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}
