#pragma once

// The window on Linux: GTK 3 with a WebKitGTK web view. The page comes from the
// custom scheme velmora://app/, which serves the page carried in the program
// and hands every /api/ request to the control API on a worker thread of its
// own, the answer finished on the GTK thread. Navigation to any other origin is
// refused; closing the window hides it; the tray is an app indicator on the GTK
// loop; the open-file dialog is GTK's.

#include <functional>
#include <string_view>

#include "app/window.h"
#include "common/error.h"

namespace velmora::app::gtk {

inline constexpr std::string_view kScheme = "velmora";
inline constexpr std::string_view kStartPage = "velmora://app/index.html";

// Whether GTK can open a display (initialises GTK when it can).
bool DisplayAvailable();

// Runs the application in the window until it quits. DisplayAvailable must
// have answered true.
Status Run(const WindowOptions& options);

namespace detail {
// Test-only: called on the GTK thread each time a page has finished loading,
// with the GtkWindow and the WebKitWebView.
void SetPageLoadedHookForTest(std::function<void(void* window, void* webView)> hook);
}  // namespace detail

}  // namespace velmora::app::gtk
