#pragma once

// The GTK window lives in a program of its own beside this one, so that a run
// without a display never loads the toolkit and the web view, whose libraries
// alone would more than double the resident memory of the headless program.

#include <string_view>

namespace velmora::app::linux_shell {

// Whether the environment names a display (DISPLAY or WAYLAND_DISPLAY set and
// not empty). Whether it can be opened is for the window program to find out.
bool DisplayNamed();

// When a display is named: replaces this process by the program `name` in this
// program's folder, with the same arguments. Returns when no display is named,
// or when the program could not be started (logged); the caller then runs
// without a window.
void HandOverToWindowProgram(std::string_view name, char** argv);

}  // namespace velmora::app::linux_shell
