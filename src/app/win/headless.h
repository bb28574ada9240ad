#pragma once

// The Windows program without its window (this build has no WebView2): the
// headless run of app/headless.h with the session's single instance of
// single_instance.h, console control events quitting the application.

#include <string>
#include <vector>

#include "app/window.h"
#include "common/error.h"

namespace velmora::app::win_shell {

Status RunHeadless(const WindowOptions& options);

// The process's arguments in UTF-8, from its UTF-16 command line (the C
// runtime's argv is in the ANSI code page, which cannot hold every path).
std::vector<std::string> ProcessArguments();

}  // namespace velmora::app::win_shell
