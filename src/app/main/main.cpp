// The Velmora executable: the helper modes, else the window application. On
// Linux in the GTK window when a display can be opened and headless otherwise,
// built twice: `velmora` without the toolkit, which hands a run with a display
// to the window program beside it, and that window program. On Windows a GUI
// program (no console of its own) in the tray, its page in a window of its own
// with an embedded WebView2 (without a runtime, served on 127.0.0.1 to the
// browser's window).

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/app.h"
#ifdef _WIN32
#include "app/win/console.h"
#include "app/win/shell.h"
#else
#include "app/linux/headless.h"
#endif
#ifdef VELMORA_WITH_GTK
#include "app/gtk/gtk_window.h"
#endif
#ifdef VELMORA_WINDOW_PROGRAM
#include "app/linux/window_program.h"
#endif

int main(int argc, char** argv) {
  namespace app = velmora::app;
#ifdef _WIN32
  (void)argc;
  (void)argv;
  const std::vector<std::string> args = app::win_shell::ProcessArguments();
  app::win_shell::AttachParentConsole();
  const app::WindowFramework framework = [](const app::WindowOptions& options) {
    const velmora::Status ran = app::win_shell::Run(options);
    // The window application may have let the console go: "Error: ..." goes there.
    if (!ran) app::win_shell::AttachParentConsole();
    return ran;
  };
#else
  const std::vector<std::string> args(argv, argv + argc);
  const app::WindowFramework framework = [argv](const app::WindowOptions& options) {
#ifdef VELMORA_WITH_GTK
    if (app::gtk::DisplayAvailable()) return app::gtk::Run(options);
#endif
#ifdef VELMORA_WINDOW_PROGRAM
    // Nothing has started yet: the window program begins the run afresh.
    app::linux_shell::HandOverToWindowProgram(VELMORA_WINDOW_PROGRAM, argv);
#endif
    (void)argv;
    return app::linux_shell::RunHeadless(options);
  };
#endif
  const int code = app::Main(args, framework);
  // Background tasks (a corporate dial, a probe) may still be on their way out;
  // the process ends here without running static destructors under them.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}
