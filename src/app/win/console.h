#pragma once

// Velmora.exe is a Windows GUI program: it has no console of its own. What it
// prints (the helper modes' lines, "Error: ..." of a failed start) goes to the
// handles its parent gave it, or else to the console it was started from.

namespace velmora::app::win_shell {

// Standard output and error that lead nowhere are pointed at the parent
// process's console, when it has one. Done once, before anything is printed.
void AttachParentConsole();

// Lets go of the console taken by AttachParentConsole, if any: the window
// application's log then no longer lands in the console it was started from,
// and that console's Ctrl+C no longer reaches it.
void DetachParentConsole();

}  // namespace velmora::app::win_shell
