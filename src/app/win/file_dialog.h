#pragma once

// The executable picker's dialog on Windows: the shell's open-file dialog
// (IFileOpenDialog), with the title and the one filter asked for.

#include <string>

#include "api/hooks.h"
#include "common/error.h"

namespace velmora::app::win_shell {

// Shows the dialog on a thread of its own and waits until the user closes it:
// the chosen file's full path, "" when the user cancelled, an error when the
// dialog could not be shown. The dialog stays above other windows (the page's
// browser window included), since nothing of this process is in front.
Result<std::string> OpenFile(const api::OpenFileDialog& settings);

}  // namespace velmora::app::win_shell
