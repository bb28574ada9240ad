#pragma once

// The window application of the Windows program: one instance per session
// (single_instance.h), the tray (tray.h), whose window also hears the end of
// the session, and the page in the program's own window with an embedded
// WebView2 (webview_window.h), its /api/ answered inside the process. Where
// that window cannot be had (no WebView2 runtime is installed, or its
// environment or controller fails or does not come within its time limit),
// the reason is logged and the page is served on 127.0.0.1 behind a token of
// the run, as in the headless run, and shown in a window of the system's
// browser (page_window.h).

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/window.h"
#include "common/error.h"

namespace velmora::app::win_shell {

Status Run(const WindowOptions& options);

// The process's arguments in UTF-8, from its UTF-16 command line (the C
// runtime's argv is in the ANSI code page, which cannot hold every path).
std::vector<std::string> ProcessArguments();

namespace detail {
// Test-only: the time the web view may take to start (nullopt: the product's).
void SetWebViewStartLimitForTest(std::optional<std::chrono::milliseconds> limit);
}  // namespace detail

}  // namespace velmora::app::win_shell
