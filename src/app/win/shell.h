#pragma once

// The window application of the Windows program: one instance per session
// (single_instance.h), the page and its /api/ served on 127.0.0.1 behind a
// token of the run, as in the headless run, shown in a window of the system's
// browser (page_window.h) at start and whenever the window is asked to show,
// and the tray (tray.h), whose window also hears the end of the session.

#include <string>
#include <vector>

#include "app/window.h"
#include "common/error.h"

namespace velmora::app::win_shell {

Status Run(const WindowOptions& options);

// The process's arguments in UTF-8, from its UTF-16 command line (the C
// runtime's argv is in the ANSI code page, which cannot hold every path).
std::vector<std::string> ProcessArguments();

}  // namespace velmora::app::win_shell
