#pragma once

// The slots through which the shell hands the control API what lives above it:
// the window, the version text, the network clean-up and the quit of the whole
// application. The start-up sequence fills each slot once; a slot that is still
// empty has the default given below. Every slot is safe to read from any
// request thread, also before start-up has filled it.

#include <functional>
#include <memory>
#include <string>

#include "common/error.h"

namespace velmora::api {

// The native open-file dialog's settings: a title and one filter.
struct OpenFileDialog {
  std::string title;
  std::string filterName;     // shown to the user: "Программы (*.exe)"
  std::string filterPattern;  // "*.exe"
};

// What the control API asks of the application window. The shell fills it from
// the window framework; an empty function is something the window cannot do.
struct AppContext {
  // Asks the window framework to quit the application and returns.
  std::function<void()> quit;
  // Shows the open-file dialog and waits until the user closes it: the chosen
  // full path, "" when the user cancelled, an error when the dialog failed.
  std::function<Result<std::string>(const OpenFileDialog&)> openFile;
};

void SetAppContext(AppContext context);
void SetAppVersion(std::string version);
void SetCleanupNetwork(std::function<void()> cleanup);
void SetQuitApp(std::function<void()> quit);

// The stored window, or nullptr before start-up stored one.
std::shared_ptr<const AppContext> appContext();
// The version text; "0.0.0" until one is set.
std::string appVersion();
// The shell's network clean-up, or an empty function.
std::function<void()> cleanupNetworkHook();
// The shell's quit of the whole application, or an empty function.
std::function<void()> quitAppHook();

// Asks the window framework to quit through the stored window; does nothing
// without one.
void quitWindow();

// Test-only: empties every slot.
void ResetHooksForTest();

}  // namespace velmora::api
